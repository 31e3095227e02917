#pragma once

#include <string>

namespace quenda::base {

// The shortest decimal text that reads back as the same double, laid out as fmt's "{}"
// lays it out ("1", "0.5", "1e-05", "1e+16").
std::string format_shortest(double x);

// The debug form of a double: shortest round-trip digits; with the decimal exponent E of
// the first significant digit, plain decimal when x is zero or min_plain_exponent <= E < 16,
// always with a fractional part ("1.0", "0.5", "0.0001", "-0.0"); otherwise the exponent
// form with a point only when there are several digits and no '+' ("1e-5", "1.5e16").
// Non-finite values are "NaN", "inf" and "-inf".
std::string format_debug_float(double x, int min_plain_exponent = -4);

// The same, appended to `out` with no allocation of its own (the JSON writer's path).
void append_debug_float(std::string& out, double x, int min_plain_exponent = -4);

// Shortest round-trip digits in plain decimal, never an exponent, always with a fractional
// part ("1.0", "0.5", "0.0", "100000000000000000000.0"); non-finite values as above.
void append_plain_float(std::string& out, double x);

// Shortest round-trip digits in plain decimal, never an exponent, no fractional part when
// the value is whole ("1", "0.5", "-0.25", "100000000000000000000").
// Non-finite values are "NaN", "inf" and "-inf".
std::string format_plain_shortest(double x);

// Fixed notation with the given number of digits after the point ("1.50" for 1.5, 2).
std::string format_fixed(double x, int precision);

}  // namespace quenda::base
