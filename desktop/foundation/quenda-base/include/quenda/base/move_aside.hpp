#pragma once

// Entries moved out of the way. What stands at a name the program must make anew (a link,
// a file, someone else's folder) is renamed beside it, never followed and never removed, so
// nothing of it is lost and the name is free.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenda::base {

// Renames the entry `name` of the folder open as `dir` (AT_FDCWD: `name` is a path; a link
// is moved as the link) to the first free "<name>.moved-aside-<n>", n from 1 to 100, never
// in place of anything there (place_without_replacing of place.hpp, on file systems without
// the rename that replaces nothing too): the new name, or the errno of the failure (ENOENT:
// the entry went meanwhile; EEXIST: all 100 names are taken).
std::variant<std::string, int> move_aside(int dir, const std::string& name);

// The name that `move_aside` gave `name` in place of, or nothing when `name` is no name it
// gives.
std::optional<std::string_view> name_before_moved_aside(std::string_view name);

}  // namespace quenda::base
