#include <quenda/whisper/text.hpp>

#include <cstring>
#include <utility>

namespace quenda::whisper {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Follows the usual strict decoder: a bad sequence is the longest prefix of something that
// could have become a valid character (1 to 3 bytes); running out of bytes inside a
// character that is still possible gives no length.
std::optional<Utf8Problem> find_invalid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        if (b >= 0xC2 && b <= 0xDF) width = 2;
        else if (b >= 0xE0 && b <= 0xEF) width = 3;
        else if (b >= 0xF0 && b <= 0xF4) width = 4;
        if (width == 0) return Utf8Problem{i, 1};

        // The allowed range of the second byte depends on the first (no overlong forms,
        // no surrogates, nothing above U+10FFFF).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b == 0xE0) lo = 0xA0;
        else if (b == 0xED) hi = 0x9F;
        else if (b == 0xF0) lo = 0x90;
        else if (b == 0xF4) hi = 0x8F;

        if (i + 1 >= n) return Utf8Problem{i, std::nullopt};
        if (s[i + 1] < lo || s[i + 1] > hi) return Utf8Problem{i, 1};
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n) return Utf8Problem{i, std::nullopt};
            if (!is_continuation(s[i + k])) return Utf8Problem{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto problem = find_invalid_utf8(bytes);
        if (!problem) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, problem->valid_up_to));
        out.append("\xEF\xBF\xBD");
        const std::size_t skip = problem->valid_up_to + problem->error_len.value_or(bytes.size() - problem->valid_up_to);
        bytes.remove_prefix(skip);
    }
    return out;
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at the front of valid UTF-8 and its length; {U+FFFD-like marker, 0} when
// the bytes there are no valid character.
std::pair<char32_t, std::size_t> decode_front(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0 || len > s.size()) return {0, 0};
    const auto problem = find_invalid_utf8(s.substr(0, len));
    if (problem) return {0, 0};
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return {cp, len};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto [cp, len] = decode_front(text);
        if (len == 0 || !is_white_space(cp)) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto [cp, len] = decode_front(text.substr(start));
        if (len == 0 || start + len != text.size() || !is_white_space(cp)) break;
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
