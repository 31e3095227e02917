#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::base {

// The one UTF-8 decoder: strict (no overlong forms, no surrogates, nothing above
// U+10FFFF), and where bytes are not UTF-8 it measures the bad sequence as the longest
// start of something that could have become a character, so that one replacement
// character stands for it (the usual practice of decoders).

// The sequence at the front of a text.
struct Utf8Sequence {
    char32_t code_point = 0;  // valid sequences only
    std::size_t length = 0;   // of the character, or of the bad sequence (at least 1)
    bool valid = false;
    bool truncated = false;  // bad only because the text ends inside a possible character
};

// `text` must not be empty.
constexpr Utf8Sequence utf8_sequence(std::string_view text) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) return {c, 1, true, false};
    std::size_t len = 0;
    char32_t cp = 0;
    // The allowed range of the second byte depends on the first.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {0, 1, false, false};
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        if (k == text.size()) return {0, k, false, true};
        const auto cc = static_cast<unsigned char>(text[k]);
        if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80) return {0, k, false, false};
        cp = (cp << 6) | (cc & 0x3F);
    }
    return {cp, len, true, false};
}

// Where a byte string stops being UTF-8: the count of valid bytes before the first bad
// sequence, and that sequence's length (absent when the text ends inside a character).
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;

    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

constexpr std::optional<Utf8Error> find_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence seq = utf8_sequence(text.substr(i));
        if (!seq.valid) {
            return Utf8Error{i, seq.truncated ? std::nullopt : std::optional<std::size_t>(seq.length)};
        }
        i += seq.length;
    }
    return std::nullopt;
}

constexpr bool is_valid_utf8(std::string_view text) { return !find_invalid_utf8(text).has_value(); }

// The bytes as UTF-8, each bad sequence replaced by one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The characters with the Unicode White_Space property.
constexpr bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace quenda::base
