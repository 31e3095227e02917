#include <quenda/pipelink/local_socket.hpp>

#include <sys/stat.h>

#include <string>

#include <quenda/platform/runtime_dir.hpp>

namespace quenda::pipelink {
namespace {

base::Error nul_at(std::size_t index) {
    return base::Error("invalid named pipe path: invalid nul value found at position " + std::to_string(index));
}

}  // namespace

base::Result<LocalSocketName> LocalSocketName::namespaced(std::string_view name) {
    if (const auto nul = name.find('\0'); nul != std::string_view::npos) {
        // The position counts the bytes of the whole socket path, folder included.
        auto dir = platform::user_runtime_dir();
        if (!dir) return std::unexpected(std::move(dir.error()));
        return std::unexpected(nul_at(dir->native().size() + 1 + nul));
    }
    auto path = platform::local_socket_path(name);
    if (!path) return std::unexpected(std::move(path.error()));
    return LocalSocketName(std::move(*path));
}

base::Result<LocalSocketName> LocalSocketName::from_path(const std::filesystem::path& path) {
    std::string text = path.native();
    // A NUL that ends the path is its terminator; any other is refused.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    if (const auto nul = text.find('\0'); nul != std::string::npos) return std::unexpected(nul_at(nul));
    struct stat st {};
    if (text.empty() || ::stat(text.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return base::fail("not a named pipe path");
    }
    return LocalSocketName(std::filesystem::path(std::move(text)));
}

}  // namespace quenda::pipelink
