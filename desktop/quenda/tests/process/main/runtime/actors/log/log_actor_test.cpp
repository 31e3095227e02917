// The log actor through "quenda://resource/..." requests of a real resource manager, over
// sessions written by real processes and by hand in a temporary data folder.

#include "process/main/runtime/actors/log/log_actor.hpp"
#include <quenda/log/testing/writer.hpp>

#include <quenda/json/json.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace quenda::process::main::runtime::actors::log {
namespace {

using namespace std::chrono_literals;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;
using quenda::window::HttpRequest;
using quenda::window::HttpResponse;
using quenda::window::ResourceManager;

// Puts log sessions into a temporary data folder, then asks a real resource manager about them and
// checks the answers. A test first writes its session files, by hand or through a Writer, then
// calls start() to register the actor, and only then uses send() or ask(), which need the manager
// that start() makes. The folder is found through XDG_DATA_HOME, so the environment variable and
// the path in logs must name the same place.
class LogActorTest : public ::testing::Test {
protected:
    // The manager goes into a member and is not returned, since the ASSERT macros need a void
    // function. The clock is a parameter so that a test of waiting can pass a manual one.
    void start(rt::Clock clock = rt::Clock::real()) {
        auto events = rt::broadcast::channel<quenda::window::ManagerEvent>(quenda::window::kManagerEventCapacity).first;
        auto made = ResourceManager::create(std::move(events), false);
        ASSERT_TRUE(made);
        manager.emplace(std::move(*made));
        auto registered = rt::block_on(manager->register_handler(std::make_shared<LogActor>(std::move(clock))));
        ASSERT_TRUE(registered);
    }

    // The callback shares ownership of the promise, so an answer that arrives after this function
    // has returned still has somewhere to go. It may run once at most: a second set_value would
    // throw.
    std::future<HttpResponse> send(std::string path) {
        auto promise = std::make_shared<std::promise<HttpResponse>>();
        auto answer = promise->get_future();
        manager->handle_request(HttpRequest{.uri = "quenda://resource/" + path}, nullptr,
                                [promise](HttpResponse response) { promise->set_value(std::move(response)); });
        return answer;
    }
    // The bound of 60 seconds turns a request that is never answered into a test failure instead
    // of a hang; the caller then gets a default response.
    HttpResponse ask(std::string path) {
        auto answer = send(std::move(path));
        if (answer.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return answer.get();
    }

    // The stream is a temporary, closed at the end of its statement, so the content is written out
    // before this returns. A second call with the same id and file replaces the content.
    void write_session(std::string_view id, std::string_view file, std::string_view content) {
        std::filesystem::create_directories(logs / std::string(id));
        std::ofstream(logs / std::string(id) / std::string(file)) << content;
    }

    // home must stay the first member: the two below are initialised from its path, and the folder
    // has to outlive the manager, which is destroyed first.
    TempDir home;
    ScopedEnv data{"XDG_DATA_HOME", home.path().c_str()};
    std::filesystem::path logs = home.path() / "quenda" / "logs";
    std::optional<ResourceManager> manager;
};

// The "args" of the records in a get_logs answer, with the name of their process.
std::vector<std::pair<std::string, std::string>> args_of(const std::string& body, std::string_view prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    auto value = json::parse(body);
    EXPECT_TRUE(value) << body;
    // A body that is not JSON has already failed the test above; returning here keeps the loop
    // from reading a value that is not there.
    if (!value) return out;
    for (const auto& record : value->as_array()) {
        // Each record must have a text "args" field. Filtering by prefix keeps a test independent
        // of other records in the log, while the order of the answer is kept.
        const std::string& args = record.find("args")->as_string();
        if (args.starts_with(prefix)) out.emplace_back(record.find("name")->as_string(), args);
    }
    return out;
}

TEST_F(LogActorTest, AnEmptyFolderListsNoSession) {
    start();
    const HttpResponse response = ask("list_log_sessions");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[]");
    EXPECT_EQ(response.header("Content-Type"), "application/json");
}

TEST_F(LogActorTest, ListsSessionsOldestFirstAndKeepsUnreadableOnes) {
    // The folders are made in the order 200, 100, 300, so a listing in order of creation would not
    // pass.
    write_session("1700000200", "1-0.log", "{\"name\":\"main\",\"pid\":1}\n");
    write_session("1700000100", "2-0.log", "{\"name\":\"main\",\"pid\":2}\n");
    write_session("1700000300", "3-0.log", "");  // a process file without its header
    start();
    const std::string dir = logs.string();
    EXPECT_EQ(ask("list_log_sessions").body,
              "[{\"id\":\"1700000100\",\"timestamp\":1700000100,\"path\":\"" + dir + "/1700000100\"},"
              "{\"id\":\"1700000200\",\"timestamp\":1700000200,\"path\":\"" + dir + "/1700000200\"},"
              "{\"id\":\"1700000300\",\"timestamp\":1700000300,\"path\":\"" + dir + "/1700000300\"}]");

    // Being listed does not make a session readable: the empty process file fails the whole
    // get_logs request.
    const HttpResponse headerless = ask("get_logs/1700000300");
    EXPECT_EQ(headerless.status, 500);
    EXPECT_EQ(headerless.body, "Failed to read header");
}

// A session folder holding a note and an editor's swap file beside its process file is listed
// and read; what is not a process file is passed over.
TEST_F(LogActorTest, ASessionWithOtherEntriesIsListedAndRead) {
    // An empty file taken for a process file would fail the request for want of a header, so
    // status 200 below shows that this one was passed over.
    write_session("1700000100", "lock", "");
    write_session("1700000100", "5-0.log",
                  "{\"name\":\"main\",\"pid\":5}\n{\"time\":1,\"level\":3,\"args\":\"step beside a note\"}\n");
    write_session("1700000100", "notes.txt", "the user's note");
    // The name contains that of the real process file, so a loose match on "5-0.log" would pick it
    // up.
    write_session("1700000100", ".5-0.log.swp", "an editor's swap file");
    start();
    EXPECT_EQ(ask("list_log_sessions").body, "[{\"id\":\"1700000100\",\"timestamp\":1700000100,\"path\":\"" +
                                                 logs.string() + "/1700000100\"}]");
    const HttpResponse response = ask("get_logs/1700000100");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(args_of(response.body, "step"),
              (std::vector<std::pair<std::string, std::string>>{{"main", "step beside a note"}}));
}

TEST_F(LogActorTest, AnswersTheErrorsOfItsRequests) {
    start();
    struct Case {
        std::string path;
        std::uint16_t status;
        std::string body;
    };
    // An unknown session and an unknown request name both give 404, and only the body tells them
    // apart. Names match exactly, including case and the trailing space.
    const Case cases[] = {
        {"get_logs/x", 404, "Session not found: x"},
        {"get_logs", 400, "Missing 'session_id' parameter"},
        {"Get_logs/x", 404, "no handler found"},
        {"get_log/x", 404, "no handler found"},
        {"list_log_sessions ", 404, "no handler found"},
    };
    for (const auto& c : cases) {
        const HttpResponse response = ask(c.path);
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
    }
}

TEST_F(LogActorTest, AFinishedSessionOfTwoProcessesIsMergedByTime) {
    quenda::log::test::Writer main_writer("master", "main", logs);
    EXPECT_EQ(main_writer.ask("spawn svc"), "ok");
    main_writer.log("info", "step 1");
    EXPECT_EQ(main_writer.ask("tick"), "ok");
    // Step 2 is written by the svc process between two records of main. Reading one process file
    // after the other would give 1, 3, 2; only a merge by time gives 1, 2, 3.
    EXPECT_EQ(main_writer.ask("to 0 log warn quenda_log_test step 2"), "ok");
    EXPECT_EQ(main_writer.ask("tick"), "ok");
    main_writer.log("error", "step 3");
    EXPECT_EQ(main_writer.finish(), 0);

    start();
    auto listed = json::parse(ask("list_log_sessions").body);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->as_array().size(), 1u);
    // The writer chose the session's id, so it is taken from the listing. The extra path segment
    // in the request below has no effect on the answer.
    const std::string id = listed->as_array()[0].find("id")->as_string();
    // Both writers have ended: the answer comes without waiting out the live-session second.
    const HttpResponse response = ask("get_logs/" + id + "/ignored");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(args_of(response.body, "step"),
              (std::vector<std::pair<std::string, std::string>>{{"main", "step 1"}, {"svc", "step 2"}, {"main", "step 3"}}));
}

TEST_F(LogActorTest, ALiveSessionIsAnsweredAfterOneSecond) {
    quenda::log::test::Writer live("master", "main", logs);
    live.log("info", "still running");
    rt::ManualClock clock;
    start(clock);
    auto listed = json::parse(ask("list_log_sessions").body);
    ASSERT_TRUE(listed);
    const std::string id = listed->as_array()[0].find("id")->as_string();

    // ask() would block here with nobody moving the clock, so the future is kept. The waits on it
    // run in real time: 600 rounds of 100 ms give up after about a minute.
    auto answer = send("get_logs/" + id);
    // Exactly one second is not yet more than one second.
    clock.advance(1s);
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
    // The request's start may come after an advance: keep moving until it is answered.
    for (int i = 0; i < 600 && answer.wait_for(100ms) != std::future_status::ready; ++i) clock.advance(500ms);
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    const HttpResponse response = answer.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(args_of(response.body, "still"), (std::vector<std::pair<std::string, std::string>>{{"main", "still running"}}));
    // The writer is ended only now, which means the session was live for the whole request.
    EXPECT_EQ(live.finish(), 0);
}

TEST(LogActorNames, OnlyTheTwoExactNamesAreAccepted) {
    const LogActor actor;
    for (const char* tag : {"get_logs", "list_log_sessions"}) EXPECT_TRUE(actor.can_handle({tag, {}})) << tag;
    // Near misses in case, length and trailing space, and the empty name, must all be refused.
    for (const char* tag : {"Get_logs", "get_log", "get_logs ", "list_log_session", "LIST_LOG_SESSIONS", ""})
        EXPECT_FALSE(actor.can_handle({tag, {}})) << tag;
    // The actor is called directly, past the manager's choice of handler. The quote inside the
    // name must come back escaped in the message.
    auto unhandled = rt::block_on(actor.handle({"other\"name", {}}));
    ASSERT_FALSE(unhandled);
    EXPECT_EQ(unhandled.error(), quenda::window::ResourceError::bad_request("Unhandled service request: \"other\\\"name\""));
}

}  // namespace
}  // namespace quenda::process::main::runtime::actors::log
