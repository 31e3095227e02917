#include <quenda/log_reader/session_reader.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <quenda/log/session.hpp>
#include <quenda/log/session_folder.hpp>
#include <quenda/log/session_lock.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "writer.hpp"

namespace {

namespace rt = quenda::rt;
using namespace quenda::log_reader;
using quenda::log::LogSession;
using quenda::log::test::Writer;
using quenda::testing::LogCapture;
using quenda::testing::TempDir;

// A current-thread runtime on a manual clock that jumps to the next timer whenever the
// tasks have nothing else to do: the readers' pauses cost no real time.
rt::Runtime test_runtime() {
    rt::RuntimeOptions options;
    options.clock = rt::ManualClock();
    options.auto_advance = true;
    return std::move(*rt::Runtime::build(options));
}

LogSession session_at(const std::filesystem::path& dir) { return LogSession{dir.filename().string(), dir, 0}; }

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string header(const std::string& name, int pid) { return "{\"name\":\"" + name + "\",\"pid\":" + std::to_string(pid) + "}\n"; }
std::string record(std::int64_t time, int level, const std::string& args) {
    return "{\"time\":" + std::to_string(time) + ",\"level\":" + std::to_string(level) + ",\"args\":\"" + args + "\"}\n";
}

// "name pid time level args" per entry.
std::string describe(const LogEntry& e) {
    return *e.name + " " + std::to_string(e.pid) + " " + std::to_string(e.time) + " " + std::to_string(e.level) + " " + e.args;
}

// Reads everything until End, pausing 50 ms (of the runtime's clock) at each NotYet.
rt::Task<std::vector<std::string>> read_all(std::shared_ptr<SessionReader> reader) {
    std::vector<std::string> out;
    for (;;) {
        auto next = co_await reader->next_record();
        if (std::holds_alternative<End>(next)) co_return out;
        if (auto* entry = std::get_if<LogEntry>(&next)) out.push_back(describe(*entry));
        else co_await rt::sleep(std::chrono::milliseconds(50));
    }
}


rt::Task<quenda::base::Result<std::vector<std::string>>> open_and_read(LogSession session) {
    auto reader = co_await SessionReader::open(std::move(session));
    if (!reader) co_return quenda::base::fail(reader.error());
    co_return co_await read_all(*reader);
}

std::vector<std::string> read_session(const std::filesystem::path& dir) {
    auto runtime = test_runtime();
    auto result = runtime.block_on(open_and_read(session_at(dir)));
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : std::vector<std::string>{};
}

std::string open_error(const std::filesystem::path& dir) {
    auto runtime = test_runtime();
    auto result = runtime.block_on(open_and_read(session_at(dir)));
    return result ? "opened" : result.error().message();
}

TEST(SessionReader, MergesFilesInTimeOrder) {
    TempDir session;
    write_file(session / "10-0.log", header("main", 10) + record(100, 3, "m1") + record(300, 2, "m2") + record(500, 1, "m3"));
    write_file(session / "11-0.log", header("svc", 11) + record(200, 3, "s1") + record(250, 4, "s2") + record(600, 5, "s3"));
    write_file(session / "12-0.log", header("player", 12) + record(50, 3, "p1") + record(400, 3, "p2"));
    write_file(session / "lock", "");
    EXPECT_EQ(read_session(session.path()), (std::vector<std::string>{
                                                "player 12 50 3 p1", "main 10 100 3 m1", "svc 11 200 3 s1",
                                                "svc 11 250 4 s2", "main 10 300 2 m2", "player 12 400 3 p2",
                                                "main 10 500 1 m3", "svc 11 600 5 s3"}));
}

// The task of next_record holds the reader: a caller may drop its share before the task
// first runs, and the task still reads from the reader it was made for.
rt::Task<std::string> first_record_after_dropping_the_reader(LogSession session) {
    auto opened = co_await SessionReader::open(std::move(session));
    if (!opened) co_return "open failed";
    std::shared_ptr<SessionReader> reader = std::move(*opened);
    std::weak_ptr<SessionReader> watch = reader;
    bool held = false;
    NextRecord record;
    {
        auto next = reader->next_record();
        reader.reset();
        held = !watch.expired();
        record = co_await std::move(next);
    }
    const auto* entry = std::get_if<LogEntry>(&record);
    co_return (held ? "held " : "dropped ") + (entry ? describe(*entry) : std::string("no record")) +
        (watch.expired() ? " released" : " kept");
}

TEST(SessionReader, ARecordsTaskKeepsItsReader) {
    TempDir session;
    write_file(session / "10-0.log", header("main", 10) + record(100, 3, "m1"));
    auto runtime = test_runtime();
    EXPECT_EQ(runtime.block_on(first_record_after_dropping_the_reader(session_at(session.path()))),
              "held main 10 100 3 m1 released");
}

TEST(SessionReader, AFileKeepsItsOwnOrderAndEqualTimesAllComeOut) {
    TempDir session;
    // Times within one file are only nearly ascending (threads race for the file).
    write_file(session / "1-0.log", header("a", 1) + record(10, 3, "a1") + record(9, 3, "a2") + record(20, 3, "a3"));
    write_file(session / "2-0.log", header("b", 2) + record(10, 3, "b1") + record(20, 3, "b2"));
    const auto out = read_session(session.path());
    ASSERT_EQ(out.size(), 5u);
    auto pos = [&](const std::string& args) {
        return std::ranges::find_if(out, [&](const std::string& l) { return l.ends_with(" " + args); }) - out.begin();
    };
    EXPECT_LT(pos("a1"), pos("a2"));
    EXPECT_LT(pos("a2"), pos("a3"));
    EXPECT_LT(pos("b1"), pos("b2"));
    EXPECT_LT(pos("b1"), pos("a3"));
}

TEST(SessionReader, ReadingEdges) {
    struct Case {
        std::string name;
        std::string text;  // of a second file beside a good one
        std::vector<std::string> entries;
        bool failure_logged;
    };
    const Case cases[] = {
        {"cut-off last line", header("b", 2) + record(5, 3, "b1") + "{\"time\":7,\"le", {"b 2 5 3 b1", "a 1 10 3 a1"}, true},
        {"last line without its end", header("b", 2) + record(5, 3, "b1") + "{\"time\":7,\"level\":3,\"args\":\"b2\"}",
         {"b 2 5 3 b1", "b 2 7 3 b2", "a 1 10 3 a1"}, false},
        {"bad line in the middle", header("b", 2) + record(5, 3, "b1") + "garbage\n" + record(6, 3, "never"),
         {"b 2 5 3 b1", "a 1 10 3 a1"}, true},
        {"empty line", header("b", 2) + "\n" + record(6, 3, "never"), {"a 1 10 3 a1"}, true},
        {"carriage returns", header("b", 2) + "{\"time\":6,\"level\":9,\"args\":\"b1\"}\r\n", {"b 2 6 9 b1", "a 1 10 3 a1"}, false},
        {"header only", header("b", 2), {"a 1 10 3 a1"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir session;
        write_file(session / "1-0.log", header("a", 1) + record(10, 3, "a1"));
        write_file(session / "2-0.log", c.text);
        LogCapture capture;
        EXPECT_EQ(read_session(session.path()), c.entries);
        EXPECT_EQ(!capture.matching("Failed to read record from log file").empty(), c.failure_logged);
    }
}

// A line longer than the limit ends its file's input once that much of it is read, after the
// records before it, and the other files read on. A crash can leave a file's end as zeros
// without a line end: here a 200 MB hole, which the reader passes over without reading it.
// A record line of exactly the limit is still a record.
TEST(SessionReader, ALineLongerThanTheLimitEndsItsFileAfterTheRecordsBefore) {
    const std::string prefix = "{\"time\":6,\"level\":3,\"args\":\"";
    const std::string suffix = "\"}";
    const auto record_of_length = [&](std::size_t length) {
        return prefix + std::string(length - prefix.size() - suffix.size(), 'x') + suffix + "\n";
    };
    struct Case {
        std::string name;
        std::string text;         // of a second file beside a good one
        std::uintmax_t hole = 0;  // bytes of zeros after it, never written
        std::size_t entries_of_b;
        bool too_long;
    };
    const Case cases[] = {
        {"200 MB of zeros", header("b", 2) + record(5, 3, "b1"), 200'000'000, 1, true},
        {"a record line of the limit", header("b", 2) + record(5, 3, "b1") + record_of_length(kMaxLogLineLength), 0, 2,
         false},
        {"a record line a byte longer", header("b", 2) + record(5, 3, "b1") + record_of_length(kMaxLogLineLength + 1) +
                                            record(7, 3, "never"),
         0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir session;
        write_file(session / "1-0.log", header("a", 1) + record(10, 3, "a1"));
        write_file(session / "2-0.log", c.text);
        if (c.hole > 0) std::filesystem::resize_file(session / "2-0.log", c.text.size() + c.hole);
        LogCapture capture;
        const auto out = read_session(session.path());
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), "b 2 5 3 b1");
        EXPECT_EQ(std::ranges::count(out, std::string("a 1 10 3 a1")), 1);
        EXPECT_EQ(std::ranges::count_if(out, [](const std::string& line) { return line.starts_with("b 2 "); }),
                  static_cast<std::ptrdiff_t>(c.entries_of_b));
        EXPECT_EQ(capture.matching("Failed to read record from log file: Log line longer than 16 MiB").size(),
                  c.too_long ? 1u : 0u);
        EXPECT_TRUE(capture.matching("Failed to read record from log file").size() == (c.too_long ? 1u : 0u));
    }
}

TEST(SessionReader, OpeningFailures) {
    TempDir logs;
    std::filesystem::create_directory(logs / "1");
    write_file(logs / "1" / "5-0.log", "");
    EXPECT_EQ(open_error(logs / "1"), "Failed to read header");

    std::filesystem::create_directory(logs / "2");
    write_file(logs / "2" / "5-0.log", "{\"pid\":5}\n");
    EXPECT_NE(open_error(logs / "2").find("missing field `name`"), std::string::npos) << open_error(logs / "2");

    write_file(logs / "3", "a file with a numeric name");
    EXPECT_EQ(open_error(logs / "3"), "Not a directory (os error 20)");
    EXPECT_EQ(open_error(logs / "4"), "Log path does not exist");
}

// A session reached through a link, a process file or a lock that is a link: nothing is read
// or made where the link leads.
TEST(SessionReader, LinksLeadNowhere) {
    TempDir logs;
    TempDir elsewhere;
    write_file(elsewhere / "9-0.log", header("other", 9) + record(1, 3, "not of this session"));
    std::filesystem::create_directory_symlink(elsewhere.path(), logs / "1");
    EXPECT_EQ(open_error(logs / "1"), "Not a directory (os error 20)");

    std::filesystem::create_directory(logs / "2");
    write_file(logs / "2" / "1-0.log", header("a", 1) + record(10, 3, "a1"));
    std::filesystem::create_symlink(elsewhere / "9-0.log", logs / "2" / "2-0.log");
    EXPECT_EQ(read_session(logs / "2"), std::vector<std::string>{"a 1 10 3 a1"});

    // A lock that cannot be opened tells a live session; one without files still ends.
    std::filesystem::create_directory(logs / "3");
    std::filesystem::create_symlink(elsewhere / "lock", logs / "3" / "lock");
    EXPECT_TRUE(read_session(logs / "3").empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()), std::filesystem::directory_iterator()),
              1);
}

// Reading a folder changes nothing in it: a folder without a lock (one of the user's, or a
// session whose main process has not made its lock yet) is read as finished, and no lock is
// made in it.
TEST(SessionReader, ReadingMakesNoLock) {
    TempDir session;
    write_file(session / "10-0.log", header("main", 10) + record(100, 3, "m1"));
    write_file(session / "notes.txt", "the user's note");
    EXPECT_EQ(read_session(session.path()), std::vector<std::string>{"main 10 100 3 m1"});
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(session / "lock")));
}

TEST(SessionReader, ASessionWithoutFilesEndsAtOnceEvenWhileLive) {
    TempDir session;
    auto held = quenda::log::lock_session_shared(session.path());
    ASSERT_TRUE(held);
    EXPECT_TRUE(read_session(session.path()).empty());
}

// A main process and the two children it started write into its session, one record at a
// time and each on a later millisecond; reading the session gives them back in that order,
// each with the name and process id of its file's header.
TEST(SessionReader, ThreeProcessesOfOneSessionComeBackInOrder) {
    TempDir logs;
    std::vector<std::string> expected;
    std::string id;
    {
        Writer main("master", "main", logs.path());
        id = main.ask("session").substr(8);
        ASSERT_EQ(main.ask("spawn svc"), "ok");
        ASSERT_EQ(main.ask("spawn player"), "ok");
        const std::pair<const char*, const char*> steps[] = {
            {"main", ""}, {"svc", "to 0 "}, {"player", "to 1 "}, {"player", "to 1 "}, {"main", ""},
            {"svc", "to 0 "}, {"main", ""}, {"svc", "to 0 "}, {"player", "to 1 "},
        };
        int n = 0;
        for (const auto& [who, route] : steps) {
            ASSERT_EQ(main.ask("tick"), "ok");
            const std::string text = "step " + std::to_string(++n);
            ASSERT_EQ(main.ask(std::string(route) + "log info quenda::test " + text), "ok");
            expected.push_back(std::string(who) + " " + text);
        }
        ASSERT_EQ(main.finish(), 0);
    }
    auto runtime = test_runtime();
    auto result = runtime.block_on(open_and_read(session_at(logs / id)));
    ASSERT_TRUE(result) << result.error().message();
    std::vector<std::string> seen;
    std::map<std::string, std::set<std::string>> pids;
    for (const auto& line : *result) {
        // "name pid time level args"
        std::istringstream in(line);
        std::string name, pid, time, level;
        in >> name >> pid >> time >> level;
        std::string args;
        std::getline(in >> std::ws, args);
        seen.push_back(name + " " + args);
        pids[name].insert(pid);
    }
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(pids.size(), 3u);
    std::set<std::string> distinct;
    for (const auto& [name, set] : pids) {
        EXPECT_EQ(set.size(), 1u) << name;
        distinct.insert(*set.begin());
    }
    EXPECT_EQ(distinct.size(), 3u);
}

rt::Task<void> pause() { co_await rt::sleep(std::chrono::milliseconds(50)); }
rt::Task<NextRecord> next_of(std::shared_ptr<SessionReader> reader) { co_return co_await reader->next_record(); }
rt::Task<std::shared_ptr<SessionReader>> open_live(LogSession session) {
    auto reader = co_await SessionReader::open(std::move(session));
    co_return reader ? *reader : nullptr;
}

// The next record, past NotYet answers; each NotYet lets the followers take a turn.
std::string next_entry(rt::Runtime& runtime, const std::shared_ptr<SessionReader>& reader) {
    for (int turns = 0; turns < 100000; ++turns) {
        auto next = runtime.block_on(next_of(reader));
        if (auto* e = std::get_if<LogEntry>(&next)) return e->args;
        if (std::holds_alternative<End>(next)) return "(end)";
        runtime.block_on(pause());
    }
    return "(nothing came)";
}

TEST(SessionReader, FollowsALiveSessionUntilItsWritersExit) {
    TempDir logs;
    std::filesystem::create_directory(logs / "7");
    Writer first("slave", "svc", logs.path(), {{quenda::log::kLogSessionEnv, "7"}});
    Writer second("slave", "player", logs.path(), {{quenda::log::kLogSessionEnv, "7"}});
    first.log("info", "one");

    auto runtime = test_runtime();
    auto reader = runtime.block_on(open_live(session_at(logs / "7")));
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->live());
    EXPECT_EQ(next_entry(runtime, reader), "one");
    // Both writers live and are idle: nothing yet, and no end either.
    EXPECT_TRUE(std::holds_alternative<NotYet>(runtime.block_on(next_of(reader))));

    second.log("warn", "two");
    EXPECT_EQ(next_entry(runtime, reader), "two");
    first.log("info", "three");
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(next_entry(runtime, reader), "three");
    EXPECT_TRUE(std::holds_alternative<NotYet>(runtime.block_on(next_of(reader))));  // the second still lives
    second.log("info", "four");
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(next_entry(runtime, reader), "four");
    EXPECT_EQ(next_entry(runtime, reader), "(end)");
}

rt::Task<quenda::base::Result<LogInput>> open_input(std::filesystem::path dir, std::size_t read_ahead) {
    auto folder = quenda::log::open_folder(dir, false);
    if (!folder) co_return quenda::base::fail(folder.error());
    std::shared_ptr<const quenda::log::FileHandle> session = std::move(*folder);
    auto name = std::make_shared<const std::string>("1-0.log");
    auto opening = LogInput::open(std::move(session), std::move(name), false, read_ahead);
    co_return co_await std::move(opening);
}

// A file's reading task keeps no more records waiting for the merge than their bytes allow,
// and always one: a record longer than the budget comes alone, and the records after it wait
// until it is taken. The records come in the file's order, each once.
TEST(SessionReader, TheRecordsWaitingOfAFileKeepWithinItsByteBudget) {
    const std::vector<std::size_t> sizes = {300, 300, 300, 300, 300, 2500, 300, 10, 10, 10, 10, 10, 2000, 300};
    const auto cost = [](std::size_t args) { return sizeof(LogEntry) + args; };
    const std::size_t budget = 3 * cost(300) + 100;
    TempDir session;
    std::string text = header("a", 1);
    for (std::size_t i = 0; i < sizes.size(); ++i) text += record(static_cast<std::int64_t>(i), 3, std::string(sizes[i], 'x'));
    write_file(session / "1-0.log", text);

    auto runtime = test_runtime();
    auto opened = runtime.block_on(open_input(session.path(), budget));
    ASSERT_TRUE(opened) << opened.error().message();
    LogInput& input = *opened;
    for (std::size_t taken = 0; taken < sizes.size(); ++taken) {
        SCOPED_TRACE("taken " + std::to_string(taken));
        // What the budget holds of the records left: as many as fit, and at least one.
        std::size_t fit = 1;
        for (std::size_t bytes = cost(sizes[taken]); taken + fit < sizes.size(); ++fit) {
            bytes += cost(sizes[taken + fit]);
            if (bytes > budget) break;
        }
        ASSERT_TRUE(quenda::testing::eventually([&] {
            runtime.block_on(pause());
            return input.receiver.len() >= fit;
        })) << "the reading task never read " << fit << " records ahead";
        EXPECT_EQ(input.receiver.len(), fit);
        auto entry = input.receiver.try_recv();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->time, static_cast<std::int64_t>(taken));
        EXPECT_EQ(entry->args.size(), sizes[taken]);
    }
    ASSERT_TRUE(quenda::testing::eventually([&] {
        runtime.block_on(pause());
        auto after = input.receiver.try_recv();
        return !after && after.error() == rt::mpsc::TryRecvError::Disconnected;
    })) << "the file's input never ended";
}

}  // namespace
