#pragma once

#include <filesystem>
#include <string_view>

#include <quenda/base/error.hpp>

// Shows a place on disk in the user's file manager. Both calls block until the launched
// program exits. Programs are started with an argument list, never through a shell.
namespace quenda::util::shell {

inline constexpr std::string_view kLogTarget = "quenda::util::shell";

// Opens the folder holding the entry with the entry selected (the file manager's D-Bus
// ShowItems call through gdbus).
base::Status open_file_in_folder(const std::filesystem::path& path);

// Opens a folder with xdg-open, handed the real path the folder was followed to (every link
// resolved, no ".."). A path that is no folder once links are followed (a file, a missing
// path), or whose way another user could change (so swap the folder for a file before
// xdg-open looks), starts nothing: an error line names it and the call fails with
// "Failed to open folder". Below a folder no one else may search, nothing is another user's
// to change: a drive's 0777 folders below /media/<user> open.
base::Status open_folder(const std::filesystem::path& path);

}  // namespace quenda::util::shell
