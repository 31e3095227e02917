#include <quenda/base/files_at.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using quenda::base::FileCopy;
using quenda::testing::TempDir;

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every step is whole but the last before the end, which is short, and the end gives 0; the
// target gets the source byte for byte, whether the kernel copies (two regular files) or the
// buffer does (a pipe, which the kernel does not copy into), from where the source stands.
TEST(FileCopy, StepsAreWholeUntilTheEndAndCopyByteForByteByEitherRoute) {
    TempDir dir;
    std::mt19937 random(7);
    std::string content(3 * 65536 + 1234, '\0');
    for (char& c : content) c = static_cast<char>(random());
    std::ofstream(dir / "source", std::ios::binary) << content;
    constexpr std::size_t kSkipped = 100;
    for (const bool into_pipe : {false, true}) {
        SCOPED_TRACE(into_pipe ? "into a pipe" : "into a file");
        const int from = ::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(from, 0);
        ASSERT_EQ(::lseek(from, kSkipped, SEEK_SET), static_cast<off_t>(kSkipped));
        int to = -1;
        int ends[2] = {-1, -1};
        std::string drained;
        std::thread reader;
        if (into_pipe) {
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            to = ends[1];
            reader = std::thread([&drained, in = ends[0]] {
                char chunk[4096];
                for (ssize_t n; (n = ::read(in, chunk, sizeof chunk)) > 0;) drained.append(chunk, static_cast<std::size_t>(n));
            });
        } else {
            to = ::open((dir / "target").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(to, 0);
        }
        FileCopy copy(from, to, 4096);
        std::vector<std::size_t> steps;
        for (;;) {
            auto stepped = copy.step(65536);
            ASSERT_TRUE(stepped) << stepped.error().error.message();
            steps.push_back(*stepped);
            if (*stepped == 0) break;
        }
        ::close(from);
        ::close(to);
        if (into_pipe) {
            reader.join();
            ::close(ends[0]);
        }
        EXPECT_EQ(steps, (std::vector<std::size_t>{65536, 65536, 65536, 1234 - kSkipped, 0}));
        EXPECT_EQ(into_pipe ? drained : bytes_of(dir / "target"), content.substr(kSkipped));
        fs::remove(dir / "target");
    }
}

// A failure says which side failed, with the system's error: the read of a file not open for
// reading, the write to one not open for writing.
TEST(FileCopy, AFailureNamesTheSideThatFailed) {
    TempDir dir;
    std::ofstream(dir / "source") << "some bytes";
    std::ofstream(dir / "other") << "";
    struct Case {
        const char* what;
        int from_flags;
        int to_flags;
        FileCopy::Side side;
    };
    const Case cases[] = {
        {"source open for writing only", O_WRONLY, O_WRONLY, FileCopy::Side::Read},
        {"target open for reading only", O_RDONLY, O_RDONLY, FileCopy::Side::Write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int from = ::open((dir / "source").c_str(), c.from_flags | O_CLOEXEC);
        const int to = ::open((dir / "other").c_str(), c.to_flags | O_CLOEXEC);
        ASSERT_GE(from, 0);
        ASSERT_GE(to, 0);
        FileCopy copy(from, to, 4096);
        auto stepped = copy.step(4096);
        ::close(from);
        ::close(to);
        ASSERT_FALSE(stepped);
        EXPECT_EQ(stepped.error().side, c.side);
        EXPECT_EQ(stepped.error().error.message(), quenda::base::os_error(EBADF).message());
    }
}

}  // namespace
