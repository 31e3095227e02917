/*
 * Renames an entry to the first free numbered name beside it without replacing what is there, and
 * recovers the earlier name from such a name.
 */
#include <quenda/base/move_aside.hpp>

#include <cerrno>

#include <quenda/base/place.hpp>

namespace quenda::base {
namespace {

constexpr std::string_view kAsideMark = ".moved-aside-";
constexpr int kMaxAsideNames = 100;

}  // namespace

std::variant<std::string, int> move_aside(int dir, const std::string& name) {
    for (int n = 1; n <= kMaxAsideNames; ++n) {
        std::string aside = name + std::string(kAsideMark) + std::to_string(n);
        const int error = place_without_replacing(dir, name, dir, aside);
        if (error == 0) return aside;
        // Only a taken name is worth another number; a different errno goes back at once.
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

std::optional<std::string_view> name_before_moved_aside(std::string_view name) {
    // The last mark counts, so "a.moved-aside-1.moved-aside-2" gives "a.moved-aside-1"; a mark at
    // the very start would leave an empty name and is refused.
    const auto mark = name.rfind(kAsideMark);
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    const std::string_view number = name.substr(mark + kAsideMark.size());
    // The numbers move_aside writes: 1 to 100, no leading zero.
    if (number.empty() || number.size() > 3 || number.front() == '0') return std::nullopt;
    int n = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > kMaxAsideNames) return std::nullopt;
    return name.substr(0, mark);
}

}  // namespace quenda::base
