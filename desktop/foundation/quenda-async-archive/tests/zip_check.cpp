/*
 * Runs two external zip readers as child processes and turns their output into values that tests
 * can assert on. The Python script prints one tab-separated line per entry, with names and raw
 * bytes in hex, which the two local helpers decode. expect_readable combines both readers and
 * records test failures, while the functions below it handle plain entry names and file bytes.
 */
#include "zip_check.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>

namespace quenda::async_archive::testing {

namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    // Two digits make one byte, so "504b" becomes "PK"; an unpaired last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto pos = line.find(sep, start);
        // Empty fields are kept, so "a\t\tb" gives three. At the last field pos is npos, and
        // substr clamps the huge length to the end of the line.
        out.push_back(line.substr(start, pos - start));
        if (pos == std::string::npos) return out;
        start = pos + 1;
    }
}

}  // namespace

UnzipTest unzip_test(const std::filesystem::path& archive) {
    auto r = quenda::testing::run_child({QUENDA_UNZIP, "-t", archive.string()});
    return {r.status, r.out + r.err};
}

PyCheck python_check(const std::filesystem::path& archive) {
    const std::string script = std::string(ASYNC_ARCHIVE_TEST_DIR) + "/zip_check.py";
    auto r = quenda::testing::run_child({QUENDA_PYTHON, script, archive.string()});
    PyCheck check;
    check.status = r.status;
    check.error = r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "testzip ok") {
            check.testzip_ok = true;
            continue;
        }
        // Any other testzip line leaves testzip_ok false, which expect_readable then reports.
        if (line.starts_with("testzip")) continue;
        auto f = split(line, '\t');
        if (f.size() != 9) throw std::runtime_error("unexpected checker line: " + line);
        PyEntry e;
        e.name = from_hex(f[0]);
        e.flag_bits = static_cast<unsigned>(std::stoul(f[1]));
        e.compress_type = static_cast<unsigned>(std::stoul(f[2]));
        e.file_size = std::stoull(f[3]);
        e.compress_size = std::stoull(f[4]);
        e.header_offset = std::stoull(f[5]);
        e.date_time = f[6];
        e.extra = from_hex(f[7]);
        // Content sent as "-" and content that is really empty both end up as an empty string.
        e.content = f[8] == "-" ? std::string() : from_hex(f[8]);
        check.entries.push_back(std::move(e));
    }
    return check;
}

// EXPECT checks don't stop the test, so Python still runs after unzip fails.
PyCheck expect_readable(const std::filesystem::path& archive) {
    auto unzip = unzip_test(archive);
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_THAT(unzip.output, ::testing::HasSubstr("No errors detected")) << unzip.output;
    auto py = python_check(archive);
    EXPECT_EQ(py.status, 0) << py.error;
    EXPECT_TRUE(py.testzip_ok);
    return py;
}

std::vector<std::string> names(const PyCheck& check) {
    std::vector<std::string> out;
    for (const auto& e : check.entries) out.push_back(e.name);
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    // A file that can't be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // returning.
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace quenda::async_archive::testing
