#pragma once

// Texts and name lookups shared by the readers and writers.

#include <quenda/json/describe.hpp>
#include <quenda/json/poly.hpp>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace quenda::json::detail {

// "struct X", "struct variant E::V", "tuple variant E::V", "unit struct X".
std::string expecting_text(const DescView& record);
// The expecting text of a short array: "... with N elements" / "... with 1 element".
std::string length_text(const DescView& record);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`"; empty for no names.
std::string name_list(std::span<const std::string_view> names);
// The name_list of an enumeration's written names.
std::string variant_list(const DescView& en);
std::string variant_range(std::size_t count);  // "variant index 0 <= i < N"

// Names are short: compare them inline rather than through a library call.
inline bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    std::size_t n = a.size();
    while (n >= 8) {
        std::uint64_t u;
        std::uint64_t v;
        std::memcpy(&u, x, 8);
        std::memcpy(&v, y, 8);
        if (u != v) return false;
        x += 8;
        y += 8;
        n -= 8;
    }
    for (; n > 0; --n)
        if (*x++ != *y++) return false;
    return true;
}

// The field whose key is `key`, or -1. Keys usually come in declaration order, so the
// search starts at the field after the previous one.
inline int match_field(const DescView& v, std::string_view key, int hint) {
    const int n = v.field_count;
    for (int k = 0; k < n; ++k) {
        int i = hint + k;
        if (i >= n) i -= n;
        if (same(v.fields[i].key, key)) return i;
    }
    return -1;
}

// Enumerations with at least this many variants are looked up through an index of their
// written names, made at the first lookup; smaller ones are scanned.
inline constexpr std::uint16_t kIndexedVariants = 16;

// The first variant whose written name is `name`, or -1, by a scan.
inline int scan_variants(const DescView& v, std::string_view name) {
    for (int i = 0; i < v.variant_count; ++i)
        if (same(v.variants[i].written, name)) return i;
    return -1;
}

// The variant of a large enumeration whose written name is `name`, or -1.
int match_indexed_variant(const DescView& v, std::string_view name);

// The variant whose written name is `name` (the first by position), or -1.
inline int match_variant(const DescView& v, std::string_view name) {
    if (v.variant_count >= kIndexedVariants) return match_indexed_variant(v, name);
    return scan_variants(v, name);
}

// The view of a struct variant whose alternative has no descriptor (no fields).
DescView empty_variant_record(const DescView& en, const VariantDesc& variant);

// Booleans and integers read the same in JSON and in debug text: appends the one of `in`.
// Any other kind appends nothing.
void append_bool_or_integer(std::string& out, Kind kind, const void* in);

}  // namespace quenda::json::detail
