#pragma once

// Descriptors: how a type tells the JSON engine its shape.
//
// A type plugs in by specialising quenda::json::Describe<T> with one static constexpr
// member named `desc`, built by one of the builders below. The engine then reads it from
// JSON text, from a Value and from buffered Content, writes it as text and as a Value,
// and prints its debug text; no type writes a reader of its own. Descriptors are plain
// constant data (names, keys, member pointers, flags), so a generator can emit them
// line by line:
//
//   struct RgbColor { std::int32_t r{}; std::int32_t g{}; std::int32_t b{};
//                     bool operator==(const RgbColor&) const = default; };
//
//   template <>
//   struct quenda::json::Describe<RgbColor> {
//       static constexpr auto desc = record<RgbColor>("RgbColor",
//           field<&RgbColor::r>("r"),
//           field<&RgbColor::g>("g"),
//           field<&RgbColor::b>("b"));
//   };
//
// Records. `record<T>(name, fields...)`: fields in declaration order (that order is the
// array form, the text writer's order, the debug order and the order in which missing
// fields are reported). `field<&T::m>(key)` is required, or optional when the member is a
// std::optional; pass a Presence to say otherwise:
//   Required  the key must be there; null goes to the member type's reader.
//   Optional  (std::optional<U>) absent or null give none; written as null.
//   Default   absent, or missing at the end of the array form, leaves the member as the
//             default-constructed record has it (an empty list or map); always written.
//   Patch     (std::optional<U>) node patches: absent or missing at the end of the array
//             form is "untouched" (nullopt); an untouched member is not written. A value is
//             read by U's reader. Null is untouched too, except where U's reader takes null:
//             a clearable member std::optional<std::optional<U>> reads null as cleared,
//             and a float member reads null as set to NaN (the writers write a NaN as null).
//   Companion (a list or map: the "_minsert", "_mremove", "_linsert", "_lremove" and
//             "_lappend" edits of a node patch) read as Default; written only when not
//             empty; the debug text always shows it.
// The payload of a struct variant is `variant_record<T>("Enum", "Variant", fields...)`
// (its texts say "struct variant Enum::Variant"); a record written with a constant tag in
// front of its keys adds `.tag("kind", "Name")` (readers skip it as an unknown key), one
// read from objects only (no array form) adds `.only_objects()`; a unit
// struct (read from null, written as null) is `unit_record<T>(name)`; the payload of a tuple
// variant is `tuple_record<T>("Enum", "Variant", positional<&T::_0>(), ...)`.
//
// Enumerations. A unit-only enumeration may be an `enum class` with enumerators 0..N-1 in
// declaration order: `enumeration<E>(name, encoding, unit("A"), unit("B"))`. Any other
// enumeration is a struct holding a std::variant whose alternatives are the variants in
// declaration order, each its own type: `enumeration<&E::value>(name, encoding, ...)`, with
// one entry per alternative:
//   unit("Ready")                 an empty struct; written as the tag alone
//   struct_variant("Recovering")  a struct described by variant_record<>
//   newtype_variant("Project")    the alternative is the held value itself (any described
//                                 type; internally tagged ones must hold a record, whose
//                                 keys then stand beside the tag)
//   tuple_variant("StartRecording") a struct described by tuple_record<> (external tagging)
// Each takes a second argument when the written tag value differs from the declared
// name: struct_variant("AppActiveScreenUpdate", "app.active_screen.update"). Declared
// names go into error and debug texts; written names into JSON and into the list of an
// "unknown variant" error.
// Encodings:
//   tagged("kind")  internally tagged: {"kind": "Name", ...fields}, or the array form
//                   ["Name", field values...]; expected text "internally tagged enum E"
//   external()      externally tagged: "Name" for a unit variant, {"Name": payload}
//                   otherwise; expected text "enum E"
//   bare_string()   the same reading and writing rules as external(), for enumerations
//                   that have unit variants only (written as the bare name)
// A polymorphic family read by a registry of concrete types (tagged by the concrete
// type's name) is Poly<Family>, see poly.hpp.
//
// Newtypes. A record of one unnamed member, read and written as that member's value:
// `newtype<&LSeq::value>("LSeq")`; its debug text is LSeq("...").
//
// Members of these types may be: bool, std::int8_t..std::int64_t, std::uint8_t..
// std::uint64_t, Usize (a 64-bit count, "usize" in error texts), float, double,
// std::string, std::filesystem::path ("path string"), Value (any JSON value taken
// whole), std::optional<T>, std::vector<T> (a list), base::IdMap<std::string, T> (a map
// keyed by id; the text writer sorts its keys so equal maps give equal text),
// std::pair<A, B> (a two-element array, "a tuple of size 2"), Boxed<T> (transparent), and
// any described type. Described types must be default-constructible and movable; the
// generator also gives them a defaulted operator==, which is their equality.
//
// Hand-written exceptions. A type whose JSON form no builder expresses goes through a
// proxy type that is described: `custom<T, P, &to_proxy, &from_proxy>(name)` where
// `P to_proxy(const T&)` and `std::expected<T, std::string> from_proxy(P&&)` (the string
// becomes the whole error message). Reading reads a P by P's rules, then converts;
// writing and debug text go through P unless a debug printer
// `void debug(const T&, std::string& out)` is given as a fifth template argument.
//
// Entry points are in json.hpp.

#include <quenda/json/detail/ops.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quenda::json {

enum class Presence : std::uint8_t { Required, Optional, Default, Patch, Companion };

struct FieldDesc {
    std::string_view key;  // empty for the members of a tuple record
    Presence presence = Presence::Required;
    void* (*at)(void*) = nullptr;
    const detail::TypeOps* ops = nullptr;
};

enum class VariantKind : std::uint8_t { Unit, Struct, Newtype, Tuple };

struct VariantDesc {
    std::string_view name;     // declared name
    std::string_view written;  // tag value in JSON (the declared name when not given)
    VariantKind kind = VariantKind::Unit;
    const detail::TypeOps* ops = nullptr;  // the alternative's type; none for unit variants
};

enum class EncodingKind : std::uint8_t { Internal, External, BareString };

struct Encoding {
    EncodingKind kind = EncodingKind::Internal;
    std::string_view tag;
};

constexpr Encoding tagged(std::string_view tag_key) { return {EncodingKind::Internal, tag_key}; }
constexpr Encoding external() { return {EncodingKind::External, {}}; }
constexpr Encoding bare_string() { return {EncodingKind::BareString, {}}; }

constexpr VariantDesc unit(std::string_view name, std::string_view written = {}) {
    return {name, written.empty() ? name : written, VariantKind::Unit, nullptr};
}
constexpr VariantDesc struct_variant(std::string_view name, std::string_view written = {}) {
    return {name, written.empty() ? name : written, VariantKind::Struct, nullptr};
}
constexpr VariantDesc newtype_variant(std::string_view name, std::string_view written = {}) {
    return {name, written.empty() ? name : written, VariantKind::Newtype, nullptr};
}
constexpr VariantDesc tuple_variant(std::string_view name, std::string_view written = {}) {
    return {name, written.empty() ? name : written, VariantKind::Tuple, nullptr};
}

namespace detail {

enum class DescKind : std::uint8_t { Record, Enum, Newtype, Poly, Custom };
enum class RecordForm : std::uint8_t { Struct, VariantStruct, Tuple, Unit };

struct PolyRegistry;
struct CustomOps;

// The engine's flat view of any descriptor.
struct DescView {
    DescKind kind = DescKind::Record;
    std::string_view name;       // declared type name ("RgbColor"; the variant name for payloads)
    std::string_view enum_name;  // for variant payloads: the enumeration's name
    // Records.
    RecordForm form = RecordForm::Struct;
    const FieldDesc* fields = nullptr;
    std::uint16_t field_count = 0;
    std::string_view tag_key;  // a constant tag written in front of the keys, if any
    std::string_view tag_value;
    bool objects_only = false;  // the array form is refused
    // Enumerations.
    Encoding encoding{};
    const VariantDesc* variants = nullptr;
    std::uint16_t variant_count = 0;
    std::size_t (*index)(const void*) = nullptr;
    void* (*emplace)(void*, std::size_t) = nullptr;  // selects variant i, default payload
    const void* (*payload)(const void*) = nullptr;
    // Newtypes and custom types: the wrapped or proxy type.
    const TypeOps* inner = nullptr;
    void* (*inner_at)(void*) = nullptr;
    // Polymorphic families and custom types.
    const PolyRegistry* (*registry)() = nullptr;
    const CustomOps* custom = nullptr;
};

template <std::size_t N>
struct RecordDesc {
    std::string_view name;
    std::string_view enum_name;
    RecordForm form = RecordForm::Struct;
    std::array<FieldDesc, N> fields{};
    std::string_view tag_key;
    std::string_view tag_value;
    bool objects_only = false;

    // A constant entry written first (as "kind": "Name"); readers skip it as unknown.
    constexpr RecordDesc tag(std::string_view key, std::string_view value) const {
        RecordDesc d = *this;
        d.tag_key = key;
        d.tag_value = value;
        return d;
    }
    // Read from an object only: the array form is refused as an invalid type.
    constexpr RecordDesc only_objects() const {
        RecordDesc d = *this;
        d.objects_only = true;
        return d;
    }
};

template <std::size_t N>
struct EnumDesc {
    std::string_view name;
    Encoding encoding;
    std::array<VariantDesc, N> variants{};
    std::size_t (*index)(const void*) = nullptr;
    void* (*emplace)(void*, std::size_t) = nullptr;
    const void* (*payload)(const void*) = nullptr;
};

struct NewtypeDesc {
    std::string_view name;
    const TypeOps* inner = nullptr;
    void* (*inner_at)(void*) = nullptr;
};

struct CustomOps {
    const TypeOps* proxy;
    // Runs fn with a default-constructed proxy, then moves it into *out through
    // from_proxy; the error string of from_proxy goes to *error.
    bool (*read)(void* out, void* ctx, bool (*fn)(void* ctx, void* proxy), std::string* error);
    // Runs fn with the proxy made from *in.
    void (*write)(const void* in, void* ctx, void (*fn)(void* ctx, const void* proxy));
    void (*debug)(const void* in, std::string& out);  // may be null: the proxy's debug text
};

struct CustomDesc {
    std::string_view name;
    const CustomOps* ops;
};

template <std::size_t N>
constexpr DescView view_of(const RecordDesc<N>& d) {
    DescView v;
    v.kind = DescKind::Record;
    v.name = d.name;
    v.enum_name = d.enum_name;
    v.form = d.form;
    v.fields = d.fields.data();
    v.field_count = static_cast<std::uint16_t>(N);
    v.tag_key = d.tag_key;
    v.tag_value = d.tag_value;
    v.objects_only = d.objects_only;
    return v;
}
template <std::size_t N>
constexpr DescView view_of(const EnumDesc<N>& d) {
    DescView v;
    v.kind = DescKind::Enum;
    v.name = d.name;
    v.encoding = d.encoding;
    v.variants = d.variants.data();
    v.variant_count = static_cast<std::uint16_t>(N);
    v.index = d.index;
    v.emplace = d.emplace;
    v.payload = d.payload;
    return v;
}
constexpr DescView view_of(const NewtypeDesc& d) {
    DescView v;
    v.kind = DescKind::Newtype;
    v.name = d.name;
    v.inner = d.inner;
    v.inner_at = d.inner_at;
    return v;
}
constexpr DescView view_of(const CustomDesc& d) {
    DescView v;
    v.kind = DescKind::Custom;
    v.name = d.name;
    v.custom = d.ops;
    v.inner = d.ops->proxy;
    return v;
}

template <class T>
inline constexpr DescView desc_view = view_of(Describe<T>::desc);

template <class T>
const DescView* desc_of() {
    return &desc_view<T>;
}

template <class T>
constexpr Presence default_presence() {
    return is_optional<T>::value ? Presence::Optional : Presence::Required;
}

// Enumerations held as an enum class.
template <class E>
std::size_t enum_class_index(const void* p) {
    return static_cast<std::size_t>(*static_cast<const E*>(p));
}
template <class E>
void* enum_class_emplace(void* p, std::size_t i) {
    *static_cast<E*>(p) = static_cast<E>(i);
    return nullptr;
}
template <class E>
const void* enum_class_payload(const void*) {
    return nullptr;
}

// Enumerations held as a struct with a std::variant member.
template <auto M>
using variant_of = member_of<M>;

template <auto M>
std::size_t variant_index(const void* p) {
    return (static_cast<const owner_of<M>*>(p)->*M).index();
}
template <auto M, std::size_t I>
void* variant_emplace_at(variant_of<M>& v) {
    return &v.template emplace<I>();
}
template <auto M, std::size_t... I>
void* variant_emplace_impl(void* p, std::size_t i, std::index_sequence<I...>) {
    using Fn = void* (*)(variant_of<M>&);
    static constexpr Fn table[] = {&variant_emplace_at<M, I>...};
    return table[i](static_cast<owner_of<M>*>(p)->*M);
}
template <auto M>
void* variant_emplace(void* p, std::size_t i) {
    return variant_emplace_impl<M>(p, i, std::make_index_sequence<std::variant_size_v<variant_of<M>>>{});
}
template <auto M>
const void* variant_payload(const void* p) {
    return std::visit([](const auto& alt) -> const void* { return &alt; }, static_cast<const owner_of<M>*>(p)->*M);
}

// Unit alternatives are empty structs without a descriptor; an empty, undescribed struct
// variant is read and written as a struct variant without fields.
template <class Alt>
constexpr const TypeOps* alternative_ops(const VariantDesc& v) {
    if constexpr (std::is_empty_v<Alt> && !requires { Describe<Alt>::desc; })
        return nullptr;
    else
        return v.kind == VariantKind::Unit ? nullptr : &ops_for<Alt>;
}

// Custom types.
template <class T, class P, auto ToProxy, auto FromProxy>
bool custom_read(void* out, void* ctx, bool (*fn)(void*, void*), std::string* error) {
    P proxy{};
    if (!fn(ctx, &proxy)) return false;
    std::expected<T, std::string> made = FromProxy(std::move(proxy));
    if (!made) {
        *error = std::move(made.error());
        return false;
    }
    *static_cast<T*>(out) = std::move(*made);
    return true;
}
template <class T, class P, auto ToProxy>
void custom_write(const void* in, void* ctx, void (*fn)(void*, const void*)) {
    const P proxy = ToProxy(*static_cast<const T*>(in));
    fn(ctx, &proxy);
}
template <class T, auto Debug>
void custom_debug(const void* in, std::string& out) {
    Debug(*static_cast<const T*>(in), out);
}
template <class T, class P, auto ToProxy, auto FromProxy, auto Debug>
inline constexpr CustomOps custom_ops{&ops_for<P>, &custom_read<T, P, ToProxy, FromProxy>,
                                      &custom_write<T, P, ToProxy>, &custom_debug<T, Debug>};
template <class T, class P, auto ToProxy, auto FromProxy>
inline constexpr CustomOps custom_ops<T, P, ToProxy, FromProxy, nullptr>{
    &ops_for<P>, &custom_read<T, P, ToProxy, FromProxy>, &custom_write<T, P, ToProxy>, nullptr};

// Checks that fail the constant evaluation of a malformed descriptor.
constexpr void require(bool ok, const char* /*what*/) {
    if (!ok) throw "malformed JSON descriptor";
}

}  // namespace detail

// A member of a record, by member pointer: field<&T::m>("key"[, presence]).
template <auto Member>
constexpr FieldDesc field(std::string_view key,
                          Presence presence = detail::default_presence<detail::member_of<Member>>()) {
    using M = detail::member_of<Member>;
    detail::require(!key.empty(), "a field needs its key");
    detail::require(
        (presence != Presence::Optional && presence != Presence::Patch) || detail::is_optional<M>::value,
        "optional and patch fields are std::optional members");
    return {key, presence, &detail::member_at<Member>, &detail::ops_for<M>};
}

// A member of a tuple record, by position.
template <auto Member>
constexpr FieldDesc positional() {
    return {{}, Presence::Required, &detail::member_at<Member>, &detail::ops_for<detail::member_of<Member>>};
}

template <class T, class... Fs>
constexpr detail::RecordDesc<sizeof...(Fs)> record(std::string_view name, Fs... fields) {
    detail::require(sizeof...(Fs) <= 256, "at most 256 fields");
    return {name, {}, detail::RecordForm::Struct, {fields...}, {}, {}, false};
}

template <class T, class... Fs>
constexpr detail::RecordDesc<sizeof...(Fs)> variant_record(std::string_view enum_name, std::string_view variant_name,
                                                           Fs... fields) {
    detail::require(sizeof...(Fs) <= 256, "at most 256 fields");
    return {variant_name, enum_name, detail::RecordForm::VariantStruct, {fields...}, {}, {}, false};
}

template <class T, class... Fs>
constexpr detail::RecordDesc<sizeof...(Fs)> tuple_record(std::string_view enum_name, std::string_view variant_name,
                                                         Fs... fields) {
    return {variant_name, enum_name, detail::RecordForm::Tuple, {fields...}, {}, {}, false};
}

template <class T>
constexpr detail::RecordDesc<0> unit_record(std::string_view name) {
    return {name, {}, detail::RecordForm::Unit, {}, {}, {}, false};
}

template <class E, class... Vs>
    requires std::is_enum_v<E>
constexpr detail::EnumDesc<sizeof...(Vs)> enumeration(std::string_view name, Encoding encoding, Vs... variants) {
    detail::EnumDesc<sizeof...(Vs)> d{name, encoding, {variants...}, &detail::enum_class_index<E>,
                                      &detail::enum_class_emplace<E>, &detail::enum_class_payload<E>};
    for (const auto& v : d.variants) detail::require(v.kind == VariantKind::Unit, "an enum class has unit variants only");
    detail::require(encoding.kind != EncodingKind::Internal || !encoding.tag.empty(), "tagged() needs a key");
    return d;
}

template <auto Member, class... Vs>
constexpr detail::EnumDesc<sizeof...(Vs)> enumeration(std::string_view name, Encoding encoding, Vs... variants) {
    using V = detail::variant_of<Member>;
    static_assert(std::variant_size_v<V> == sizeof...(Vs), "one variant entry per alternative");
    detail::EnumDesc<sizeof...(Vs)> d{name, encoding, {variants...}, &detail::variant_index<Member>,
                                      &detail::variant_emplace<Member>, &detail::variant_payload<Member>};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((d.variants[I].ops = detail::alternative_ops<std::variant_alternative_t<I, V>>(d.variants[I])), ...);
    }(std::make_index_sequence<sizeof...(Vs)>{});
    for (const auto& v : d.variants) {
        detail::require(encoding.kind != EncodingKind::BareString || v.kind == VariantKind::Unit,
                        "bare_string() has unit variants only");
        detail::require(encoding.kind != EncodingKind::Internal || v.kind != VariantKind::Tuple,
                        "internally tagged enumerations have no tuple variants");
    }
    detail::require(encoding.kind != EncodingKind::Internal || !encoding.tag.empty(), "tagged() needs a key");
    return d;
}

template <auto Member>
constexpr detail::NewtypeDesc newtype(std::string_view name) {
    return {name, &detail::ops_for<detail::member_of<Member>>, &detail::member_at<Member>};
}

template <class T, class P, auto ToProxy, auto FromProxy, auto Debug = nullptr>
constexpr detail::CustomDesc custom(std::string_view name) {
    return {name, &detail::custom_ops<T, P, ToProxy, FromProxy, Debug>};
}

}  // namespace quenda::json
