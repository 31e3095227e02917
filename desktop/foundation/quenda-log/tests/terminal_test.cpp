/*
 * Checks the exact bytes of terminal log lines, the colour choices behind them and how levels are
 * split between two streams. The layout and output tests give a TerminalStream the descriptor of a
 * file in a temporary folder, write through it and read the file back, so a changed space, pad or
 * escape sequence fails them. The environment test changes TERM and NO_COLOR around its calls, and
 * the failed-write test uses a pipe that has no reader.
 */
#include <quenda/log/terminal.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using namespace quenda::log;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

// A stream into a file of a temporary folder.
struct FileStream {
    explicit FileStream(const std::filesystem::path& path, bool colors)
        : path(path), fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
          stream(std::make_unique<TerminalStream>(fd, colors)) {}
    ~FileStream() { ::close(fd); }
    // Opens the file a second time by its path, so it sees what has reached the file and leaves
    // the offset of fd alone.
    std::string text() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path path;
    // Must stay declared before stream: members are initialised in this order, and stream is built
    // from fd.
    int fd;
    std::unique_ptr<TerminalStream> stream;
};

TEST(TerminalLine, PlainLayout) {
    TempDir dir;
    FileStream out(dir / "out", false);
    ASSERT_TRUE(write_terminal_line(*out.stream, "12:34:56", Level::Warn, "main", 4242, "hello\nworld"));
    ASSERT_TRUE(write_terminal_line(*out.stream, "unknown", Level::Error, "", 7, "x"));
    // WARN is padded to the five characters of ERROR, and a line break inside the message passes
    // through without a new prefix.
    EXPECT_EQ(out.text(), "12:34:56 [WARN ] [main:4242] hello\nworld\nunknown [ERROR] [:7] x\n");
}

TEST(TerminalLine, ColouredLabels) {
    TempDir dir;
    FileStream out(dir / "out", true);
    ASSERT_TRUE(write_terminal_line(*out.stream, "00:00:00", Level::Info, "log", 11, "m"));
    // The label and the process part each sit between resets with their leading space inside the
    // colour; the time and message stay plain. Process id 11 gives green (32).
    EXPECT_EQ(out.text(), "00:00:00\x1b[0m\x1b[34m [INFO ]\x1b[0m\x1b[0m\x1b[32m [log:11]\x1b[0m m\n");
}

TEST(TerminalLine, Colours) {
    EXPECT_EQ(level_color(Level::Error), Color::Red);
    EXPECT_EQ(level_color(Level::Warn), Color::Yellow);
    EXPECT_EQ(level_color(Level::Info), Color::Blue);
    EXPECT_EQ(level_color(Level::Debug), Color::Cyan);
    EXPECT_EQ(level_color(Level::Trace), Color::White);
    // Five ids in a row give five different colours, none of them the red or yellow of errors and
    // warnings.
    EXPECT_EQ(process_color(10), Color::Blue);
    EXPECT_EQ(process_color(11), Color::Green);
    EXPECT_EQ(process_color(12), Color::Cyan);
    EXPECT_EQ(process_color(13), Color::Magenta);
    EXPECT_EQ(process_color(14), Color::White);
}

TEST(TerminalLine, AutomaticColourFollowsTheEnvironment) {
    {
        ScopedEnv term("TERM", "xterm");
        ScopedEnv no_color("NO_COLOR", nullptr);
        EXPECT_TRUE(environment_allows_color());
        ScopedEnv empty("NO_COLOR", "");
        EXPECT_TRUE(environment_allows_color());
        ScopedEnv set("NO_COLOR", "1");
        EXPECT_FALSE(environment_allows_color());
    }
    // With NO_COLOR out of the way, TERM alone decides the two results below.
    ScopedEnv no_color("NO_COLOR", nullptr);
    ScopedEnv dumb("TERM", "dumb");
    EXPECT_FALSE(environment_allows_color());
    ScopedEnv unset("TERM", nullptr);
    EXPECT_FALSE(environment_allows_color());
}

TEST(TerminalLine, AFailedWriteIsReportedAndDropsTheLine) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    // A write to a pipe without a reader raises SIGPIPE, which would end the test process by
    // default. Ignored, it leaves the write to fail with an error.
    signal(SIGPIPE, SIG_IGN);
    TerminalStream stream(fds[1], false);
    EXPECT_FALSE(write_terminal_line(stream, "t", Level::Info, "n", 1, "m"));
    ::close(fds[1]);
}

TEST(TerminalOutput, ErrorsGoToStandardErrorTheRestToStandardOutput) {
    TempDir dir;
    auto out = std::make_unique<FileStream>(dir / "out", false);
    auto err = std::make_unique<FileStream>(dir / "err", false);
    // Only the streams move; out and err still own the descriptors and must outlive output.
    TerminalOutput output(LevelFilter::Debug, "svc", std::move(out->stream), std::move(err->stream));
    EXPECT_TRUE(output.enabled(Level::Debug));
    EXPECT_FALSE(output.enabled(Level::Trace));
    const auto pid = std::to_string(::getpid());
    for (auto level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
        output.log(Record{level, "t", level_name(level), {}});

    // The clock differs from run to run, so it is cut and the rest compared exactly. A line under
    // eight characters would make substr throw.
    auto strip_times = [](std::string text) {
        std::string out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) out += line.substr(8) + "\n";  // "HH:MM:SS" comes first
        return out;
    };
    EXPECT_EQ(strip_times(err->text()), " [ERROR] [svc:" + pid + "] ERROR\n");
    EXPECT_EQ(strip_times(out->text()),
              " [WARN ] [svc:" + pid + "] WARN\n [INFO ] [svc:" + pid + "] INFO\n [DEBUG] [svc:" + pid + "] DEBUG\n");
}

}  // namespace
