#pragma once

// Text pieces shared by the writers, the debug printer and the error texts.

#include <quenda/base/json_escape.hpp>
#include <quenda/base/number_format.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quenda::json::detail {

// Floats: base::append_debug_float with the exponent switch point of the form:
//   JSON numbers and found values: -5 ("0.00001", "1e-6"); debug text: -4 ("0.0001", "1e-5").
// base::append_plain_float: the float of a type-erased error shown by itself.
using base::append_debug_float;
using base::append_plain_float;

// The text between double quotes in debug form: \" \\ \t \r \n \0, other characters that
// do not print (and combining marks) as \u{hex}; the single quote stays.
void append_debug_quoted(std::string& out, std::string_view text);

using base::append_json_quoted;

// A float widened to the double with the float's own shortest digits (0.1f gives 0.1),
// so that it prints as short as it was; non-finite values are widened unchanged.
double widen_shortest(float x);

void append_u64(std::string& out, std::uint64_t n);
void append_i64(std::string& out, std::int64_t n);

}  // namespace quenda::json::detail
