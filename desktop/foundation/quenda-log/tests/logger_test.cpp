/*
 * Checks the logger from its filters to the files it writes. The filter and output-choice tests
 * run in this process, on a Logger with a collecting output and on the list build_outputs returns.
 * The others drive separate log_writer processes through Writer, because the session id travels in
 * a process's environment and each process names its log file after its own pid. They prepare a
 * log directory, start a writer with a chosen session variable, send it commands and compare the
 * results. Log files and streams are read after finish(), when the writer has ended and its output
 * is complete.
 */
#include <quenda/log/breadcrumb.hpp>
#include <quenda/log/file_output.hpp>
#include <quenda/log/logger.hpp>
#include <quenda/log/session.hpp>
#include <quenda/log/terminal.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <regex>

#include <gtest/gtest.h>

#include <quenda/log/testing/planted_entries.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "writer.hpp"

namespace {

using namespace quenda::log;
using quenda::log::test::Writer;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

// An output that takes every level, so a record absent from seen was dropped by the Logger and not
// here.
class Collect : public LogOutput {
public:
    bool enabled(Level) const override { return true; }
    // Level and target are copied into a string of its own during the call, so seen holds nothing
    // that points into the record.
    void log(const Record& r) override { seen.emplace_back(std::string(level_name(r.level)) + " " + std::string(r.target)); }
    void flush() override {}
    std::vector<std::string> seen;
};

// A file that cannot be opened gives no lines instead of an error, so callers check the count
// before they index.
std::vector<std::string> log_lines_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Directory order is unspecified, so the names are sorted bytewise. Digits come before letters,
// which puts "lock" after every "<pid>-0.log".
std::vector<std::string> file_names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

TEST(Logger, LevelAndTargetFilters) {
    LoggerConfig config;
    config.level = LevelFilter::Debug;
    config.target_filters = {{LevelFilter::Debug, "quenda_transcribe"}, {LevelFilter::Info, "gpu"}};
    auto collect = std::make_unique<Collect>();
    // The pointer is taken before the move and stays usable because the logger keeps the output;
    // it must not be read after the logger is gone.
    auto* seen = collect.get();
    std::vector<std::unique_ptr<LogOutput>> outputs;
    outputs.push_back(std::move(collect));
    Logger logger(config, std::move(outputs));
    const std::pair<Level, const char*> records[] = {
        {Level::Trace, "app"},                         // above the level
        {Level::Debug, "app"},                         // passes
        {Level::Error, "quenda_transcribe::whisper"},  // muted at debug and everything more severe
        {Level::Debug, "quenda_transcribex"},          // a byte prefix mutes longer names too
        {Level::Error, "gpu::core"},                   // a pair at info mutes its errors...
        {Level::Debug, "gpu::core"},                   // ...but lets its debug records pass
    };
    for (const auto& [level, target] : records) logger.log(Record{level, target, "m", {}});
    // Comparing the whole list also checks the order and that the other four of the six records
    // were dropped.
    EXPECT_EQ(seen->seen, (std::vector<std::string>{"DEBUG app", "DEBUG gpu::core"}));
    // Only the level decides what the logger says it takes; muting is log()'s.
    EXPECT_TRUE(logger.enabled(Level::Debug));
    EXPECT_TRUE(logger.enabled(Level::Error));
    EXPECT_FALSE(logger.enabled(Level::Trace));
}

TEST(Logger, OutputsFollowTheEnvironmentAndConfiguration) {
    TempDir logs;
    // The folder of session 42 has to exist beforehand, since a file output is not opened in a
    // missing one.
    std::filesystem::create_directory(logs / "42");
    // Names the outputs in list order, each followed by a space, so one string comparison checks
    // kinds, count of each and order.
    auto kinds = [](const std::vector<std::unique_ptr<LogOutput>>& outputs) {
        std::string out;
        for (const auto& o : outputs) {
            if (dynamic_cast<TerminalOutput*>(o.get())) out += "terminal ";
            if (dynamic_cast<FileOutput*>(o.get())) out += "file ";
            if (dynamic_cast<BreadcrumbLogger*>(o.get())) out += "breadcrumb ";
        }
        return out;
    };
    LoggerConfig config;
    config.name = "t";
    config.log_dir = logs.path();
    config.breadcrumbs = true;
    {
        ScopedEnv env(kLogSessionEnv, nullptr);
        // The log directory is configured, yet without a session id there is no folder to write in
        // and so no file output.
        EXPECT_EQ(kinds(Logger::build_outputs(config)), "terminal breadcrumb ");
    }
    {
        ScopedEnv env(kLogSessionEnv, "42");
        EXPECT_EQ(kinds(Logger::build_outputs(config)), "terminal file breadcrumb ");
        // The same config is narrowed step by step: breadcrumbs stay off when the log directory is
        // dropped, which leaves the terminal alone.
        config.breadcrumbs = false;
        EXPECT_EQ(kinds(Logger::build_outputs(config)), "terminal file ");
        config.log_dir.reset();
        EXPECT_EQ(kinds(Logger::build_outputs(config)), "terminal ");
    }
}

TEST(Logger, MasterOpensASessionThatItsChildrenJoin) {
    TempDir logs;
    // The master starts with a foreign id in its environment, to show that it replaces the value
    // instead of joining that session.
    Writer master("master", "main", logs.path(), {{kLogSessionEnv, "999"}});
    const std::string answer = master.ask("session");
    ASSERT_TRUE(answer.starts_with("session "));
    const std::string id = answer.substr(8);
    // The id replaced the inherited value and names the session's folder.
    EXPECT_TRUE(is_session_id_text(id));
    EXPECT_NE(id, "999");
    const auto session = logs / id;
    ASSERT_TRUE(std::filesystem::is_directory(session));

    EXPECT_EQ(master.ask("spawn svc"), "ok");
    EXPECT_EQ(master.ask("spawn player"), "ok");
    // Child 0 reads its own environment and the master passes the answer back, so equal ids show
    // that the child inherited the new one.
    EXPECT_EQ(master.ask("to 0 session"), "session " + id);
    master.log("info", "from main");
    EXPECT_EQ(master.ask("to 0 log warn t from svc"), "ok");
    EXPECT_EQ(master.ask("to 1 log error t from player"), "ok");
    // At the end of its input the master closes its children's input and waits for them, so all
    // three log files are complete below.
    EXPECT_EQ(master.finish(), 0);

    const auto names = file_names_in(session);
    // Three processes with one file each, plus the lock file.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names.back(), "lock");
    // File order follows the pids, which are not predictable, so the header names are gathered
    // regardless of order; a multiset still shows a name that occurs twice.
    std::multiset<std::string> headers;
    for (const auto& name : names) {
        if (name == "lock") continue;
        const auto lines = log_lines_of(session / name);
        ASSERT_EQ(lines.size(), 2u) << name;
        std::smatch m;
        // The raw string needs its own delimiter because the pattern contains a parenthesis
        // followed by a quote. The match refers into lines[0], which outlives it.
        ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"re(\{"name":"(\w+)","pid":(\d+)\})re"))) << lines[0];
        EXPECT_EQ(name, m[2].str() + "-0.log");
        headers.insert(m[1].str());
        // Which process owns the file is not fixed here, so the pattern accepts any of the three
        // levels and senders.
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"re(\{"time":\d+,"level":[123],"args":"from \w+"\})re"))) << lines[1];
    }
    EXPECT_EQ(headers, (std::multiset<std::string>{"main", "player", "svc"}));
}

// Links planted at the names of the sessions to come (the next 120 seconds): the master
// moves the one at its session's name aside and makes a folder of its own; it and its
// children write there, and nothing reaches where the links lead, not even from the removal
// of old sessions that meets the other links.
TEST(Logger, LinksAtTheNextSessionNamesLeadNowhere) {
    TempDir root;
    const auto logs = root / "logs";
    const auto elsewhere = root / "elsewhere";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(elsewhere);
    // Session names are counted in seconds since the epoch. With now at 1700000000, the links
    // cover 1700000000 to 1700000119, so a master that starts within two minutes meets one of
    // them.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int ahead = 0; ahead < 120; ++ahead) {
        std::filesystem::create_directory_symlink(elsewhere, logs / std::to_string(now + ahead));
    }
    Writer master("master", "main", logs);
    const std::string id = master.ask("session").substr(8);
    EXPECT_EQ(master.ask("spawn svc"), "ok");
    master.log("info", "from main");
    EXPECT_EQ(master.ask("to 0 log warn t from svc"), "ok");
    EXPECT_EQ(master.finish(), 0);

    // All the links lead to this one folder, so a single write through any of them would show
    // here.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << ::testing::PrintToString(file_names_in(elsewhere));
    const auto session = logs / id;
    const auto aside = logs / (id + ".moved-aside-1");
    // Must hold before the folder is listed, because listing a link would show the contents of its
    // target.
    ASSERT_FALSE(std::filesystem::is_symlink(session));
    EXPECT_TRUE(std::filesystem::is_symlink(aside));
    const auto names = file_names_in(session);
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    EXPECT_EQ(names.back(), "lock");
    EXPECT_NE(master.child().err().find("The log session directory \"" + session.string() +
                                        "\" was a link: moved it aside to \"" + aside.string() +
                                        "\" and made a new one"),
              std::string::npos)
        << master.child().err();
}

// With no directory the writer passes none to its child either, and "spawn" answers "ok" once that
// child has reported ready, so a session without files is enough to start both.
TEST(Logger, MasterWithoutLogDirectoryStillHandsOnItsSession) {
    Writer master("master", "main", std::nullopt);
    EXPECT_TRUE(is_session_id_text(master.ask("session").substr(8)));
    EXPECT_EQ(master.ask("spawn svc"), "ok");
    master.log("info", "terminal only");
    EXPECT_EQ(master.finish(), 0);
}

TEST(Logger, MasterRemovesOldSessionsOnItsOwnThread) {
    TempDir logs;
    // Seven old sessions and the new one make eight; the pass leaves five, so 1, 2 and 3 have to
    // go.
    for (const char* id : {"1", "2", "3", "4", "5", "6", "7"}) quenda::log::testing::make_session(logs / id);
    Writer master("master", "main", logs.path());
    const std::string id = master.ask("session").substr(8);
    // The pass runs beside the process; wait for its outcome, not for a time.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (file_names_in(logs.path()).size() > 5 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // The names are sorted as text, so the new id, a count of seconds that begins with 1, stands
    // before "4".
    EXPECT_EQ(file_names_in(logs.path()), (std::vector<std::string>{id, "4", "5", "6", "7"}));
    EXPECT_EQ(master.finish(), 0);
}

TEST(Logger, SlaveWithoutSessionLogsToTheTerminalOnly) {
    TempDir logs;
    Writer slave("slave", "log", logs.path(), {{kLogSessionEnv, std::nullopt}});
    slave.log("info", "hello there");
    slave.log("error", "to standard error");
    EXPECT_EQ(slave.finish(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(logs.path()));
    const std::string pid = std::to_string(slave.child().pid());
    // The match has to cover the whole text, so an additional line would fail it. Info goes to
    // standard output and errors to standard error, with the level padded to five characters.
    EXPECT_TRUE(std::regex_match(slave.terminal(), std::regex(R"(\d\d:\d\d:\d\d \[INFO \] \[log:)" + pid + R"(\] hello there\n)")))
        << slave.terminal();
    EXPECT_TRUE(std::regex_match(slave.child().err(), std::regex(R"(\d\d:\d\d:\d\d \[ERROR\] \[log:)" + pid + R"(\] to standard error\n)")))
        << slave.child().err();
}

TEST(Logger, SessionIdThatIsNotANumberCountsAsAbsent) {
    TempDir root;
    std::filesystem::create_directories(root / "logs");
    // This folder makes the test meaningful: "../x" joined to the log directory leads to root/x,
    // which exists, so a logger that used the value as a path could write there.
    std::filesystem::create_directories(root / "x");
    Writer slave("slave", "svc", root / "logs", {{kLogSessionEnv, "../x"}});
    slave.log("info", "kept on the terminal");
    EXPECT_EQ(slave.finish(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(root / "logs"));
    EXPECT_TRUE(std::filesystem::is_empty(root / "x"));
    EXPECT_NE(slave.terminal().find("[WARN ] [svc:"), std::string::npos) << slave.terminal();
    EXPECT_NE(slave.terminal().find("Ignoring invalid log session id in QUENDA_LOG_SESSION_ID: \"../x\""), std::string::npos);
    EXPECT_NE(slave.terminal().find("kept on the terminal"), std::string::npos);
}

TEST(Logger, MissingSessionDirectoryIsReportedAndTheTerminalGoesOn) {
    TempDir logs;
    Writer slave("slave", "svc", logs.path(), {{kLogSessionEnv, "77"}});
    slave.log("info", "still here");
    EXPECT_EQ(slave.finish(), 0);
    // The exact comparison shows that the failure is reported once, as a plain line without time
    // or level, while finish() returning 0 shows that the logger still started.
    EXPECT_EQ(slave.child().err(), "Failed to initialize logger file output: Log directory does not exist\n");
    // A slave does not create the folder of the session it was told to join.
    EXPECT_TRUE(std::filesystem::is_empty(logs.path()));
    EXPECT_NE(slave.terminal().find("still here"), std::string::npos);
}

TEST(Logger, ASecondInstallationFailsAndLeavesItsFileBehind) {
    TempDir logs;
    std::filesystem::create_directory(logs / "5");
    Writer slave("slave", "svc", logs.path(), {{kLogSessionEnv, "5"}}, {"--level", "info"});
    EXPECT_EQ(slave.ask("install"), "a logger is already installed");
    slave.log("debug", "above the level");
    slave.log("info", "written once");
    EXPECT_EQ(slave.finish(), 0);
    const std::string pid = std::to_string(slave.child().pid());
    // The outputs are built before the installation is refused, so the second logger has already
    // opened the process's file number 1 and written its header, but no record follows.
    EXPECT_EQ(log_lines_of(logs / "5" / (pid + "-1.log")), std::vector<std::string>{"{\"name\":\"second\",\"pid\":" + pid + "}"});
    const auto first = log_lines_of(logs / "5" / (pid + "-0.log"));
    // The header and the info record; the debug record is above the level given on the command
    // line.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[1].find("\"args\":\"written once\""), std::string::npos);
}

}  // namespace
