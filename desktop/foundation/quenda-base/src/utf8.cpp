/*
 * Replaces malformed UTF-8 with U+FFFD and trims white space by whole characters; the trims return
 * views into the caller's bytes, which must outlive them.
 */
#include <quenda/base/utf8.hpp>

namespace quenda::base {

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (const auto bad = find_invalid_utf8(bytes)) {
        out.append(bytes.substr(0, bad->valid_up_to));
        out += "\xEF\xBF\xBD";
        // Without an error_len all that is left goes under the one mark just added, and the loop
        // ends on the empty rest.
        bytes.remove_prefix(bad->valid_up_to + bad->error_len.value_or(bytes.size() - bad->valid_up_to));
    }
    out.append(bytes);
    return out;
}

std::string_view trim_white_space_start(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence seq = utf8_sequence(text);
        if (!seq.valid || !is_white_space(seq.code_point)) break;
        text.remove_prefix(seq.length);
    }
    return text;
}

std::string_view trim_white_space_end(std::string_view text) {
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const Utf8Sequence seq = utf8_sequence(text.substr(start));
        // The character must end where the text does: C3 A9 80 steps back to start 0, but its
        // sequence is 2 bytes of 3, so the stray 80 stops the trim.
        if (!seq.valid || start + seq.length != text.size() || !is_white_space(seq.code_point)) break;
        text.remove_suffix(seq.length);
    }
    return text;
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

}  // namespace quenda::base
