#pragma once

// Type-erased operations behind the descriptors. Nothing here is emitted by the model
// generator; describe.hpp builds these tables from the descriptors, and the engine in
// src/ walks them. Every type the engine can read or write has one constant TypeOps:
// scalars by their kind, containers with a few small thunks, described types with a
// pointer to their DescView.

#include <quenda/base/id_map.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::json {

class Value;
class Content;
template <class T>
struct Describe;

// An unsigned 64-bit count ("usize" in error texts; a plain std::uint64_t says "u64").
struct Usize {
    std::uint64_t value = 0;
    constexpr Usize() = default;
    constexpr Usize(std::uint64_t v) : value(v) {}  // NOLINT: meant to convert
    constexpr operator std::uint64_t() const { return value; }
    friend constexpr bool operator==(Usize, Usize) = default;
    friend constexpr auto operator<=>(Usize, Usize) = default;
};

// A value held in its own allocation (for values that would make a type recursive or too
// large, such as a command inside a menu item). Copies are deep; equality compares the
// held values, never the addresses. Always holds a value: a moved-from box reads as a
// default value, one constant shared by every such box, and gets an allocation of its own
// only when written through. So reading never writes, and threads may read one box at once.
template <class T>
class Boxed {
public:
    Boxed() : p_(std::make_unique<T>()) {}
    Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: meant to convert
    Boxed(const Boxed& o) : p_(std::make_unique<T>(*o)) {}
    Boxed(Boxed&& o) noexcept : p_(std::move(o.p_)) {}
    Boxed& operator=(const Boxed& o) {
        if (this != &o) p_ = std::make_unique<T>(*o);
        return *this;
    }
    Boxed& operator=(Boxed&& o) noexcept {
        p_ = std::move(o.p_);
        return *this;
    }
    ~Boxed() = default;

    T& operator*() { return *ensure(); }
    const T& operator*() const { return p_ ? *p_ : empty(); }
    T* operator->() { return ensure(); }
    const T* operator->() const { return &**this; }

    friend bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

private:
    T* ensure() {
        if (!p_) p_ = std::make_unique<T>();
        return p_.get();
    }
    // Never destroyed, so a box read during exit still finds it.
    static const T& empty() {
        static const T* const value = new T();
        return *value;
    }
    std::unique_ptr<T> p_;
};

// A value shared by its copies and never changed once made (a committed patch that
// several records and histories hold): copies share one allocation. Equality compares the
// held values. Always holds a value; the engine reads only into a fresh one, which no
// other copy shares yet.
template <class T>
class Shared {
public:
    Shared() : p_(std::make_shared<T>()) {}
    Shared(T value) : p_(std::make_shared<T>(std::move(value))) {}  // NOLINT: meant to convert
    explicit Shared(std::shared_ptr<const T> p) : p_(p ? std::move(p) : std::make_shared<T>()) {}
    // No move: a moved-from Shared would hold nothing, and a copy costs one count. The copy
    // operations are declared so that none is generated; a move copies.
    Shared(const Shared&) = default;
    Shared& operator=(const Shared&) = default;
    ~Shared() = default;

    const T& operator*() const { return *p_; }
    const T* operator->() const { return p_.get(); }
    [[nodiscard]] const std::shared_ptr<const T>& pointer() const { return p_; }

    friend bool operator==(const Shared& a, const Shared& b) { return a.p_ == b.p_ || *a.p_ == *b.p_; }

private:
    std::shared_ptr<const T> p_;
};

namespace detail {

enum class Kind : std::uint8_t {
    Bool,
    I8,
    I16,
    I32,
    I64,
    U8,
    U16,
    U32,
    U64,
    Usize,
    F32,
    F64,
    String,
    Path,
    Value,
    Content,
    Described,  // a type with a Describe<T> specialisation (record, enumeration, newtype, ...)
    Optional,
    List,
    Map,
    Pair,
    Boxed,
};

struct DescView;

struct OptionalOps {
    bool (*has)(const void*);
    void* (*emplace)(void*);  // resets to a default-constructed inner value, returns it
    void (*reset)(void*);
    const void* (*get)(const void*);
};

struct ListOps {
    std::size_t (*size)(const void*);
    void (*reserve)(void*, std::size_t);
    void* (*push)(void*);  // appends a default-constructed element, returns it
    const void* (*at)(const void*, std::size_t);
    std::size_t element_size;
};

struct MapOps {
    std::size_t (*size)(const void*);
    void (*reserve)(void*, std::size_t);
    void* (*slot)(void*, std::string&& key);  // the value under key, reset to default
    const std::string* (*key_at)(const void*, std::size_t);
    const void* (*value_at)(const void*, std::size_t);
    std::size_t entry_size;
};

struct PairOps {
    void* (*first)(void*);
    void* (*second)(void*);
};

struct BoxedOps {
    void* (*get)(void*);              // for reading into: the held value, writable
    const void* (*view)(const void*);  // for writing out: never changes the box
};

struct TypeOps {
    Kind kind;
    const TypeOps* inner = nullptr;   // optional, list element, map value, pair first, boxed
    const TypeOps* inner2 = nullptr;  // pair second
    const DescView* (*desc)() = nullptr;
    const void* container = nullptr;  // OptionalOps, ListOps, MapOps, PairOps or BoxedOps
};

// Primary: a described type. Its DescView is looked up lazily, so recursive types work.
template <class T>
const DescView* desc_of();

template <class T>
inline constexpr TypeOps ops_for{Kind::Described, nullptr, nullptr, &desc_of<T>, nullptr};

template <>
inline constexpr TypeOps ops_for<bool>{Kind::Bool};
template <>
inline constexpr TypeOps ops_for<std::int8_t>{Kind::I8};
template <>
inline constexpr TypeOps ops_for<std::int16_t>{Kind::I16};
template <>
inline constexpr TypeOps ops_for<std::int32_t>{Kind::I32};
template <>
inline constexpr TypeOps ops_for<std::int64_t>{Kind::I64};
template <>
inline constexpr TypeOps ops_for<std::uint8_t>{Kind::U8};
template <>
inline constexpr TypeOps ops_for<std::uint16_t>{Kind::U16};
template <>
inline constexpr TypeOps ops_for<std::uint32_t>{Kind::U32};
template <>
inline constexpr TypeOps ops_for<std::uint64_t>{Kind::U64};
template <>
inline constexpr TypeOps ops_for<Usize>{Kind::Usize};
template <>
inline constexpr TypeOps ops_for<float>{Kind::F32};
template <>
inline constexpr TypeOps ops_for<double>{Kind::F64};
template <>
inline constexpr TypeOps ops_for<std::string>{Kind::String};
template <>
inline constexpr TypeOps ops_for<std::filesystem::path>{Kind::Path};
template <>
inline constexpr TypeOps ops_for<Value>{Kind::Value};
template <>
inline constexpr TypeOps ops_for<Content>{Kind::Content};

// std::optional<T>
template <class T>
bool opt_has(const void* p) {
    return static_cast<const std::optional<T>*>(p)->has_value();
}
template <class T>
void* opt_emplace(void* p) {
    return &static_cast<std::optional<T>*>(p)->emplace();
}
template <class T>
void opt_reset(void* p) {
    static_cast<std::optional<T>*>(p)->reset();
}
template <class T>
const void* opt_get(const void* p) {
    return &**static_cast<const std::optional<T>*>(p);
}
template <class T>
inline constexpr OptionalOps optional_ops{&opt_has<T>, &opt_emplace<T>, &opt_reset<T>, &opt_get<T>};
template <class T>
inline constexpr TypeOps ops_for<std::optional<T>>{Kind::Optional, &ops_for<T>, nullptr, nullptr, &optional_ops<T>};

// std::vector<T>
template <class T>
std::size_t list_size(const void* p) {
    return static_cast<const std::vector<T>*>(p)->size();
}
template <class T>
void list_reserve(void* p, std::size_t n) {
    static_cast<std::vector<T>*>(p)->reserve(n);
}
template <class T>
void* list_push(void* p) {
    return &static_cast<std::vector<T>*>(p)->emplace_back();
}
template <class T>
const void* list_at(const void* p, std::size_t i) {
    return &(*static_cast<const std::vector<T>*>(p))[i];
}
template <class T>
inline constexpr ListOps list_ops{&list_size<T>, &list_reserve<T>, &list_push<T>, &list_at<T>, sizeof(T)};
template <class T>
inline constexpr TypeOps ops_for<std::vector<T>>{Kind::List, &ops_for<T>, nullptr, nullptr, &list_ops<T>};

// quenda::base::IdMap<std::string, V>: maps keyed by id, in insertion order.
template <class V>
using StringMap = base::IdMap<std::string, V>;
template <class V>
std::size_t map_size(const void* p) {
    return static_cast<const StringMap<V>*>(p)->size();
}
template <class V>
void map_reserve(void* p, std::size_t n) {
    static_cast<StringMap<V>*>(p)->reserve(n);
}
template <class V>
void* map_slot(void* p, std::string&& key) {
    const auto [value, inserted] = static_cast<StringMap<V>*>(p)->try_emplace(std::move(key));
    if (!inserted) *value = V{};  // a repeated key: the later value replaces the earlier
    return value;
}
template <class V>
const std::string* map_key_at(const void* p, std::size_t i) {
    return &(static_cast<const StringMap<V>*>(p)->begin() + static_cast<std::ptrdiff_t>(i))->first;
}
template <class V>
const void* map_value_at(const void* p, std::size_t i) {
    return &(static_cast<const StringMap<V>*>(p)->begin() + static_cast<std::ptrdiff_t>(i))->second;
}
template <class V>
inline constexpr MapOps map_ops{&map_size<V>, &map_reserve<V>, &map_slot<V>, &map_key_at<V>, &map_value_at<V>,
                                sizeof(std::pair<std::string, V>)};
// Only the default hash and equality: the thunks above cast to exactly that map type.
template <class V>
inline constexpr TypeOps ops_for<StringMap<V>>{Kind::Map, &ops_for<V>, nullptr, nullptr, &map_ops<V>};

// std::pair<A, B>: a two-element array.
template <class A, class B>
void* pair_first(void* p) {
    return &static_cast<std::pair<A, B>*>(p)->first;
}
template <class A, class B>
void* pair_second(void* p) {
    return &static_cast<std::pair<A, B>*>(p)->second;
}
template <class A, class B>
inline constexpr PairOps pair_ops{&pair_first<A, B>, &pair_second<A, B>};
template <class A, class B>
inline constexpr TypeOps ops_for<std::pair<A, B>>{Kind::Pair, &ops_for<A>, &ops_for<B>, nullptr, &pair_ops<A, B>};

// Boxed<T>: transparent.
template <class T>
void* boxed_get(void* p) {
    return &**static_cast<Boxed<T>*>(p);
}
template <class T>
const void* boxed_view(const void* p) {
    return &**static_cast<const Boxed<T>*>(p);
}
template <class T>
inline constexpr BoxedOps boxed_ops{&boxed_get<T>, &boxed_view<T>};
template <class T>
inline constexpr TypeOps ops_for<Boxed<T>>{Kind::Boxed, &ops_for<T>, nullptr, nullptr, &boxed_ops<T>};

// Shared<T>: transparent too; reading fills the fresh value a default Shared holds.
template <class T>
void* shared_get(void* p) {
    return const_cast<T*>(&**static_cast<Shared<T>*>(p));
}
template <class T>
const void* shared_view(const void* p) {
    return &**static_cast<const Shared<T>*>(p);
}
template <class T>
inline constexpr BoxedOps shared_ops{&shared_get<T>, &shared_view<T>};
template <class T>
inline constexpr TypeOps ops_for<Shared<T>>{Kind::Boxed, &ops_for<T>, nullptr, nullptr, &shared_ops<T>};

// Member pointer helpers.
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using owner = C;
    using type = T;
};
template <auto M>
using owner_of = typename member_traits<decltype(M)>::owner;
template <auto M>
using member_of = typename member_traits<decltype(M)>::type;

template <auto M>
void* member_at(void* obj) {
    return &(static_cast<owner_of<M>*>(obj)->*M);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail
}  // namespace quenda::json
