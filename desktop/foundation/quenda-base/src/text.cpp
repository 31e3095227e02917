/*
 * Escapes text for JSON strings, quoted paths and percent-encoding, and decodes the last. The
 * functions go over bytes in one pass and keep no state between calls. The JSON writer copies
 * unchanged stretches whole and replaces bytes that are not UTF-8, while the path writer passes
 * bytes from 0x80 up as they are. percent_decode leaves "+" alone, so text encoded with
 * space_as_plus does not come back with its spaces.
 */
#include <quenda/base/json_escape.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/percent.hpp>
#include <quenda/base/utf8.hpp>

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace quenda::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Whether any of eight bytes needs more than copying: a control character, a byte of a
// multi-byte sequence, a quote or a backslash. Long plain strings are then scanned a word at
// a time.
bool word_needs_care(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    // A byte equal to the sought one becomes zero under the xor, and taking 1 from zero sets its
    // high bit. A borrow can flag the byte above as well, but only when a lower byte truly
    // matched, so the yes or no for the whole word is exact.
    const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    // A newline, 0x0a, less 0x20 gives 0xea with the high bit set; "A", 0x41, gives 0x21 and is
    // not flagged.
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return ((w & kHighs) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}
}  // namespace

void append_json_quoted(std::string& out, std::string_view text) {
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    // From run to p lie bytes passed over but not yet written. An escape or replacement writes
    // them first, then sets run behind the bytes it stands for.
    const char* run = p;
    while (p < end) {
        if (end - p >= 8 && !word_needs_care(p)) {
            p += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const auto seq = utf8_sequence(std::string_view(p, static_cast<std::size_t>(end - p)));
            if (seq.valid) {
                p += seq.length;
                continue;
            }
            // Not UTF-8 (a file name from the system, say): the reader would refuse the
            // whole document, so one replacement character stands for the bad sequence.
            out.append(run, static_cast<std::size_t>(p - run));
            // The loop relies on a bad sequence having a length of at least 1; with 0 it would not
            // move on.
            p += seq.length;
            out += "\xEF\xBF\xBD";
            run = p;
            continue;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        run = ++p;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // Only control bytes below 0x20 get this far, so two hex digits are enough: 0x1f
                // ends in "001f".
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out += '"';
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_quoted(out, text);
    return out;
}

std::string quoted_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // The hex digits are not padded here: 0x1b gives 1b in the braces, and 0x07 gives
                // 7.
                if (byte < 0x20 || byte == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", byte);
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace quenda::base

namespace quenda::base {

std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // The keep set is asked before the space rule, so a space listed in keep stays a space; a
        // NUL is encoded even when keep holds one.
        if (alnum || (c != 0 && keep.find(ch) != std::string_view::npos)) {
            out.push_back(ch);
        } else if (space_as_plus && c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool (*wanted)(char)) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present and be hex. Otherwise, or when wanted refuses the byte, the
        // "%" is copied alone and the scan goes on right behind it.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            const char byte = static_cast<char>(hi * 16 + lo);
            if (hi >= 0 && lo >= 0 && (wanted == nullptr || wanted(byte))) {
                out.push_back(byte);
                // Skipping the digits means a decoded byte is not looked at again: "%2541" gives
                // "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace quenda::base
