/*
 * Runs FileOutput on real temporary directories and reads the files back to check names, header,
 * record lines, encoding and behaviour across threads. File names contain the pid and a counter,
 * so expected names are built from the running process, and a fresh directory per test starts the
 * counter at 0 again. Whether an output still holds its session is probed with try_lock_session,
 * which succeeds only when no writer has the lock.
 */
#include <quenda/log/file_output.hpp>
#include <quenda/log/lines.hpp>
#include <quenda/log/session.hpp>
#include <quenda/log/session_lock.hpp>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <quenda/testing/temp_dir.hpp>

namespace {

using namespace quenda::log;
using quenda::testing::TempDir;

// Splits the file at newlines and drops them. A file that cannot be opened gives an empty list,
// which the callers' size checks then catch.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

Record record(Level level, std::string_view message) { return Record{level, "quenda::t", message, {}}; }

std::string pid_text() { return std::to_string(::getpid()); }

TEST(FileOutput, MissingSessionDirectoryFailsWithoutLeavingALock) {
    TempDir logs;
    auto output = FileOutput::create(logs / "123", "main", LevelFilter::Info);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), "Log directory does not exist");
    // Covers the session directory as well as the lock: create must not make the missing "123"
    // itself.
    EXPECT_TRUE(std::filesystem::is_empty(logs.path()));
}

// A session folder that is a link, or a lock that is one: no output, and nothing written
// where the link leads.
TEST(FileOutput, NothingIsWrittenThroughALink) {
    TempDir logs;
    TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), logs / "1");
    std::filesystem::create_directory(logs / "2");
    // The target does not exist yet, so opening the lock through this link with creation allowed
    // would make a file in the other directory.
    std::filesystem::create_symlink(elsewhere / "lock", logs / "2" / "lock");
    auto linked = FileOutput::create(logs / "1", "main", LevelFilter::Info);
    ASSERT_FALSE(linked);
    // The link leads to a real directory, yet it is refused, because the link itself is not one.
    EXPECT_EQ(linked.error().message(), "Not a directory (os error 20)");
    EXPECT_FALSE(FileOutput::create(logs / "2", "main", LevelFilter::Info));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    // Only the link is there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs / "2"), std::filesystem::directory_iterator()), 1);
}

TEST(FileOutput, HeaderThenOneLinePerRecordWithinItsLevel) {
    TempDir session;
    auto output = FileOutput::create(session.path(), "player", LevelFilter::Info);
    ASSERT_TRUE(output) << output.error().message();
    const auto path = session / (pid_text() + "-0.log");
    EXPECT_EQ((*output)->file_path(), path);
    // The header is in the file as soon as create returns, before any record is logged.
    EXPECT_EQ(lines_of(path), std::vector<std::string>{"{\"name\":\"player\",\"pid\":" + pid_text() + "}"});

    const auto before = unix_millis(std::chrono::system_clock::now());
    (*output)->log(record(Level::Debug, "above the level"));
    (*output)->log(record(Level::Warn, "two\nlines \"quoted\""));
    (*output)->log(record(Level::Error, ""));
    const auto after = unix_millis(std::chrono::system_clock::now());

    // Read while the output is still open, so each record must have reached the file by the time
    // log returned. Three lines are the header and two records; the Debug one is above the level.
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 3u);
    // Starts after the header. Dropping 8 characters removes {"time": and the number parser stops
    // at the comma that follows the digits.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // {"time":T,...}: the time lies between the clock readings around the call.
        const auto time = std::stoll(lines[i].substr(8));
        EXPECT_GE(time, before);
        EXPECT_LE(time, after);
    }
    // Warn is stored as 2 and Error as 1. The newline in the message is escaped, which keeps the
    // record on one line.
    EXPECT_NE(lines[1].find(",\"level\":2,\"args\":\"two\\nlines \\\"quoted\\\"\"}"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(",\"level\":1,\"args\":\"\"}"), std::string::npos) << lines[2];
    // Only the writer's shared lock is held.
    EXPECT_FALSE(try_lock_session(session.path()));
    // Destroys the FileOutput, not just the result around it, and that releases the shared lock.
    output->reset();
    EXPECT_TRUE(try_lock_session(session.path()));
}

TEST(FileOutput, TextThatIsNotUtf8StillMakesLinesThatReadBack) {
    TempDir session;
    // A name or message may carry bytes of another encoding (a file name, a device name).
    auto output = FileOutput::create(session.path(), "pl\xe4yer", LevelFilter::Info);
    ASSERT_TRUE(output) << output.error().message();
    (*output)->log(record(Level::Info, "caf\xe9 \xff\xfe ok \xc3\xa9"));
    (*output)->log(record(Level::Info, "after"));

    const auto lines = lines_of((*output)->file_path());
    ASSERT_EQ(lines.size(), 3u);
    auto header = read_log_header(lines[0]);
    ASSERT_TRUE(header) << header.error().message();
    // The stray byte becomes one replacement character and the letters around it survive.
    EXPECT_EQ(header->name, "pl\uFFFDyer");
    auto first = read_log_record(lines[1]);
    ASSERT_TRUE(first) << first.error().message();
    // Each invalid byte is replaced separately, so \xff\xfe gives two replacement characters,
    // while the valid pair \xc3\xa9 stays as it was.
    EXPECT_EQ(first->args, "caf\uFFFD \uFFFD\uFFFD ok \u00e9");
    auto second = read_log_record(lines[2]);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->args, "after");
}

// Logs from its destructor, which runs when its thread ends.
struct LogsAtThreadExit {
    // Stays null until the thread sets it, and the destructor then logs nothing.
    FileOutput* output = nullptr;
    ~LogsAtThreadExit() {
        if (output) output->log(record(Level::Info, "the last words of a thread that is ending"));
    }
};

TEST(FileOutput, ARecordLoggedWhileItsThreadEndsIsWritten) {
    TempDir session;
    auto output = FileOutput::create(session.path(), "a", LevelFilter::Info);
    ASSERT_TRUE(output);
    std::thread([&] {
        // Made before the thread's first record, so it is destroyed after anything the
        // output keeps per thread.
        thread_local LogsAtThreadExit last_words;
        last_words.output = output->get();
        (*output)->log(record(Level::Info, "a first record, long enough to live on the heap"));
    }).join();
    // join returns only after the thread's thread_local objects are destroyed, so the record from
    // the destructor is already in the file.
    const auto lines = lines_of((*output)->file_path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("\"args\":\"the last words of a thread that is ending\""), std::string::npos) << lines[2];
}

TEST(FileOutput, ASecondOutputOfOneProcessTakesTheNextCounter) {
    TempDir session;
    auto first = FileOutput::create(session.path(), "a", LevelFilter::Info);
    auto second = FileOutput::create(session.path(), "a", LevelFilter::Info);
    // Both outputs are alive at once in one session, so the lock they take must be one that
    // writers can share.
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->file_path().filename(), pid_text() + "-0.log");
    EXPECT_EQ((*second)->file_path().filename(), pid_text() + "-1.log");
}

TEST(FileOutput, AllHundredNamesTaken) {
    TempDir session;
    // Creates an empty file under each name from counter 0 to 99, leaving create no free one.
    for (unsigned n = 0; n < 100; ++n) std::ofstream(session / process_file_name(static_cast<std::uint32_t>(::getpid()), n));
    auto output = FileOutput::create(session.path(), "a", LevelFilter::Info);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), "Failed to find a unique log file name");
    EXPECT_TRUE(try_lock_session(session.path()));  // the lock went with the failure
}

TEST(FileOutput, LinesOfConcurrentThreadsNeverInterleave) {
    TempDir session;
    auto output = FileOutput::create(session.path(), "a", LevelFilter::Trace);
    ASSERT_TRUE(output);
    constexpr int kThreads = 4;
    constexpr int kRecords = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i)
                (*output)->log(record(Level::Info, fmt::format("thread {} record {} {}", t, i, std::string(300, 'x'))));
        });
    }
    for (auto& t : threads) t.join();
    const auto lines = lines_of((*output)->file_path());
    // The header plus 4 times 500 records makes 2001 lines.
    ASSERT_EQ(lines.size(), 1u + kThreads * kRecords);
    // Holds, for each thread, the record number expected next.
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        int t = -1, n = -1;
        const auto args = lines[i].find("\"args\":\"thread ");
        ASSERT_NE(args, std::string::npos) << lines[i];
        // Parsing starts at the offset found above, so the time and level in front of it do not
        // matter.
        ASSERT_EQ(std::sscanf(lines[i].c_str() + args, "\"args\":\"thread %d record %d", &t, &n), 2);
        // A line that was cut short, or that another ran into, would not end in the full run of
        // 300 characters and the closing quote and brace.
        ASSERT_TRUE(lines[i].ends_with(std::string(300, 'x') + "\"}")) << lines[i];
        // Lines of different threads may alternate freely, but within one thread the numbers must
        // run 0, 1, 2 and so on.
        EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++);  // each thread's records in its own order
    }
}

}  // namespace
