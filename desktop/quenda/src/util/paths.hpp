#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/base/way.hpp>

#include <sys/stat.h>

// The program's data folders. XDG folders stand in for the user's known folders: local
// application data is $XDG_DATA_HOME (else ~/.local/share), the cache is $XDG_CACHE_HOME
// (else ~/.cache), documents is the XDG documents folder (else the home folder).
// Every call computes its path afresh and creates a missing folder on the spot. The data
// folder ($XDG_DATA_HOME/quenda) and its "ipc", "temp", "logs" and "modules" folders are the
// user's alone: mode 0700 whatever the umask, also when an earlier run made them wider.
//
// The data folder is taken by its real path, resolved the first time it is asked for (a link
// swapped later leads nowhere; once that folder is gone or fails the test, resolved anew), and
// only when that real folder is a folder of the user's own that no one else may write to (the
// user's private group, named like the user and with no other member, counts as the user: such
// a folder is narrowed to 0700 with an error line). Every folder on the way from "/", through
// links and ".." too, must be root's or the user's and writable by no one else, unless it has
// the sticky bit; every link on the way must be root's or the user's. Who may write is read from
// the mode and from the access ACL (a named user or group whose write its mask lets through).
// Below a folder no one else may search (the same reading), no one else can change anything:
// there a folder others may write to by its mode (a FAT or NTFS drive's 0777 folders below
// /media/<user>) is taken, as the data folder or on its way.
// Otherwise every call fails and says why and what to change, and a missing data folder is not
// made. Later uses go by the real path again: no one else can change its way once it passes.
// Each of its four folders that is a link is taken by its real folder, as it is (not narrowed),
// when that passes the same test; one that is any other link, no folder or someone else's is
// moved aside ("<name>.moved-aside-<n>") and made anew, with an error line.
namespace quenda::util::paths {

using base::Result;
using std::filesystem::path;

inline constexpr std::string_view kLogTarget = "quenda::util::paths";

// The walk of a path as another user could change it: way.hpp of the base library.
using base::Way;
using base::follow_way;

Result<path> runtime_directory();
Result<path> ipc_directory();
Result<path> temp_directory();
Result<path> log_directory();
// log_directory as a process's start asks for it, before its logger is up: the error lines of
// folders moved aside on the way are handed back, for the caller to log once it can.
Result<path> log_directory_before_logging(std::vector<std::string>& error_lines);
Result<path> modules_directory();
Result<path> cache_directory();
// The user's videos folder: XDG_VIDEOS_DIR of the user-dirs file, else "$HOME/Videos";
// neither created nor checked. Without a home folder: "Failed to obtain the default video
// directory for the current user."
Result<path> videos_directory();
Result<path> activity_database_path();
Result<path> settings_database_path();
Result<path> account_database_path();
// The user's desktop entries and shared-MIME packages: "applications" and "mime/packages"
// in $XDG_DATA_HOME (else ~/.local/share).
Result<path> desktop_applications_directory();
Result<path> mime_packages_directory();
Result<path> diagnostics_archive_path();
Result<path> diagnostics_archive_path_at(std::chrono::system_clock::time_point now);
// The "resources" folder beside the executable, whether or not it exists.
Result<path> resources_directory();
Result<path> resource_path(std::string_view name);
// As resource_path, in the given resources folder.
Result<path> resource_path_in(const path& resources, std::string_view name);
Result<path> assets_directory();
Result<path> default_projects_directory();
// Where the default projects folder lies ("Quenda Projects" in the home folder), without a look
// at the disk.
Result<path> default_projects_directory_path();

}  // namespace quenda::util::paths
