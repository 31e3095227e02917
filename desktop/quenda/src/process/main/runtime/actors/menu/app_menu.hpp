#pragma once

// The application menu as the state makes it: File, Edit, View and Help. What it holds depends
// only on the screen shown (a project or not), whether that project is loaded, its active tool
// and whether its transcript panel is open; undo and redo counts are not read, so Undo and
// Redo are always enabled. Every item's id is distinct, so one id names one command.

#include <quenda/base/error.hpp>
#include <quenda/store/model/types.hpp>

#include <vector>

namespace quenda::process::main::runtime::actors::menu {

// The four submenus, or the error of a command that could not be assembled.
[[nodiscard]] base::Result<std::vector<store::MenuItem>> build_app_menu(const store::Store& store);

}  // namespace quenda::process::main::runtime::actors::menu
