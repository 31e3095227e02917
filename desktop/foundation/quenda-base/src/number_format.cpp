/*
 * Writes doubles as text, with the shortest digits that read back to the same value or with a
 * fixed precision. The append functions settle NaN, infinities, the sign and zero first, then hand
 * the absolute value to shortest, whose digits and exponent are laid out plainly or with an
 * exponent. They add to the caller's string and leave what it already holds.
 */
#include <quenda/base/number_format.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace quenda::base {
namespace {

// Shortest round-trip significant digits of a finite, non-zero |x| and the decimal exponent
// of the first digit: x = d1.d2...dn × 10^exponent. Kept in place: the JSON writer formats
// every float through here.
struct Digits {
    char d[32];
    int n = 0;
    int exponent = 0;
};

// 1234.5 comes from to_chars as "1.2345e+03" and leaves the digits 12345 with exponent 3. A double
// needs at most 17 digits here, so both buffers have room.
Digits shortest(double ax) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific);
    Digits out;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') out.d[out.n++] = *p;
    ++p;  // 'e'
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    int e = 0;
    for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
    out.exponent = neg ? -e : e;
    return out;
}

bool append_non_finite(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(x)) {
        out += x > 0 ? "inf" : "-inf";
        return true;
    }
    return false;
}

// Plain positional layout of the digits; appends ".0" to whole numbers when asked.
void plain_layout(std::string& out, const Digits& d, bool whole_gets_fraction) {
    // The place of the point picks the layout: 0.00125 (digits 125, exponent -3) has point -2 and
    // gets two zeros after "0."; 1200 (digits 12, exponent 3) has point 4 and gets two zeros
    // behind; 12.5 (digits 125, exponent 1) has point 2 and is split there.
    const int point = d.exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(d.d, static_cast<std::size_t>(d.n));
    } else if (point >= d.n) {
        out.append(d.d, static_cast<std::size_t>(d.n));
        out.append(static_cast<std::size_t>(point - d.n), '0');
        if (whole_gets_fraction) out += ".0";
    } else {
        out.append(d.d, static_cast<std::size_t>(point));
        out += '.';
        out.append(d.d + point, static_cast<std::size_t>(d.n - point));
    }
}

}  // namespace

std::string format_shortest(double x) { return fmt::format("{}", x); }

void append_debug_float(std::string& out, double x, int min_plain_exponent) {
    if (append_non_finite(out, x)) return;
    // Unlike x < 0, signbit also sees the sign of negative zero, which gives "-0.0".
    if (std::signbit(x)) out += '-';
    if (x == 0) {
        out += "0.0";
        return;
    }
    const Digits d = shortest(std::fabs(x));
    // With a minimum of -5, 0.00001 is still plain and 0.000001 becomes "1e-6"; at the upper end
    // 1e15 is plain and 1e16 becomes "1e16".
    if (d.exponent >= min_plain_exponent && d.exponent < 16) {
        plain_layout(out, d, true);
        return;
    }
    out += d.d[0];
    if (d.n > 1) {
        out += '.';
        out.append(d.d + 1, static_cast<std::size_t>(d.n - 1));
    }
    out += 'e';
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, d.exponent);
    out.append(buf, r.ptr);
}

std::string format_debug_float(double x, int min_plain_exponent) {
    std::string out;
    append_debug_float(out, x, min_plain_exponent);
    return out;
}

// There is no exponent form here, so the text can grow long: 1e300 takes 301 digits before its
// ".0".
void append_plain_float(std::string& out, double x) {
    if (append_non_finite(out, x)) return;
    if (std::signbit(x)) out += '-';
    if (x == 0) {
        out += "0.0";
        return;
    }
    plain_layout(out, shortest(std::fabs(x)), true);
}

std::string format_plain_shortest(double x) {
    std::string out;
    if (append_non_finite(out, x)) return out;
    if (std::signbit(x)) out += '-';
    if (x == 0) return out + "0";
    plain_layout(out, shortest(std::fabs(x)), false);
    return out;
}

std::string format_fixed(double x, int precision) { return fmt::format("{:.{}f}", x, precision); }

}  // namespace quenda::base
