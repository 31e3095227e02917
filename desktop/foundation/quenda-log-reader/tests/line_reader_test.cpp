#include <quenda/log_reader/line_reader.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/log/session_lock.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

namespace rt = quenda::rt;
using quenda::log_reader::kMaxLogLineLength;
using quenda::log_reader::LineReader;

// What reading a file's lines to their end (or to the reader's failure) came to.
struct LinesRead {
    std::vector<std::size_t> lengths;  // of each line taken
    std::string failure;
    std::size_t reads = 0;
    std::uint64_t examined = 0;  // bytes looked at for a line end
    off_t read_to = 0;           // how far into the file the reads went
};

rt::Task<LinesRead> read_lines(std::shared_ptr<quenda::log::FileHandle> file) {
    LineReader reader(file);
    LinesRead out;
    for (;;) {
        auto line = reader.take_line();
        if (!line) {
            out.failure = line.error().message();
            break;
        }
        if (*line) {
            out.lengths.push_back((*line)->size());
            continue;
        }
        auto reading = quenda::log_reader::read_more(reader);
        auto more = co_await std::move(reading);
        ++out.reads;
        if (!more) {
            out.failure = more.error().message();
            break;
        }
        if (!*more) break;
    }
    out.examined = reader.bytes_examined();
    out.read_to = ::lseek(file->fd(), 0, SEEK_CUR);
    co_return out;
}

// Reading a long line costs what its bytes do: a read asks for as much again as the line
// holds, so 16 MiB come in a dozen reads rather than two thousand of 8 KiB, and each byte is
// looked at once for a line end, not again at every read. The limit is held whether the line
// has no end at all or its end comes in the read that passes the limit.
TEST(LineReader, ALongLineTakesFewReadsAndEachByteIsLookedAtOnce) {
    struct Case {
        std::string name;
        std::string text;
        std::uintmax_t hole = 0;  // bytes of zeros after the text, never written
        std::vector<std::size_t> lengths;
        bool refused;
        std::uintmax_t end_of_long_line;  // the offset of its LF; 0 when it has none
    };
    const std::string first(8191, 'p');  // with its LF, just the first read
    const Case cases[] = {
        {"a line of the limit", "first\n" + std::string(kMaxLogLineLength, 'x') + "\nafter\n", 0,
         {5, kMaxLogLineLength, 5}, false, 6 + kMaxLogLineLength},
        {"a line without an end, past the limit", "first\n" + std::string(1000, 'x'), 200'000'000, {5}, true, 0},
        // From where the first read ends the reads double to the limit exactly, and the next
        // read, of the smallest size, brings the line's end along with the bytes past the limit.
        {"a line a few KiB over the limit whose end comes in one read",
         first + "\n" + std::string(kMaxLogLineLength + 3000, 'x') + "\nnever\n", 0, {first.size()}, true,
         first.size() + 1 + kMaxLogLineLength + 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda::testing::TempDir dir;
        const auto path = dir / "1-0.log";
        std::ofstream(path, std::ios::binary) << c.text;
        if (c.hole > 0) std::filesystem::resize_file(path, c.text.size() + c.hole);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto file = std::make_shared<quenda::log::FileHandle>(fd);

        auto runtime = std::move(*rt::Runtime::build(rt::RuntimeOptions{}));
        const LinesRead read = runtime.block_on(read_lines(file));
        EXPECT_EQ(read.lengths, c.lengths);
        EXPECT_EQ(read.failure, c.refused ? "Log line longer than 16 MiB" : "");
        // Doubling from 8 KiB to 16 MiB is 12 reads; the lines around the long one add a few.
        EXPECT_LE(read.reads, 16u);
        EXPECT_LE(read.examined, static_cast<std::uint64_t>(read.read_to));
        if (c.end_of_long_line > 0) {
            EXPECT_GT(read.read_to, static_cast<off_t>(c.end_of_long_line)) << "the long line's end was never read";
        } else {
            // Given up at the limit, not read on through the zeros.
            EXPECT_LT(read.read_to, static_cast<off_t>(kMaxLogLineLength + 1024 * 1024));
        }
    }
}

}  // namespace
