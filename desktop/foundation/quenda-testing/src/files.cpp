/*
 * Small file helpers for tests: writing a file whole, listing a folder and counting this process's
 * open descriptors on a file.
 */
#include <quenda/testing/files.hpp>

#include <algorithm>
#include <fstream>

namespace quenda::testing {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t descriptors_on(const std::filesystem::path& file) {
    std::size_t open = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        // The link text is compared as it is, so file must be the absolute path with symlinks
        // resolved.
        if (std::filesystem::read_symlink(entry.path(), link_ec) == file) ++open;
    }
    return open;
}

}  // namespace quenda::testing
