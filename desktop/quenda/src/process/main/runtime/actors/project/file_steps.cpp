#include "process/main/runtime/actors/project/file_steps.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code move_entry(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::error_code copy_entry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec;
}

std::error_code remove_entry(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return ec;
    const int removed = fs::is_directory(status) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (removed != 0) return last_error();
    return {};
}

}  // namespace

SharedFileSteps system_file_steps() {
    static const SharedFileSteps steps = std::make_shared<const FileSteps>(FileSteps{move_entry, copy_entry, remove_entry});
    return steps;
}

std::expected<std::vector<fs::path>, std::error_code> removal_order(const fs::path& root) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root, ec);
    if (ec) return std::unexpected(ec);
    // Parents come before their children in the walk: the reverse order is children first.
    std::vector<fs::path> entries{root};
    if (fs::is_directory(status)) {
        fs::recursive_directory_iterator walk(root, fs::directory_options::none, ec);
        for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) entries.push_back(walk->path());
        if (ec) return std::unexpected(ec);
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

}  // namespace quenda::process::main::runtime::actors::project
