// The log role of the quenda executable, run as a child process over real session folders.

#include <fstream>

#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "process/log/log_process.hpp"

namespace {

using quenda::testing::ChildResult;
using quenda::testing::run_child;
using quenda::testing::TempDir;

// Runs `quenda log ...` with a home of its own and plain terminal lines.
ChildResult run_log(const TempDir& home, std::vector<std::string> args) {
    // The executable's path comes first and the role name second, so the callers below pass just
    // the role's own options.
    std::vector<std::string> argv{QUENDA_EXECUTABLE, "log"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The listed variables would otherwise leak in from whoever runs the tests. With no
    // XDG_DATA_HOME, the default log directory falls under this HOME, which NoSessions checks.
    return run_child(argv, {{"HOME", home.path().string()},
                            {"XDG_DATA_HOME", std::nullopt},
                            {"QUENDA_EXECUTION_SCOPE", std::nullopt},
                            {"QUENDA_LOG_SESSION_ID", std::nullopt},
                            {"NO_COLOR", "1"}});
}

// The folders are made out of order, and their ids tell numeric order from text order: as text,
// 1700000000 would come between 100 and 200, but the listing must put it last.
TEST(LogRole, ListsSessionsOldestFirst) {
    TempDir home, logs;
    for (const char* id : {"200", "100", "1700000000", "letters"}) std::filesystem::create_directory(logs / id);
    // The second round adds a chosen session and watching to -l. The same output is expected, so
    // listing wins over both and the process still ends.
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--session", "100", "--watch"}}) {
        std::vector<std::string> args{"--override-log-path", logs.path().string(), "-l"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run_log(home, args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The warning about the folder named letters goes to stdout too, so the comparison starts
        // at the heading. An id is read as seconds since the epoch: 100 gives 00:01:40.
        EXPECT_EQ(r.out.substr(r.out.find("Sessions:")),
                  "Sessions:\n"
                  " - 100 (1970-01-01 00:01:40 UTC)\n"
                  " - 200 (1970-01-01 00:03:20 UTC)\n"
                  " - 1700000000 (2023-11-14 22:13:20 UTC)\n");
        // The name that is no session is reported through the process's own log.
        EXPECT_NE(r.out.find("[WARN ] [log:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Failed to parse timestamp from session id: letters, invalid digit found in string"),
                  std::string::npos);
    }
}

// Finding nothing is a normal result: the status is 0 whether the folder is empty or absent, and
// even when a session id was asked for.
TEST(LogRole, NoSessions) {
    TempDir home, logs;
    const std::vector<std::vector<std::string>> cases = {
        {"--override-log-path", logs.path().string(), "-l"},
        {"--override-log-path", logs.path().string()},
        {"--override-log-path", (logs / "missing").string(), "--session", "100"},
        {"--override-log-path", (logs / "missing").string(), "--list"},
    };
    for (const auto& args : cases) {
        const auto r = run_log(home, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "No sessions found\n");
        // Looking into an overridden path must not create it; the default directory, checked
        // below, is treated differently.
        EXPECT_FALSE(std::filesystem::exists(logs / "missing"));
    }
    // Without an override the default log directory is used (and created).
    const auto r = run_log(home, {"-l"});
    EXPECT_EQ(r.out, "No sessions found\n");
    EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/quenda/logs"));
}

TEST(LogRole, FatalFailures) {
    TempDir home, logs;
    std::ofstream(logs / "file") << "x";
    // The id 0100 has the same numeric value as this folder's name, so its case fails just because
    // the texts differ.
    std::filesystem::create_directory(logs / "100");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--override-log-path", (logs / "file").string(), "-l"}, "Failed to list sessions: Not a directory"},
        {{"--override-log-path", (logs / "file").string()}, "Failed to list sessions: Not a directory"},
        // Ids are compared as text.
        {{"--override-log-path", logs.path().string(), "--session", "0100"}, "No session found with the given id"},
    };
    for (const auto& c : cases) {
        const auto r = run_log(home, c.args);
        EXPECT_EQ(r.status, 101);
        // The searched text has no closing quote after the message, so a case still matches if the
        // process adds detail behind it.
        EXPECT_NE(r.err.find("panicked at '" + c.message), std::string::npos) << r.err;
    }
}

TEST(LogRole, ListingText) {
    using quenda::log::LogSession;
    EXPECT_EQ(quenda::process::log::session_listing({}), "No sessions found\n");
    // Called directly, without a child. The entries keep the order they are given in, 0 before -5,
    // so sorting is not this function's work. The negative id counts back from the epoch: five
    // seconds before midnight is 23:59:55 on the last day of 1969.
    EXPECT_EQ(quenda::process::log::session_listing({LogSession{"0", "/l/0", 0}, LogSession{"-5", "/l/-5", -5}}),
              "Sessions:\n - 0 (1970-01-01 00:00:00 UTC)\n - -5 (1969-12-31 23:59:55 UTC)\n");
}

}  // namespace
