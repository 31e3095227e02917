#pragma once

// A file's permission bits, and the process's umask held for a test.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace quenda::file_security_testing {

// The entry's own bits (a link's, not its target's).
inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The process's umask while it lives; children started meanwhile inherit it.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

}  // namespace quenda::file_security_testing
