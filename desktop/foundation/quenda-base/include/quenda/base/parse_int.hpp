#pragma once

#include <quenda/base/error.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

namespace quenda::base {

// Strict decimal integer parsing: an optional '+' (or '-' for signed types) followed by
// decimal digits only; no whitespace, no prefixes. The first fault from the left decides
// the error text.
template <std::integral T>
    requires(!std::same_as<T, bool>)
Result<T> parse_int(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+') {
        i = 1;
    } else if (text[0] == '-' && std::numeric_limits<T>::is_signed) {
        negative = true;
        i = 1;
    }
    if (i == text.size()) return fail("invalid digit found in string");
    T value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const T digit = static_cast<T>(c - '0');
        if (negative) {
            if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_sub_overflow(value, digit, &value))
                return fail("number too small to fit in target type");
        } else {
            if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_add_overflow(value, digit, &value))
                return fail("number too large to fit in target type");
        }
    }
    return value;
}

}  // namespace quenda::base
