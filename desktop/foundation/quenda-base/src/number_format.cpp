#include <quenda/base/number_format.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace quenda::base {
namespace {

// Shortest round-trip significant digits of a finite, non-zero |x| and the decimal exponent
// of the first digit: x = d1.d2...dn × 10^exponent.
struct Decimal {
    std::string digits;
    int exponent = 0;
};

Decimal shortest_decimal(double x) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold the scientific form of a double
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const auto e = text.find('e');
    Decimal out;
    for (char c : text.substr(0, e))
        if (c != '.') out.digits.push_back(c);
    const std::string_view exp = text.substr(e + 1);
    std::from_chars(exp.data() + (exp[0] == '+' ? 1 : 0), exp.data() + exp.size(), out.exponent);
    return out;
}

// Plain positional layout of the digits; appends ".0" to whole numbers when asked.
std::string plain_layout(const Decimal& d, bool whole_gets_fraction) {
    const int n = static_cast<int>(d.digits.size());
    const int point = d.exponent + 1;  // digits before the decimal point
    std::string out;
    if (point <= 0) {
        out = "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += d.digits;
    } else if (point >= n) {
        out = d.digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        if (whole_gets_fraction) out += ".0";
    } else {
        out = d.digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

const char* non_finite(double x) {
    if (std::isnan(x)) return "NaN";
    return x > 0 ? "inf" : "-inf";
}

}  // namespace

std::string format_shortest(double x) { return fmt::format("{}", x); }

std::string format_debug_float(double x, int min_plain_exponent) {
    if (!std::isfinite(x)) return non_finite(x);
    std::string out = std::signbit(x) ? "-" : "";
    if (x == 0) return out + "0.0";
    const Decimal d = shortest_decimal(x);
    if (d.exponent >= min_plain_exponent && d.exponent < 16) return out + plain_layout(d, true);
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(d.exponent);
    return out;
}

std::string format_plain_shortest(double x) {
    if (!std::isfinite(x)) return non_finite(x);
    std::string out = std::signbit(x) ? "-" : "";
    if (x == 0) return out + "0";
    return out + plain_layout(shortest_decimal(x), false);
}

std::string format_fixed(double x, int precision) { return fmt::format("{:.{}f}", x, precision); }

}  // namespace quenda::base
