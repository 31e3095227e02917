/*
 * Parses two semantic version texts and tells whether the second ranks above the first. parse()
 * cuts each text from the right, build metadata first, then the pre-release, then the three core
 * numbers; compare() then goes through the parts in order of rank. A malformed text travels back
 * as an error value. The parsed lists are views into the caller's text, so they are used only
 * within the call.
 */
#include "process/main/runtime/actors/update/version.hpp"

#include <quenda/base/json_escape.hpp>

#include <algorithm>
#include <charconv>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenda::process::main::runtime::actors::update {

namespace {

// pre and build point into the parsed text, which must outlive the Version. An empty list means
// the part was absent, since identifiers() refuses an empty one.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string_view> pre;
    std::vector<std::string_view> build;
};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric part: digits, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports overflow through ec: 18446744073709551615 passes, 18446744073709551616
    // gives nullopt.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string_view>> identifiers(std::string_view s, bool numeric_without_leading_zero) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        // Empty parts fail here, which rejects an empty list, "a..b" and a trailing dot.
        if (!identifier_chars(part)) return std::nullopt;
        // For pre-release lists "01" fails, as does an all-digit part beyond 64 bits; "01a" passes
        // because it is not all digits.
        if (numeric_without_leading_zero && all_digits(part) && !number(part)) return std::nullopt;
        out.push_back(part);
        // Must return before remove_prefix: npos + 1 wraps to 0, and the last part would be read
        // again without end.
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

base::Result<Version> parse(std::string_view text) {
    const auto invalid = [&] { return base::fail("Invalid semantic version: " + base::json_quote(text)); };
    std::string_view rest = text;
    Version v;
    // Build metadata goes first because it may contain '-': in "1.2.3+a-b", looking for '-' first
    // would take "b" for a pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(rest.substr(plus + 1), false);
        if (!build) return invalid();
        v.build = std::move(*build);
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(rest.substr(dash + 1), true);
        if (!pre) return invalid();
        v.pre = std::move(*pre);
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return invalid();
        const auto value = number(rest.substr(0, dot));
        if (!value) return invalid();
        *parts[i] = *value;
        if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
    }
    return v;
}

// Numeric identifiers by value and below alphanumeric ones, which compare as ASCII text;
// a longer list wins when one is a prefix of the other.
std::strong_ordering compare_identifiers(const std::vector<std::string_view>& a,
                                         const std::vector<std::string_view>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool an = all_digits(a[i]);
        const bool bn = all_digits(b[i]);
        if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
        if (an) {
            // Build metadata may carry leading zeros: compare the significant digits.
            const auto strip = [](std::string_view s) {
                const auto nz = s.find_first_not_of('0');
                return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
            };
            const std::string_view x = strip(a[i]);
            const std::string_view y = strip(b[i]);
            // Without leading zeros the longer number is the larger, and equal lengths order
            // correctly as text: 9 ranks below 10 with no conversion that could overflow.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            if (auto c = x <=> y; c != 0) return c;
        }
        if (auto c = a[i] <=> b[i]; c != 0) return c;
    }
    return a.size() <=> b.size();
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Decided before the lists are compared, since an empty list would otherwise count as the
    // shorter one and put 1.0.0 below 1.0.0-rc.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    return compare_identifiers(a.build, b.build);
}

}  // namespace

base::Result<bool> version_is_newer(std::string_view current, std::string_view other) {
    auto a = parse(current);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = parse(other);
    if (!b) return std::unexpected(std::move(b.error()));
    // Strictly greater, so equal versions give false.
    return compare(*b, *a) > 0;
}

}  // namespace quenda::process::main::runtime::actors::update
