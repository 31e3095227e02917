#include <quenda/log/loggable_link.hpp>

#include <array>
#include <cstddef>
#include <vector>

// In a namespace of its own: the library's files share unity batches.
namespace quenda::log::link_cut {
namespace {

constexpr std::array<std::string_view, 2> kProgramSchemes{"quenda:", "quenda-dev:"};

// One byte of the text as a URL reader sees it, and where it was written.
struct Unit {
    char c;
    std::size_t begin;
    std::size_t end;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<Unit> read_units(std::string_view text) {
    std::vector<Unit> units;
    units.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '\t' || c == '\n' || c == '\r') {
            ++at;
            continue;
        }
        if (c == '%' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 && hex_digit(text[at + 2]) >= 0) {
            units.push_back({static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2])), at, at + 3});
            at += 3;
            continue;
        }
        units.push_back({c, at, at + 1});
        ++at;
    }
    return units;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }
bool is_slash(char c) { return c == '/' || c == '\\'; }
// What a host or a path segment is shown of: the URL's unreserved characters.
bool is_word_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool scheme_at(const std::vector<Unit>& units, std::size_t at, std::string_view scheme) {
    if (units.size() - at < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (lower(units[at + i].c) != scheme[i]) return false;
    return true;
}

// Whether a link of the program's schemes whose scheme is `length` long begins at `at`: at the
// text's start, or after a space (a dropped tab or line break included), a quote or "=" (a link
// in a sentence, a quoted value, a query). After any other mark ("/", "<", "(", ...) only when
// the link's slashes or host follow its scheme: ".../quenda:/account/..." and
// "<quenda://...>" are links, a folder named "Quenda: demo" is none. After a letter, a digit or
// another mark of a word ("notes-quenda:", "my_quenda:") the scheme ends a name.
bool begins_link(const std::vector<Unit>& units, std::size_t at, std::size_t length) {
    if (at == 0) return true;
    const Unit& before = units[at - 1];
    if (before.end != units[at].begin) return true;
    const char c = before.c;
    if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '=') return true;
    if (is_scheme_char(c) || is_word_char(c)) return false;
    const std::size_t next = at + length;
    return next < units.size() && (is_slash(units[next].c) || is_word_char(units[next].c));
}

// Where the first link from `from` on has its scheme end (after its ":"), or npos.
std::size_t link_start(const std::vector<Unit>& units, std::size_t from) {
    std::size_t at = from;
    // A URL of any scheme with an authority, at the start of the text.
    if (from == 0) {
        while (at < units.size() && static_cast<unsigned char>(units[at].c) <= 0x20) ++at;
        if (at < units.size() && is_alpha(units[at].c)) {
            std::size_t end = at;
            while (end < units.size() && is_scheme_char(units[end].c)) ++end;
            if (end + 1 < units.size() && units[end].c == ':' && is_slash(units[end + 1].c)) return end + 1;
        }
    }
    // The program's schemes where a link may begin.
    for (at = from; at < units.size(); ++at) {
        for (std::string_view scheme : kProgramSchemes)
            if (scheme_at(units, at, scheme) && begins_link(units, at, scheme.size())) return at + scheme.size();
    }
    return std::string_view::npos;
}

// A space written as such. No URL reader takes one into a host, and a first path segment
// holding one is not the segment a token follows: there the link has ended, and the text after
// it ("my quenda: notes", ".../Quenda:/demo two") is a name's, not the link's. An encoded one
// ("%20") does not end it: a reader that decodes it may trim it too.
bool ends_link(const Unit& unit) { return unit.c == ' ' && unit.end - unit.begin == 1; }

std::string cut(std::string_view text) {
    const std::vector<Unit> units = read_units(text);
    for (std::size_t from = 0;;) {
        std::size_t at = link_start(units, from);
        if (at == std::string_view::npos) return std::string(text);
        // The host, then the first path segment, each after as many slashes as there are.
        std::size_t user_begin = std::string_view::npos;
        std::size_t user_end = std::string_view::npos;
        for (int word = 0; word < 2; ++word) {
            while (at < units.size() && is_slash(units[at].c)) ++at;
            if (word == 0) {
                // A user name (and password) before the host is left out.
                for (std::size_t end = at;
                     end < units.size() && !is_slash(units[end].c) && units[end].c != '?' && units[end].c != '#'; ++end)
                    if (units[end].c == '@') user_end = end + 1;
                if (user_end != std::string_view::npos) {
                    user_begin = at;
                    at = user_end;
                }
            }
            while (at < units.size() && is_word_char(units[at].c)) ++at;
            if (at >= units.size() || !is_slash(units[at].c)) break;
        }
        // A link that ends at a space is shown whole, and the text after it is read for links
        // of its own.
        if (at < units.size() && user_begin == std::string_view::npos && ends_link(units[at])) {
            from = at;
            continue;
        }
        std::string shown;
        for (std::size_t i = 0; i < at; ++i)
            if (i < user_begin || i >= user_end) shown.append(text.substr(units[i].begin, units[i].end - units[i].begin));
        return shown;
    }
}

}  // namespace
}  // namespace quenda::log::link_cut

namespace quenda::log {

std::string loggable_link(std::string_view text) { return link_cut::cut(text); }

}  // namespace quenda::log
