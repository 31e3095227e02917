#pragma once

// Statement parameters and result rows. Rows are read on the connection's thread into
// owned values, so they can travel back to the awaiting task; each column is then read by
// name in one of the seven ways, which check the stored value's storage class.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::sqlite_manager {

// A `?` parameter: NULL, a 64-bit integer, a 64-bit float or a text.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Params = std::vector<Param>;

// A BLOB column value, kept apart from text so the storage-class check can tell them.
struct Blob {
    std::string bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
};

// One column's value as stored: NULL, INTEGER, REAL, TEXT or BLOB.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
        : names_(std::move(names)), cells_(std::move(cells)) {}

    // TEXT (valid UTF-8); NULL reads as the empty text.
    [[nodiscard]] base::Result<std::string> text(std::string_view column) const;
    [[nodiscard]] base::Result<std::optional<std::string>> optional_text(std::string_view column) const;
    // REAL; NULL reads as 0.0.
    [[nodiscard]] base::Result<double> real(std::string_view column) const;
    [[nodiscard]] base::Result<std::optional<double>> optional_real(std::string_view column) const;
    // INTEGER, true when its low 32 bits are not 0; NULL reads as false.
    [[nodiscard]] base::Result<bool> flag(std::string_view column) const;
    // INTEGER, its low 32 bits as a signed value; NULL reads as 0.
    [[nodiscard]] base::Result<std::int32_t> int32(std::string_view column) const;
    [[nodiscard]] base::Result<std::optional<std::int32_t>> optional_int32(std::string_view column) const;
    // INTEGER as a signed 64-bit value; NULL reads as 0.
    [[nodiscard]] base::Result<std::int64_t> int64(std::string_view column) const;

    [[nodiscard]] const std::vector<std::string>& columns() const { return *names_; }

    // The named cell as stored.
    [[nodiscard]] base::Result<const Cell*> cell(std::string_view column) const;

private:

    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Cell> cells_;
};

}  // namespace quenda::sqlite_manager
