#pragma once

// A fresh folder under the system's temporary folder for a benchmark's generated input and
// output, removed with everything in it when the object goes.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quenda::bench {

class ScratchDir {
public:
    // The folder's name is `prefix` followed by six random characters.
    explicit ScratchDir(std::string_view prefix = "quenda-bench-")
        : ScratchDir(std::filesystem::temp_directory_path(), prefix) {}
    // The same under `parent` (for example a memory-backed folder).
    ScratchDir(const std::filesystem::path& parent, std::string_view prefix) {
        std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

}  // namespace quenda::bench
