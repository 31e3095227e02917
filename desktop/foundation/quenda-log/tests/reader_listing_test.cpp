#include <quenda/log/reader.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <quenda/log/testing/planted_entries.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using namespace quenda::log;
using quenda::log::Level;
using quenda::testing::LogCapture;
using quenda::testing::TempDir;

constexpr const char* kListingTarget = "quenda_log::reader::session";

std::vector<std::string> ids(const std::vector<LogSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.id);
    return out;
}

TEST(ListLogSessions, MissingDirectoryIsEmpty) {
    TempDir root;
    auto sessions = list_log_sessions(root / "missing");
    ASSERT_TRUE(sessions);
    EXPECT_TRUE(sessions->empty());
}

TEST(ListLogSessions, OrderByTimeAndSkippedNames) {
    TempDir logs;
    for (const char* name : {"200", "99", "100", "-5", "+7", "0100", "abc", "12 ", "99999999999999999999",
                             "9000000000000000000"})
        std::filesystem::create_directory(logs / name);
    std::ofstream(logs / "notes.txt") << "x";
    // A file and links at session names are no sessions, whatever the links lead to.
    std::ofstream(logs / "300") << "a file with a numeric name";
    TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), logs / "400");
    std::filesystem::create_symlink(elsewhere / "none", logs / "500");
    LogCapture capture;
    auto sessions = list_log_sessions(logs.path());
    ASSERT_TRUE(sessions) << sessions.error().message();
    // "0100" and "100" share a time; their relative order is the directory's.
    auto listed = ids(*sessions);
    ASSERT_EQ(listed.size(), 6u) << ::testing::PrintToString(listed);
    EXPECT_EQ(listed[0], "-5");
    EXPECT_EQ(listed[1], "+7");
    EXPECT_EQ(listed[2], "99");
    EXPECT_EQ((std::set<std::string>{listed[3], listed[4]}), (std::set<std::string>{"100", "0100"}));
    EXPECT_EQ(listed[5], "200");

    for (const auto& s : *sessions) EXPECT_EQ(s.path, logs / s.id);
    EXPECT_EQ((*sessions)[0].timestamp, -5);
    EXPECT_EQ(format_session_timestamp((*sessions)[0]), "1969-12-31 23:59:55 UTC");

    EXPECT_TRUE(capture.contains(Level::Warn, kListingTarget, "Failed to parse timestamp from session id: abc, invalid digit found in string"));
    EXPECT_TRUE(capture.contains(Level::Warn, kListingTarget, "Failed to parse timestamp from session id: 12 , invalid digit found in string"));
    EXPECT_TRUE(capture.contains(Level::Warn, kListingTarget,
                                 "Failed to parse timestamp from session id: notes.txt, invalid digit found in string"));
    EXPECT_TRUE(capture.contains(Level::Warn, kListingTarget,
                                 "Failed to parse timestamp from session id: 99999999999999999999, number too large to fit in target type"));
    // A number, but no calendar date: the short warning.
    EXPECT_TRUE(capture.contains(Level::Warn, kListingTarget, "Failed to parse timestamp from session id: 9000000000000000000"));
}

// What the main process moved aside from a session's name, a link, a folder or a file, is
// passed over without a word; a name of that form but for no session id still warns.
TEST(ListLogSessions, EntriesMovedAsideFromASessionsNameArePassedOverQuietly) {
    TempDir logs;
    TempDir elsewhere;
    std::filesystem::create_directory(logs / "100");
    std::filesystem::create_directory_symlink(elsewhere.path(), logs / "100.moved-aside-1");
    std::filesystem::create_directory(logs / "100.moved-aside-2");
    std::ofstream(logs / "100.moved-aside-3") << "x";
    std::filesystem::create_directory(logs / "abc.moved-aside-1");
    std::filesystem::create_directory(logs / "100.moved-aside-x");
    LogCapture capture;
    auto sessions = list_log_sessions(logs.path());
    ASSERT_TRUE(sessions) << sessions.error().message();
    EXPECT_EQ(ids(*sessions), std::vector<std::string>{"100"});
    EXPECT_TRUE(capture.matching("100.moved-aside-1").empty()) << ::testing::PrintToString(capture.entries());
    EXPECT_TRUE(capture.matching("100.moved-aside-2").empty());
    EXPECT_TRUE(capture.matching("100.moved-aside-3").empty());
    EXPECT_TRUE(capture.contains(Level::Warn, kListingTarget,
                                 "Failed to parse timestamp from session id: abc.moved-aside-1, invalid digit found in string"));
    EXPECT_TRUE(capture.contains(Level::Warn, kListingTarget,
                                 "Failed to parse timestamp from session id: 100.moved-aside-x, invalid digit found in string"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// Of what may stand at a session's name, only a folder of the user's alone is listed, whatever
// else it holds beside its process files, and nothing is changed by listing: the others stay
// as they are, unread and unlisted.
TEST(ListLogSessions, OnlyFoldersOfTheUsersAloneAreListed) {
    TempDir root;
    const auto logs = root / "logs";
    const auto elsewhere = root / "elsewhere";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(elsewhere);
    quenda::log::testing::let_everyone_reach(root.path(), logs);
    std::vector<std::string> sessions_made;
    std::int64_t number = 1700000000;
    for (const auto& c : quenda::log::testing::planted_entries()) {
        const std::string id = std::to_string(++number);
        c.plant(logs / id, elsewhere);
        if (c.taken != quenda::log::testing::Taken::None) sessions_made.push_back(id);
    }
    const auto before = quenda::log::testing::tree_of(root.path());
    LogCapture capture;
    auto sessions = list_log_sessions(logs);
    ASSERT_TRUE(sessions) << sessions.error().message();
    EXPECT_EQ(ids(*sessions), sessions_made);
    EXPECT_EQ(quenda::log::testing::tree_of(root.path()), before);
    EXPECT_TRUE(capture.entries().empty()) << ::testing::PrintToString(capture.entries());
}

}  // namespace

namespace {

TEST(ListLogSessions, AFileForALogDirectoryFails) {
    TempDir root;
    std::ofstream(root / "file") << "x";
    EXPECT_FALSE(list_log_sessions(root / "file"));
}

TEST(ListLogFiles, OnlyDotLogFiles) {
    TempDir session;
    for (const char* name : {"1-0.log", "2-0.log", "3-0.LOG", ".log", "x.log.txt", "lock", "a.b.log"})
        std::ofstream(session / name) << "";
    auto files = list_log_files(session.path());
    ASSERT_TRUE(files);
    std::set<std::string> names;
    for (const auto& [path, name] : *files) {
        EXPECT_EQ(path, session / *name);
        names.insert(*name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"1-0.log", "2-0.log", "a.b.log"}));

    auto missing = list_log_files(session / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Log path does not exist");
}

// A process file is a file of the session folder itself: neither a link at its name, nor a
// session folder that is a link, is read.
TEST(ListLogFiles, LinksAndOtherEntriesAreNoProcessFiles) {
    TempDir session;
    TempDir elsewhere;
    std::ofstream(elsewhere / "5-0.log") << "{\"name\":\"main\",\"pid\":5}\n";
    std::ofstream(session / "1-0.log") << "";
    std::filesystem::create_symlink(elsewhere / "5-0.log", session / "2-0.log");
    ASSERT_EQ(::mkfifo((session / "3-0.log").c_str(), 0600), 0);
    std::filesystem::create_directory(session / "4-0.log");
    auto files = list_log_files(session.path());
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(*files->front().second, "1-0.log");

    TempDir logs;
    std::filesystem::create_directory_symlink(elsewhere.path(), logs / "7");
    auto linked = list_log_files(logs / "7");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "Not a directory (os error 20)");
}

// A file of someone else's in a session folder of the user's (a hard link they may make to
// it) is not read, whatever its name.
TEST(ListLogFiles, SomeoneElsesFileIsNoProcessFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to someone else";
    TempDir session;
    std::ofstream(session / "1-0.log") << "{\"name\":\"main\",\"pid\":1}\n";
    std::ofstream(session / "2-0.log") << "{\"name\":\"main\",\"pid\":2}\n";
    ASSERT_EQ(::chown((session / "2-0.log").c_str(), 65534, 65534), 0);
    auto files = list_log_files(session.path());
    ASSERT_TRUE(files) << files.error().message();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(*files->front().second, "1-0.log");
}

}  // namespace
