#pragma once

// Polymorphic families read through a registry of concrete types.
//
// A family (the arguments of every background task, say) is named by a tag type:
//
//   struct TaskArgsFamily {
//       static constexpr std::string_view name = "TaskArgs";  // "internally tagged enum TaskArgs"
//       static constexpr std::string_view tag = "type";       // the key naming the concrete type
//   };
//
// A value of the family is a Poly<TaskArgsFamily>: one value of a registered, described
// type. In JSON it is the concrete value's object with the tag key first, naming the type:
// {"type": "ExportVideoTaskArgs", ...its fields}. Reading finds the tag anywhere in the
// object (or first in the array form), looks the name up in the registry and reads the
// rest as that type. Types are registered once at start-up, before any read:
//
//   quenda::json::register_type<TaskArgsFamily, ExportVideoTaskArgs>("ExportVideoTaskArgs");
//
// Beside the tag stand a record's fields; an externally tagged enumeration adds one member
// named after its variant (null for a unit variant), a unit struct adds nothing. A family
// that declares `static constexpr bool objects_only = true;` refuses the array form.
//
// A name without registration is an "unknown variant" error listing the registered names
// in byte order.

#include <quenda/json/describe.hpp>

#include <memory>
#include <string_view>

namespace quenda::json {

namespace detail {

struct PolyEntry {
    std::string_view name;
    const TypeOps* ops;
    void* (*make)();  // a default-constructed value
    void (*destroy)(void*);
    bool (*equal)(const void*, const void*);
    const void* type_key;  // identifies the C++ type
};

struct PolyRegistry {
    std::string_view family;
    std::string_view tag;
    // Entries are never removed; lookups may run on any thread.
    const PolyEntry* (*find)(std::string_view name);
    const PolyEntry* (*find_type)(const void* type_key);
    std::string (*names)();  // the list for an "unknown variant" error
    // Access to a Poly<Family> object.
    const PolyEntry* (*entry_of)(const void* poly);
    const void* (*value_of)(const void* poly);
    void (*assign)(void* poly, const PolyEntry* entry, void* owned);
    bool objects_only = false;  // the array form (tag first) is refused
};

// Registry storage shared by every family; defined in the library.
const PolyEntry* poly_register(const void* family_key, PolyEntry entry);
const PolyEntry* poly_find(const void* family_key, std::string_view name);
const PolyEntry* poly_find_type(const void* family_key, const void* type_key);
std::string poly_names(const void* family_key);

template <class T>
inline constexpr char type_key_of = 0;

template <class T>
void* poly_make() {
    return new T();
}
template <class T>
void poly_destroy(void* p) {
    delete static_cast<T*>(p);
}
template <class T>
bool poly_equal(const void* a, const void* b) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
}

template <class Family>
const PolyEntry* family_find(std::string_view name) {
    return poly_find(&type_key_of<Family>, name);
}
template <class Family>
const PolyEntry* family_find_type(const void* type_key) {
    return poly_find_type(&type_key_of<Family>, type_key);
}
template <class Family>
std::string family_names() {
    return poly_names(&type_key_of<Family>);
}
template <class Family>
const PolyEntry* poly_entry_of(const void* poly);
template <class Family>
const void* poly_value_of(const void* poly);
template <class Family>
void poly_assign(void* poly, const PolyEntry* entry, void* owned);

// A family declares `static constexpr bool objects_only = true;` to refuse the array form.
template <class Family>
constexpr bool family_objects_only() {
    if constexpr (requires { Family::objects_only; })
        return Family::objects_only;
    else
        return false;
}

template <class Family>
inline constexpr PolyRegistry registry_of{Family::name,
                                          Family::tag,
                                          &family_find<Family>,
                                          &family_find_type<Family>,
                                          &family_names<Family>,
                                          &poly_entry_of<Family>,
                                          &poly_value_of<Family>,
                                          &poly_assign<Family>,
                                          family_objects_only<Family>()};
template <class Family>
const PolyRegistry* registry_ptr() {
    return &registry_of<Family>;
}

}  // namespace detail

template <class Family>
class Poly {
public:
    Poly() = default;  // holds nothing; writing it writes null, reading never gives it

    template <class T>
    Poly(T value)  // NOLINT: meant to convert; T must be registered for the family
        : entry_(detail::family_find_type<Family>(&detail::type_key_of<T>)),
          value_(std::make_shared<T>(std::move(value))) {}

    [[nodiscard]] bool has_value() const { return entry_ != nullptr; }
    [[nodiscard]] std::string_view type_name() const { return entry_ ? entry_->name : std::string_view{}; }

    template <class T>
    [[nodiscard]] const T* get_if() const {
        if (!entry_ || entry_->type_key != &detail::type_key_of<T>) return nullptr;
        return static_cast<const T*>(value_.get());
    }

    friend bool operator==(const Poly& a, const Poly& b) {
        if (a.entry_ != b.entry_) return false;
        return !a.entry_ || a.entry_->equal(a.value_.get(), b.value_.get());
    }

    // For the engine.
    [[nodiscard]] const detail::PolyEntry* entry() const { return entry_; }
    [[nodiscard]] const void* get() const { return value_.get(); }
    void reset(const detail::PolyEntry* entry, void* owned) {
        entry_ = entry;
        value_ = std::shared_ptr<void>(owned, entry->destroy);
    }

private:
    const detail::PolyEntry* entry_ = nullptr;
    std::shared_ptr<const void> value_;  // values are immutable once made, so copies share
};

// Registers T (a described type) under name for the family. Returns false when the name
// or the type is already registered (the first registration stays).
template <class Family, class T>
bool register_type(std::string_view name) {
    detail::PolyEntry e{name,
                        &detail::ops_for<T>,
                        &detail::poly_make<T>,
                        &detail::poly_destroy<T>,
                        &detail::poly_equal<T>,
                        &detail::type_key_of<T>};
    return detail::poly_register(&detail::type_key_of<Family>, e) != nullptr;
}

namespace detail {
template <class Family>
constexpr DescView poly_view() {
    DescView v;
    v.kind = DescKind::Poly;
    v.name = Family::name;
    v.encoding = tagged(Family::tag);
    v.registry = &registry_ptr<Family>;
    return v;
}
struct PolyDesc {
    DescView view;
};
constexpr DescView view_of(const PolyDesc& d) { return d.view; }
}  // namespace detail

namespace detail {
template <class Family>
const PolyEntry* poly_entry_of(const void* poly) {
    return static_cast<const Poly<Family>*>(poly)->entry();
}
template <class Family>
const void* poly_value_of(const void* poly) {
    return static_cast<const Poly<Family>*>(poly)->get();
}
template <class Family>
void poly_assign(void* poly, const PolyEntry* entry, void* owned) {
    static_cast<Poly<Family>*>(poly)->reset(entry, owned);
}
}  // namespace detail

template <class Family>
struct Describe<Poly<Family>> {
    static constexpr detail::PolyDesc desc{detail::poly_view<Family>()};
};

}  // namespace quenda::json
