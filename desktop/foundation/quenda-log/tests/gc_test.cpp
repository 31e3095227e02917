#include <quenda/log/gc.hpp>
#include <quenda/log/session.hpp>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <quenda/log/testing/planted_entries.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "writer.hpp"

namespace {

using namespace quenda::log;
using quenda::testing::LogCapture;
using quenda::testing::TempDir;
using quenda::log::test::Writer;

constexpr const char* kTarget = "quenda_log::logger::gc";

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Finished sessions as the program leaves them: the empty lock and one process file.
void make_sessions(const std::filesystem::path& logs, std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
        std::filesystem::create_directory(logs / id);
        std::ofstream(logs / id / "lock");
        std::ofstream(logs / id / "1-0.log") << "{\"name\":\"main\",\"pid\":1}\n";
    }
}

std::string passed_over(std::size_t count) {
    return "Skipping numbered entries that are not log sessions of this program GC: " + std::to_string(count);
}

TEST(LogGc, MissingLogDirectoryDoesNothing) {
    TempDir root;
    LogCapture capture;
    log_gc(root / "missing", 5);
    EXPECT_TRUE(capture.entries().empty());
}

TEST(LogGc, KeepsTheNewestByNumber) {
    struct Case {
        std::initializer_list<const char*> ids;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {{"1", "2", "3", "4", "5"}, {"1", "2", "3", "4", "5"}},
        {{"10", "20", "30", "40", "50", "60", "70", "80"}, {"40", "50", "60", "70", "80"}},
        // Numbers, not text: 99 is older than 100; a negative id is the oldest.
        {{"99", "100", "101", "102", "103", "-5"}, {"100", "101", "102", "103", "99"}},
        // A huge number is the newest and stays.
        {{"1", "2", "3", "4", "5", "99999999999999"}, {"2", "3", "4", "5", "99999999999999"}},
    };
    for (const auto& c : cases) {
        TempDir logs;
        make_sessions(logs.path(), c.ids);
        log_gc(logs.path(), 5);
        EXPECT_EQ(names_in(logs.path()), c.left);
    }
}

TEST(LogGc, EntriesThatAreNoSessionIds) {
    TempDir logs;
    make_sessions(logs.path(), {"1", "2", "3", "4", "5", "6", "letters"});
    std::ofstream(logs / "0") << "a file with a number for a name";
    LogCapture capture;
    log_gc(logs.path(), 5);
    // The letters and the numeric file are no sessions: skipped and not counted, so of six
    // sessions the oldest goes.
    EXPECT_EQ(names_in(logs.path()), (std::vector<std::string>{"0", "2", "3", "4", "5", "6", "letters"}));
    EXPECT_TRUE(capture.contains(quenda::log::Level::Warn, kTarget, "Skipping invalid session directory GC: letters"));
    EXPECT_TRUE(capture.contains(quenda::log::Level::Warn, kTarget, passed_over(1)));
    EXPECT_TRUE(capture.matching("Failed to acquire lock").empty());
}

// A link at a session's name is neither counted, nor locked (which would make a lock file
// wherever it leads), nor removed.
TEST(LogGc, LinksAtSessionNamesAreLeftAlone) {
    TempDir logs;
    TempDir elsewhere;
    make_sessions(logs.path(), {"1", "2", "3", "4", "5", "6"});
    std::filesystem::create_directory_symlink(elsewhere.path(), logs / "0");
    std::filesystem::create_symlink(elsewhere / "lock", logs / "-1");
    LogCapture capture;
    log_gc(logs.path(), 5);
    EXPECT_EQ(names_in(logs.path()), (std::vector<std::string>{"-1", "0", "2", "3", "4", "5", "6"}));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    EXPECT_TRUE(capture.contains(quenda::log::Level::Warn, kTarget, passed_over(2)));
    EXPECT_TRUE(capture.matching("directory GC: 0").empty() && capture.matching("directory GC: -1").empty());
}

// What the main process moved aside from a session's name is neither counted, nor removed,
// nor reported at every start; a name of that form but for no session id still is.
TEST(LogGc, EntriesMovedAsideFromASessionsNameAreLeftAloneQuietly) {
    TempDir logs;
    TempDir elsewhere;
    make_sessions(logs.path(), {"1", "2", "3", "4", "5", "6"});
    std::filesystem::create_directory_symlink(elsewhere.path(), logs / "0.moved-aside-1");
    make_sessions(logs.path(), {"0.moved-aside-2", "letters.moved-aside-1"});
    LogCapture capture;
    log_gc(logs.path(), 5);
    EXPECT_EQ(names_in(logs.path()), (std::vector<std::string>{"0.moved-aside-1", "0.moved-aside-2", "2", "3", "4",
                                                                "5", "6", "letters.moved-aside-1"}));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    EXPECT_TRUE(capture.matching("0.moved-aside").empty()) << ::testing::PrintToString(capture.entries());
    EXPECT_TRUE(capture.contains(quenda::log::Level::Warn, kTarget,
                                 "Skipping invalid session directory GC: letters.moved-aside-1"));
}

// The log directory may be any folder of the user's: only the program's own sessions are
// counted and removed; whatever else has a number for a name (the user's numbered folders,
// folders holding a lock with the user's text or a file of other content at a process file's
// name, whatever is planted) is neither counted nor touched, however old its number, and is
// told of in one line; the oldest sessions go as ever.
TEST(LogGc, OnlyTheProgramsOwnSessionsAreCountedAndRemoved) {
    namespace fs = std::filesystem;
    using quenda::log::testing::Taken;
    TempDir root;
    const fs::path logs = root / "logs";
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(logs);
    fs::create_directories(elsewhere);
    quenda::log::testing::let_everyone_reach(root.path(), logs);
    std::size_t others = 0;
    std::int64_t number = 1450000000;
    // Every form of a session, older than the sessions below but the oldest: removed as they are.
    std::int64_t session_number = 1600000000;
    for (const auto& c : quenda::log::testing::planted_entries()) {
        const bool own = c.taken == Taken::Removed;
        c.plant(logs / std::to_string(own ? ++session_number : ++number), elsewhere);
        others += own ? 0 : 1;
    }
    // A session whose only process died between making its file and writing its header,
    // which nothing reads or archives: removed as well, when it is old.
    const fs::path died = logs / std::to_string(++session_number);
    quenda::log::testing::make_private_folder(died);
    std::ofstream(died / "lock");
    std::ofstream(died / "12-0.log");
    // The numbered folders of a folder of the user's.
    others += quenda::log::testing::plant_users_numbered_folders(logs);
    // The oldest session is older than every number above but the year's.
    make_sessions(logs, {"1500", "1700000001", "1700000002", "1700000003", "1700000004", "1700000005",
                         "1700000006"});
    const auto before = quenda::log::testing::tree_of(logs);
    const auto beyond = quenda::log::testing::tree_of(elsewhere);
    LogCapture capture;
    log_gc(logs, 5);

    auto expected = before;
    std::erase_if(expected, [](const auto& entry) {
        return entry.first.starts_with("1500") || entry.first.starts_with("16") ||
               entry.first.starts_with("1700000001");
    });
    EXPECT_EQ(quenda::log::testing::tree_of(logs), expected);
    EXPECT_EQ(quenda::log::testing::tree_of(elsewhere), beyond);
    // One line for them all, not one each.
    EXPECT_TRUE(capture.contains(quenda::log::Level::Warn, kTarget, passed_over(others)))
        << ::testing::PrintToString(capture.entries());
    EXPECT_EQ(capture.entries().size(), 1u) << ::testing::PrintToString(capture.entries());
}

TEST(LogGc, NeverRemovesASessionWhoseWriterRuns) {
    TempDir logs;
    make_sessions(logs.path(), {"1", "2", "3", "4", "5", "6", "7", "8"});
    Writer writer("slave", "svc", logs.path(), {{kLogSessionEnv, "1"}});
    LogCapture capture;
    log_gc(logs.path(), 5);
    EXPECT_EQ(names_in(logs.path()), (std::vector<std::string>{"1", "4", "5", "6", "7", "8"}));
    EXPECT_TRUE(capture.contains(quenda::log::Level::Error, kTarget,
                                 "Failed to acquire lock for log session directory GC: operation would block"));
    // Once the writer has exited, the next pass removes it.
    EXPECT_EQ(writer.finish(), 0);
    log_gc(logs.path(), 5);
    EXPECT_EQ(names_in(logs.path()), (std::vector<std::string>{"4", "5", "6", "7", "8"}));
}

}  // namespace
