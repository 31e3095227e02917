/*
 * Reads typed values out of a fetched row by column name. A getter finds the cell, checks that its
 * stored class is exactly the one wanted and copies the value out. Nothing is converted between
 * classes, so an INTEGER read as a real is an error. NULL passes the class check: the optional
 * getters return it as absent, the others as an empty string, zero or false.
 */
#include <quenda/sqlite_manager/row.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <quenda/base/utf8.hpp>

namespace quenda::sqlite_manager {

namespace {

// Indexed by the cell variant's index(), so the order here must follow the order of Cell's
// alternatives.
constexpr std::array<std::string_view, 5> kStorageClass = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};

base::Error decode_error(std::string_view column, std::string_view expected, const Cell& found) {
    return base::Error(fmt::format("error decoding column \"{}\": expected {}, found {}", column, expected,
                                   kStorageClass[found.index()]));
}

// The stored value of the wanted class, absent for NULL, or the column-decode error.
template <class T>
base::Result<std::optional<T>> decode(std::string_view column, const Cell& cell, std::string_view expected) {
    // Tested before the class, or a NULL would be reported as a mismatch.
    if (std::holds_alternative<std::monostate>(cell)) return std::optional<T>{};
    const T* value = std::get_if<T>(&cell);
    if (value == nullptr) return std::unexpected(decode_error(column, expected, cell));
    return std::optional<T>(*value);
}

base::Result<std::optional<std::string>> decode_text(std::string_view column, const Cell& cell) {
    auto text = decode<std::string>(column, cell, "TEXT");
    // An error and a NULL both skip the check and are returned unchanged.
    if (text && *text && !base::is_valid_utf8(**text)) {
        return base::fail(fmt::format("error decoding column \"{}\": invalid UTF-8", column));
    }
    return text;
}

// Wraps instead of failing when the value does not fit: 4294967297 gives 1, and 2147483648 gives
// -2147483648.
std::optional<std::int32_t> low_bits(std::optional<std::int64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v) & 0xffffffffu));
}

}  // namespace

// The pointer leads into cells_, so it must not outlive them. When two columns share a name, the
// first one is found.
base::Result<const Cell*> Row::cell(std::string_view column) const {
    const auto it = std::find(names_->begin(), names_->end(), column);
    if (it == names_->end()) return base::fail(fmt::format("no column found for name: {}", column));
    return &cells_[static_cast<std::size_t>(it - names_->begin())];
}

// Reads the named cell as the stored class `T`, NULL giving nothing.
template <class T>
base::Result<std::optional<T>> read_as(const Row& row, std::string_view column, std::string_view expected,
                                       base::Result<const Cell*> (Row::*cell)(std::string_view) const) {
    auto c = (row.*cell)(column);
    if (!c) return std::unexpected(std::move(c.error()));
    return decode<T>(column, **c, expected);
}

base::Result<std::optional<std::string>> Row::optional_text(std::string_view column) const {
    auto c = cell(column);
    if (!c) return std::unexpected(std::move(c.error()));
    return decode_text(column, **c);
}

base::Result<std::string> Row::text(std::string_view column) const {
    auto v = optional_text(column);
    if (!v) return std::unexpected(std::move(v.error()));
    // A NULL and a stored empty string look the same from here on; optional_text keeps them apart.
    return v->value_or(std::string());
}

base::Result<std::optional<double>> Row::optional_real(std::string_view column) const {
    return read_as<double>(*this, column, "REAL", &Row::cell);
}

base::Result<double> Row::real(std::string_view column) const {
    auto v = optional_real(column);
    if (!v) return std::unexpected(std::move(v.error()));
    return v->value_or(0.0);
}

base::Result<std::int64_t> Row::int64(std::string_view column) const {
    auto v = read_as<std::int64_t>(*this, column, "INTEGER", &Row::cell);
    if (!v) return std::unexpected(std::move(v.error()));
    return v->value_or(0);
}

base::Result<std::optional<std::int32_t>> Row::optional_int32(std::string_view column) const {
    auto v = read_as<std::int64_t>(*this, column, "INTEGER", &Row::cell);
    if (!v) return std::unexpected(std::move(v.error()));
    return low_bits(*v);
}

base::Result<std::int32_t> Row::int32(std::string_view column) const {
    auto v = optional_int32(column);
    if (!v) return std::unexpected(std::move(v.error()));
    return v->value_or(0);
}

// Judged on the low 32 bits: 2 and -1 are true, but 4294967296 is false, as its low half is zero.
base::Result<bool> Row::flag(std::string_view column) const {
    auto v = optional_int32(column);
    if (!v) return std::unexpected(std::move(v.error()));
    return v->value_or(0) != 0;
}

}  // namespace quenda::sqlite_manager
