#pragma once

#include <filesystem>

namespace quenda::testing {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    // Lets every user enter the folder (0755; it is made the owner's alone): what lies in it
    // is then within other users' reach, as a home below /home is.
    void let_everyone_in() const;

private:
    std::filesystem::path path_;
};

}  // namespace quenda::testing
