#pragma once

// Characters of UTF-8 text. Texts reach the model through the JSON reader, which admits
// only valid UTF-8; a stray byte would count as one character.

#include <quenda/base/utf8.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quenda::rich_text::text {

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

inline std::uint64_t count_chars(std::string_view s) {
    std::uint64_t n = 0;
    for (const char c : s) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return n;
}

// The byte offset of character `k` (the length when k is past the end).
inline std::size_t byte_offset(std::string_view s, std::uint64_t k) {
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
        if (k == 0) return i;
        --k;
    }
    return s.size();
}

// Decodes the character starting at byte i; `length` receives its byte count.
inline std::uint32_t decode(std::string_view s, std::size_t i, std::size_t& length) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if (!is_continuation(cc)) {
            length = 1;
            return c;
        }
        cp = (cp << 6) | (cc & 0x3Fu);
    }
    length = n;
    return cp;
}

using base::is_white_space;

inline std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = 1;
        if (!is_white_space(decode(s, i, n))) break;
        i += n;
    }
    return s.substr(i);
}

inline std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && is_continuation(static_cast<unsigned char>(s[start])) && end - start < 4) --start;
        std::size_t n = 1;
        const std::uint32_t cp = decode(s, start, n);
        if (start + n != end) {
            // Not one whole character (a stray byte): stop trimming.
            break;
        }
        if (!is_white_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

}  // namespace quenda::rich_text::text
