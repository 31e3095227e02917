/*
 * Finds the user's private runtime folder and builds socket paths inside it. local_socket_path
 * vets the name first, then has user_runtime_dir create or recheck the folder, so a path is
 * returned only once that folder is the user's own.
 */
#include <quenda/platform/runtime_dir.hpp>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <quenda/base/fatal.hpp>

namespace quenda::platform {

base::Result<std::filesystem::path> user_runtime_dir() {
    std::filesystem::path dir;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value falls back to /tmp, where the user id keeps users apart:
    // /tmp/quenda-1000 for id 1000.
    if (xdg != nullptr && xdg[0] == '/') {
        dir = std::filesystem::path(xdg) / "quenda";
    } else {
        dir = std::filesystem::path("/tmp") / ("quenda-" + std::to_string(::getuid()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail("Failed to create runtime folder " + dir.string(), base::last_os_error());
    }
    struct stat st {};
    // An existing name passed mkdir, so its kind and owner are checked here; lstat shows a link as
    // a link, which S_ISDIR then refuses.
    if (::lstat(dir.c_str(), &st) != 0) {
        return base::fail("Failed to inspect runtime folder " + dir.string(), base::last_os_error());
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return base::fail("Runtime folder " + dir.string() + " is not a folder owned by the current user");
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return base::fail("Failed to restrict runtime folder " + dir.string(), base::last_os_error());
    }
    return dir;
}

base::Result<std::filesystem::path> local_socket_path(std::string_view name) {
    // "." and ".." would name the folder itself or its parent, outside the private folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return base::fail("Invalid local socket name: " + std::string(name));
    }
    auto dir = user_runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    auto path = *dir / std::string(name);
    // sun_path must also hold the closing null: with its 108 bytes on Linux, a path of 107 passes
    // and 108 is refused.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return base::fail("Local socket name too long: " + std::string(name));
    }
    return path;
}

}  // namespace quenda::platform
