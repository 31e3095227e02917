#pragma once

// Checks of written archives with outside readers: Info-ZIP's `unzip -t` and Python's
// zipfile. Shared by the tests of every component that writes zip files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quenda::async_archive::testing {

struct UnzipTest {
    int status = -1;
    std::string output;
};
UnzipTest unzip_test(const std::filesystem::path& archive);

struct PyEntry {
    std::string name;
    unsigned flag_bits = 0;
    unsigned compress_type = 0;
    std::uint64_t file_size = 0;
    std::uint64_t compress_size = 0;
    std::uint64_t header_offset = 0;
    std::string date_time;
    std::string extra;    // raw bytes
    std::string content;  // raw bytes; empty for entries over 4096 bytes
};

struct PyCheck {
    int status = -1;      // 0 when Python read the archive without an exception
    std::string error;    // Python's standard error
    std::vector<PyEntry> entries;
    bool testzip_ok = false;
};
PyCheck python_check(const std::filesystem::path& archive);

// Both outside readers accept the archive and every entry's CRC (test failures otherwise);
// what Python found.
PyCheck expect_readable(const std::filesystem::path& archive);

// The entry names, in archive order.
std::vector<std::string> names(const PyCheck& check);

std::string read_file(const std::filesystem::path& path);
// Writes the file, creating its folders first.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace quenda::async_archive::testing
