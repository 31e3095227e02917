#pragma once

// Text pieces shared by the writers, the debug printer and the error texts.

#include <quenda/base/json_escape.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quenda::json::detail {

// Shortest round-trip digits of a double, laid out with a point and at least one digit
// after it while the decimal exponent E of the first digit is min_plain <= E < 16, and
// as digits, 'e' and the exponent otherwise ("1e16", "1.5e-7"); -0.0 keeps its sign;
// non-finite values as "NaN", "inf", "-inf". Appends, with no allocation of its own.
//   JSON numbers and found values: min_plain = -5 ("0.00001", "1e-6")
//   debug text: min_plain = -4 ("0.0001", "1e-5")
void append_float(std::string& out, double x, int min_plain);

// Shortest digits in plain decimal, never an exponent, ".0" appended when the text has no
// point; non-finite values as above. The float of a type-erased error shown by itself.
void append_plain_float(std::string& out, double x);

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
