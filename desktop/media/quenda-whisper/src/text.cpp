#include <quenda/whisper/text.hpp>

#include <cstring>
#include <utility>

namespace quenda::whisper {

namespace {

// The code point at the front of the text and its length; length 0 when the bytes there
// are no valid character.
std::pair<char32_t, std::size_t> decode_front(std::string_view s) {
    const auto seq = base::utf8_sequence(s);
    if (!seq.valid) return {0, 0};
    return {seq.code_point, seq.length};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto [cp, len] = decode_front(text);
        if (len == 0 || !base::is_white_space(cp)) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto [cp, len] = decode_front(text.substr(start));
        if (len == 0 || start + len != text.size() || !base::is_white_space(cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

WhisperResult<std::string> owned_text(const char* text) {
    if (text == nullptr) return std::unexpected(WhisperError::of(WhisperError::Kind::NullPointer));
    const std::string_view bytes(text, std::strlen(text));
    if (const auto problem = find_invalid_utf8(bytes)) {
        return std::unexpected(WhisperError::invalid_utf8(problem->error_len, problem->valid_up_to));
    }
    return std::string(bytes);
}

}  // namespace quenda::whisper
