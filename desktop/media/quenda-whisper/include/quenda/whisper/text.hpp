#pragma once

#include <quenda/whisper/whisper_error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::whisper {

// Where a byte string stops being UTF-8: the count of valid bytes before the first bad
// sequence, and that sequence's length (absent when the text ends inside a sequence).
struct Utf8Problem {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;

    friend bool operator==(const Utf8Problem&, const Utf8Problem&) = default;
};

std::optional<Utf8Problem> find_invalid_utf8(std::string_view bytes);

// The bytes as UTF-8, each bad sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The text without the characters of the Unicode White_Space set at both ends. The text
// is UTF-8; a bad byte sequence counts as no space.
std::string_view trim_white_space(std::string_view text);

// An owned copy of a text the library handed out: NullPointer for null, InvalidUtf8 for
// bytes that are not UTF-8.
WhisperResult<std::string> owned_text(const char* text);

}  // namespace quenda::whisper
