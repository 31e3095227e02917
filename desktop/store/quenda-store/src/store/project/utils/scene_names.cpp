/*
 * Works out the name of a new scene by splitting the source name into a beginning and a number,
 * then counting on from the highest number found. Texts are first cut into characters with byte
 * positions, so that white space and numeric characters outside ASCII are recognised while the
 * results can still be sliced from the original bytes. Bytes that are not valid UTF-8 stay in the
 * text but count as neither space nor numeric. The code keeps no state, and the trimmed views
 * point into the caller's strings.
 */
#include "scene_names.hpp"

#include <quenda/base/parse_int.hpp>
#include <quenda/base/utf8.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace quenda::store::project {

namespace {

// Both ends belong to the range.
struct Range {
    char32_t first;
    char32_t last;
};

// Must be sorted by `first` without overlaps, or the binary search below picks the wrong range.
constexpr Range kNumeric[] = {
#include "numeric_ranges.inc"
};

// Finds the first range starting after `c`; the one before it is the only range that can hold `c`.
// With ranges 10-20 and 30-40, the value 25 lands on 30-40, steps back to 10-20 and fails because
// 25 is above 20.
bool is_numeric(char32_t c) {
    const auto it = std::upper_bound(std::begin(kNumeric), std::end(kNumeric), c,
                                     [](char32_t value, const Range& r) { return value < r.first; });
    return it != std::begin(kNumeric) && c <= std::prev(it)->last;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One character of a text: its code point (none for bytes that are not UTF-8) and where it
// lies.
struct Char {
    std::optional<char32_t> code_point;
    std::size_t begin;
    std::size_t end;
};

std::vector<Char> characters(std::string_view text) {
    std::vector<Char> out;
    for (std::size_t i = 0; i < text.size();) {
        const base::Utf8Sequence seq = base::utf8_sequence(text.substr(i));
        out.push_back({seq.valid ? std::optional<char32_t>(seq.code_point) : std::nullopt, i, i + seq.length});
        // The loop relies on a length of at least one, for invalid bytes too, to move forward.
        i += seq.length;
    }
    return out;
}

bool is_space(const Char& c) { return c.code_point && is_white_space(*c.code_point); }

// Returns a view into `text`, empty when there is nothing but white space.
std::string_view trim(std::string_view text) {
    const std::vector<Char> chars = characters(text);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && is_space(chars[first])) ++first;
    while (last > first && is_space(chars[last - 1])) --last;
    if (first == last) return text.substr(0, 0);
    return text.substr(chars[first].begin, chars[last - 1].end - chars[first].begin);
}

std::optional<std::int32_t> parse_number(std::string_view text) {
    const auto value = base::parse_int<std::int32_t>(text);
    return value ? std::optional<std::int32_t>(*value) : std::nullopt;
}

}  // namespace

// For base "Scene " and name "Scene 12", the beginning is "Scene", the last word "12" and the
// result 12. "Scene 12 b" gives nothing, as "b" is no number. A name without white space is parsed
// as a whole.
std::optional<std::int32_t> scene_name_number(std::string_view base, std::string_view name) {
    const std::string_view b = trim(base);
    if (!name.starts_with(b)) return std::nullopt;
    const std::string_view t = trim(name);
    const std::vector<Char> chars = characters(t);
    // The last word: everything after the last white space of the trimmed name.
    std::size_t start = 0;
    for (const Char& c : chars) {
        if (is_space(c)) start = c.end;
    }
    return parse_number(t.substr(start));
}

// Takes the last run of numeric characters as the number and drops what follows it. "Intro 3 cut"
// gives the beginning "Intro " and the number 3; with "Intro 7" also in use, the result is "Intro
// 8".
std::string next_scene_name(const std::optional<std::string>& name, const std::vector<std::string>& names) {
    std::string base = "Scene";
    std::int64_t own = 1;
    if (name) {
        const std::string_view t = trim(*name);
        const std::vector<Char> chars = characters(t);
        const auto numeric = [](const Char& c) { return c.code_point && is_numeric(*c.code_point); };
        const auto last = std::find_if(chars.rbegin(), chars.rend(), numeric);
        // No number in the name: "Intro" becomes the beginning "Intro ", and its own number stays
        // 1, so the first split is "Intro 2".
        if (last == chars.rend()) {
            base = std::string(t) + " ";
        } else {
            // These are reverse iterators: `first` moves towards the start of the text, so it ends
            // on the leftmost character of the run and `last` stays on the rightmost.
            auto first = last;
            while (std::next(first) != chars.rend() && numeric(*std::next(first))) ++first;
            base = std::string(t.substr(0, first->begin));
            // A run that does not fit a 32-bit number counts as 1.
            own = parse_number(t.substr(first->begin, last->end - first->begin)).value_or(1);
        }
    }
    // Stays empty until a name matches, so that a real 0 differs from no match: "Scene 0" alone
    // leads to "Scene 1".
    std::optional<std::int64_t> highest;
    for (const std::string& other : names) {
        if (const auto n = scene_name_number(base, other)) highest = std::max(highest.value_or(*n), std::int64_t{*n});
    }
    // Computed in 64 bits: one above the largest 32-bit number does not wrap.
    const std::int64_t next = std::max(own, highest.value_or(1)) + 1;
    return name ? base + std::to_string(next) : "Scene " + std::to_string(next);
}

}  // namespace quenda::store::project
