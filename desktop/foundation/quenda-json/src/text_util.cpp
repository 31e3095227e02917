#include "text_util.hpp"

#include <quenda/base/utf8.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace quenda::json::detail {
namespace {

// Characters that a debug text escapes although they are valid: controls, format and
// separator characters that do not print, and combining marks (which would join the
// quote before them).
bool escaped_in_debug(long cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
    if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
        cp == 0x3000)
        return true;  // spaces other than the ASCII one
    if (cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x8E2 ||
        cp == 0x180E)
        return true;  // format characters
    if (cp >= 0x300 && cp <= 0x36F) return true;   // combining diacritical marks
    if (cp >= 0x483 && cp <= 0x489) return true;
    if (cp >= 0x591 && cp <= 0x5BD) return true;
    if (cp >= 0x610 && cp <= 0x61A) return true;
    if (cp >= 0x64B && cp <= 0x65F) return true;
    if (cp >= 0x1AB0 && cp <= 0x1AFF) return true;
    if (cp >= 0x1DC0 && cp <= 0x1DFF) return true;
    if (cp >= 0x200B && cp <= 0x200F) return true;  // zero-width and direction marks
    if (cp >= 0x2028 && cp <= 0x202E) return true;
    if (cp >= 0x2060 && cp <= 0x206F) return true;
    if (cp >= 0x20D0 && cp <= 0x20FF) return true;
    if (cp >= 0xFE00 && cp <= 0xFE0F) return true;  // variation selectors
    if (cp >= 0xFE20 && cp <= 0xFE2F) return true;
    if (cp == 0xFEFF) return true;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
    if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;  // tags and variation selectors
    if ((cp & 0xFFFE) == 0xFFFE) return true;          // noncharacters
    if (cp >= 0xE000 && cp <= 0xF8FF) return true;     // private use
    if (cp >= 0xF0000) return true;
    return false;
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned long v) {
    char buf[16];
    int n = 0;
    do {
        buf[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n > 0) out += buf[--n];
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        // A byte that starts no valid sequence is shown on its own.
        const auto seq = base::utf8_sequence(text.substr(i));
        i += seq.valid ? seq.length : 1;
        const long cp = seq.valid ? static_cast<long>(seq.code_point) : -1;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (cp < 0) {
            // Not UTF-8 (cannot come from JSON): show the byte's value.
            out += "\\x";
            const auto b = static_cast<unsigned char>(text[start]);
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else if (escaped_in_debug(cp)) {
            out += "\\u{";
            append_hex(out, static_cast<unsigned long>(cp));
            out += '}';
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out += '"';
}

double widen_shortest(float x) {
    if (!std::isfinite(x)) return x;
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    double d = x;
    std::from_chars(buf, r.ptr, d);
    return d;
}

void append_u64(std::string& out, std::uint64_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_i64(std::string& out, std::int64_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace quenda::json::detail
