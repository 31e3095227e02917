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

using base::trim_white_space_end;
using base::trim_white_space_start;

}  // namespace quenda::rich_text::text
