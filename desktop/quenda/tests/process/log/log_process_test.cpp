// The log role of the quenda executable, run as a child process over real session folders.

#include <signal.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include <quenda/log/session.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/files.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "process/log/log_process.hpp"
#include <quenda/log/testing/writer.hpp>

namespace {

using quenda::log::test::Writer;
using quenda::testing::ChildResult;
using quenda::testing::EnvOverrides;
using quenda::testing::PipedChild;
using quenda::testing::run_child;
using quenda::testing::TempDir;

// Kept apart from run_log because the tests that follow a running viewer start it through
// PipedChild and need the same environment.
EnvOverrides log_env(const TempDir& home) {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"QUENDA_EXECUTION_SCOPE", std::nullopt},
            {"QUENDA_LOG_SESSION_ID", std::nullopt},
            {"NO_COLOR", "1"}};
}

std::vector<std::string> log_argv(std::vector<std::string> args) {
    std::vector<std::string> argv{QUENDA_EXECUTABLE, "log"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs `quenda log ...` with a home of its own and plain terminal lines.
ChildResult run_log(const TempDir& home, std::vector<std::string> args) { return run_child(log_argv(std::move(args)), log_env(home)); }

using quenda::testing::write_file;
// The first line of a process file. The viewer takes the name and pid for each line's prefix from
// here, so main and 9 show up as [main:9].
std::string header(const std::string& name, int pid) { return "{\"name\":\"" + name + "\",\"pid\":" + std::to_string(pid) + "}\n"; }
// One log line, with its time in milliseconds since the epoch: 200'000 prints as 00:03:20. The
// message goes into the JSON unescaped, so a caller has to pass text that is already valid inside
// a JSON string.
std::string record(std::int64_t time, int level, const std::string& args) {
    return "{\"time\":" + std::to_string(time) + ",\"level\":" + std::to_string(level) + ",\"args\":\"" + args + "\"}\n";
}

// A line feed at the end adds no empty last line, while a last line without one is kept: "a\nb"
// and "a\nb\n" both give a and b. Empty lines in between are kept, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

TEST(LogRole, ListsSessionsOldestFirst) {
    TempDir home, logs;
    for (const char* id : {"200", "100", "1700000000", "letters"}) std::filesystem::create_directory(logs / id);
    // Neither the chosen id nor --watch may change the listing or keep the process running, since
    // run_log returns only with a finished child's result.
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--session", "100", "--watch"}}) {
        std::vector<std::string> args{"--override-log-path", logs.path().string(), "-l"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run_log(home, args);
        EXPECT_EQ(r.status, 0) << r.err;
        // If the heading were absent, find would give npos and substr would throw, which fails the
        // test as well.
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
        // Checked after each case, so the run that creates the folder is the one that fails.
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
    std::filesystem::create_directory(logs / "100");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--override-log-path", (logs / "file").string(), "-l"}, "Failed to list sessions: Not a directory"},
        {{"--override-log-path", (logs / "file").string()}, "Failed to list sessions: Not a directory"},
        // Ids are compared as text.
        {{"--override-log-path", logs.path().string(), "--session", "0100"}, "No session found with the given id"},
        {{"--override-log-path", logs.path().string(), "--session", "100"}, "Failed to open session: Failed to read header"},
    };
    // An empty process file has no header line, which makes opening session 100 fail in the last
    // case. The other cases stop before any session is opened, so the file does not affect them.
    write_file(logs / "100" / "1-0.log", "");
    for (const auto& c : cases) {
        const auto r = run_log(home, c.args);
        EXPECT_EQ(r.status, 101);
        // The case's text is matched as a beginning: whatever follows the message inside the
        // quotes is left open.
        EXPECT_NE(r.err.find("panicked at '" + c.message), std::string::npos) << r.err;
    }
}

TEST(LogRole, ListingText) {
    using quenda::log::LogSession;
    EXPECT_EQ(quenda::process::log::session_listing({}), "No sessions found\n");
    // The input is not in time order and comes out as given, so a caller that wants the oldest
    // first has to sort before calling.
    EXPECT_EQ(quenda::process::log::session_listing({LogSession{"0", "/l/0", 0}, LogSession{"-5", "/l/-5", -5}}),
              "Sessions:\n - 0 (1970-01-01 00:00:00 UTC)\n - -5 (1969-12-31 23:59:55 UTC)\n");
}

}  // namespace

namespace {

// Records of two process files must come out merged by time and not file by file: m1 at 200'000
// and level zero at 200'500 are in one file, and s1 at 200'100 from the other goes between them.
TEST(LogRole, PrintsTheLatestSessionInTimeOrder) {
    TempDir home, logs;
    std::filesystem::create_directory(logs / "100");
    write_file(logs / "100" / "9-0.log", header("main", 9) + record(1000, 3, "older session"));
    std::filesystem::create_directory(logs / "200");
    // The largest 64-bit time is beyond any date that can be shown, so its line begins with
    // unknown; it still sorts last. Level 0 is below the named levels and is printed as ERROR.
    write_file(logs / "200" / "10-0.log", header("main", 10) + record(200'000, 3, "m1") + record(200'500, 0, "level zero") +
                                              record(std::numeric_limits<std::int64_t>::max(), 2, "no date"));
    // The doubled backslash leaves a JSON escape in the file, which the viewer decodes to a real
    // line feed. Level 9 is above the named levels and prints as ERROR, like level 0.
    write_file(logs / "200" / "11-0.log", header("svc", 11) + record(200'100, 4, "s1\\nsecond line") + record(200'700, 9, "level nine"));
    write_file(logs / "200" / "lock", "");

    const auto latest = run_log(home, {"--override-log-path", logs.path().string()});
    EXPECT_EQ(latest.status, 0) << latest.err;
    // The whole output is compared, so a line from session 100 or a complaint about the lock file
    // on stdout would fail the test.
    EXPECT_EQ(latest.out,
              "00:03:20 [INFO ] [main:10] m1\n"
              "00:03:20 [DEBUG] [svc:11] s1\nsecond line\n"  // a line feed in a message is printed as it is
              "00:03:20 [ERROR] [main:10] level zero\n"
              "00:03:20 [ERROR] [svc:11] level nine\n"
              "unknown [WARN ] [main:10] no date\n");

    const auto chosen = run_log(home, {"--override-log-path", logs.path().string(), "--session", "100"});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(chosen.out, "00:00:01 [INFO ] [main:9] older session\n");
}

// A session folder holding other things beside its lock and process files (a note, an
// editor's swap file beside a log being read, a folder, a link at a process file's name) is
// listed, chosen as the newest and opened by its id; only its process files are read.
TEST(LogRole, ASessionWithOtherEntriesIsListedAndRead) {
    // The third folder lies outside the logs, so the link's target can be reached only by
    // following the link.
    TempDir home, logs, elsewhere;
    std::filesystem::create_directory(logs / "100");
    write_file(logs / "100" / "9-0.log", header("main", 9) + record(1000, 3, "older session"));
    const auto session = logs / "200";
    std::filesystem::create_directory(session);
    write_file(session / "lock", "");
    write_file(session / "10-0.log", header("main", 10) + record(200'000, 3, "beside a note"));
    write_file(session / "notes.txt", "the user's note");
    // This name contains a process file's whole name, so a match on part of a name would wrongly
    // take it in.
    write_file(session / ".10-0.log.swp", "an editor's swap file");
    std::filesystem::create_directory(session / "old");
    // The target is a well-formed log with a time of its own. If links were followed, the output
    // would gain a second line, from main:11, at 00:03:20.
    write_file(elsewhere / "11-0.log", header("main", 11) + record(200'100, 3, "through a link"));
    std::filesystem::create_symlink(elsewhere / "11-0.log", session / "11-0.log");

    const auto listed = run_log(home, {"--override-log-path", logs.path().string(), "-l"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.substr(listed.out.find("Sessions:")),
              "Sessions:\n - 100 (1970-01-01 00:01:40 UTC)\n - 200 (1970-01-01 00:03:20 UTC)\n");
    // The first round leaves the viewer to pick the newest session, the second names it; both must
    // read the same single file.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--session", "200"}}) {
        std::vector<std::string> argv{"--override-log-path", logs.path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto shown = run_log(home, argv);
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out, "00:03:20 [INFO ] [main:10] beside a note\n");
    }
}

// Two child processes write into the session of a third, which logs too; the viewer shows
// every record of the three in the order they were written.
TEST(LogRole, MergesThreeProcessesOfOneSession) {
    TempDir home, logs;
    std::vector<std::string> expected;  // "name message"
    {
        // The block ends the writers before the viewer runs. On a session still being written the
        // viewer goes on following, and run_log waits for it to end.
        Writer main("master", "main", logs.path());
        // The order of the spawns fixes the numbers used below: svc is child 0 and player is child
        // 1.
        ASSERT_EQ(main.ask("spawn svc"), "ok");
        ASSERT_EQ(main.ask("spawn player"), "ok");
        // The sequence changes process often and also has player twice in a row, so neither
        // printing file by file nor taking turns between files would give the expected order.
        const char* order[] = {"main", "svc", "player", "svc", "main", "player", "player", "main", "svc"};
        int n = 0;
        for (const char* who : order) {
            // Each record gets a later millisecond than the one before.
            ASSERT_EQ(main.ask("tick"), "ok");
            const std::string text = "record " + std::to_string(++n);
            const std::string command = "log info quenda::test " + text;
            // The main writer logs its own records and passes the others on with "to" and the
            // child's number. Waiting for each answer before the next command makes the order of
            // writing certain.
            if (std::string_view(who) == "main") ASSERT_EQ(main.ask(command), "ok");
            else ASSERT_EQ(main.ask(std::string("to ") + (std::string_view(who) == "svc" ? "0 " : "1 ") + command), "ok");
            expected.push_back(std::string(who) + " " + text);
        }
        ASSERT_EQ(main.finish(), 0);
    }
    const auto r = run_log(home, {"--override-log-path", logs.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> seen;
    // For "00:03:20 [INFO ] [svc:11] record 2", open is 18, just past the second bracket, and
    // colon is 21, so the name is svc. The text after the next "] " is record 2, and the entry
    // becomes "svc record 2". The search for the colon has to start at open, because the time
    // holds colons too.
    for (const auto& line : lines_of(r.out)) {
        // "HH:MM:SS [INFO ] [name:pid] record N"
        const auto open = line.find("] [") + 3;
        const auto colon = line.find(':', open);
        seen.push_back(line.substr(open, colon - open) + " " + line.substr(line.find("] ", colon) + 2));
    }
    EXPECT_EQ(seen, expected) << r.out;
}

TEST(LogRole, FollowsALiveSessionUntilItsWritersExit) {
    TempDir home, logs;
    // The folder is made in advance, and the variable below names it to the writer, so writer and
    // viewer meet in session 500 without the viewer being given an id.
    std::filesystem::create_directory(logs / "500");
    Writer writer("slave", "svc", logs.path(), {{quenda::log::kLogSessionEnv, "500"}});
    // Logged before the viewer starts, so there is a record to read as soon as it opens the
    // session.
    writer.log("info", "first");
    PipedChild viewer(log_argv({"--override-log-path", logs.path().string()}), log_env(home));
    EXPECT_NE(viewer.read_until("first\n").find("[svc:"), std::string::npos);
    // Written only after the viewer has shown the first record, so it can reach the output only if
    // the viewer goes on reading a file it has already opened.
    writer.log("warn", "second");
    EXPECT_NE(viewer.read_until("second\n").find("[WARN ] [svc:"), std::string::npos);
    writer.log("error", "third");
    EXPECT_EQ(writer.finish(), 0);
    // The writer has exited: the viewer prints what is left and ends by itself.
    EXPECT_NE(viewer.read_to_end().find("[ERROR] [svc:"), std::string::npos);
    // No signal is sent here: the viewer has to notice by itself that the last writer has gone,
    // and a clean end gives 0.
    EXPECT_EQ(viewer.wait(), 0) << viewer.err();
}

TEST(LogRole, KeepsTakingRecordsWhenItsOutputIsGone) {
    TempDir home, logs;
    std::filesystem::create_directory(logs / "500");
    Writer writer("slave", "svc", logs.path(), {{quenda::log::kLogSessionEnv, "500"}});
    writer.log("info", "first");
    PipedChild viewer(log_argv({"--override-log-path", logs.path().string()}), log_env(home));
    // The viewer has to be up and reading before its output is taken away; closed earlier, the
    // pipe would test its start instead.
    EXPECT_NE(viewer.read_until("first\n").find("[svc:"), std::string::npos);
    // From here on, what the viewer writes to stdout meets a pipe with no reader. That must
    // neither kill it nor turn into a failure status.
    viewer.close_stdout();
    // Several records, because a first write to the closed pipe may go wrong in a different way
    // from those after it.
    for (int i = 0; i < 3; ++i) writer.log("info", "unseen " + std::to_string(i));
    EXPECT_EQ(writer.finish(), 0);
    // The viewer ends because the writer has ended, just as it does with its output open.
    EXPECT_EQ(viewer.wait(), 0) << viewer.err();
}

TEST(LogRole, WatchSwitchesToANewSession) {
    TempDir home, logs, staging;
    std::filesystem::create_directory(logs / "100");
    write_file(logs / "100" / "1-0.log", header("main", 1) + record(100'000, 3, "old run"));
    // A newer session that is already there when the viewer starts on the older one by id
    // is not switched to: only a run that starts later is.
    std::filesystem::create_directory(logs / "200");
    write_file(logs / "200" / "3-0.log", header("main", 3) + record(200'000, 3, "known run"));
    PipedChild viewer(log_argv({"--override-log-path", logs.path().string(), "--session", "100", "--watch"}),
                      log_env(home));
    // Waiting for this line makes sure the viewer is running before session 300 appears; otherwise
    // 300 could count as one of the sessions it found at its start. The exact text also shows that
    // nothing of session 200 was printed.
    EXPECT_EQ(viewer.read_until("old run\n"), "00:01:40 [INFO ] [main:1] old run\n");

    // A new run appears whole (renamed into place), as if its main process had started.
    std::filesystem::create_directory(staging / "300");
    // The log is complete before the folder moves, so the viewer cannot find session 300 empty or
    // with half a header.
    write_file(staging / "300" / "2-0.log", header("main", 2) + record(300'000, 3, "new run"));
    std::filesystem::rename(staging / "300", logs / "300");
    // Compared as a whole, so a switch to session 200 on the way would show up as extra text. The
    // time 300'000 is five minutes after the epoch.
    EXPECT_EQ(viewer.read_until("new run\n"),
              "\n\nDETECTED NEW SESSION: 300, SWITCHING TO IT\n\n\n00:05:00 [INFO ] [main:2] new run\n");
    // A watching viewer keeps waiting for further sessions although nobody writes to this one, so
    // the test has to end it.
    viewer.kill(SIGTERM);
    // A death by signal is reported as 128 plus the signal's number, which is 143 for SIGTERM.
    EXPECT_EQ(viewer.wait(), 128 + SIGTERM);
}

}  // namespace
