// The process-wide queue is set once per process, so each of these tests runs its body in a
// child process of its own (a gtest death test that must exit with 0).

#include <quenda/analytics/analytics.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <quenda/analytics/testing.hpp>
#include <quenda/http/testing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/testing/log_capture.hpp>

namespace quenda::analytics {
namespace {

using namespace std::chrono_literals;
using log::Level;

constexpr std::string_view kQueueTarget = "quenda_analytics";

// Ends the child: status 0 when every check held, else 1 after printing the first failure.
class Child {
public:
    // Records a failure without stopping the body, so only the first one is kept. Later conditions
    // still run and must guard themselves, as with a size check before items[0].
    void check(bool condition, std::string_view what) {
        if (!condition && failure_.empty()) failure_ = what;
    }
    // _Exit runs no destructors and no exit handlers, so the event thread and the server need no
    // orderly end in the child. It need not flush stdio either, hence the explicit flush.
    [[noreturn]] void finish() {
        if (!failure_.empty()) std::fprintf(stderr, "check failed: %s\n", failure_.c_str());
        std::fflush(stderr);
        std::_Exit(failure_.empty() ? 0 : 1);
    }

private:
    std::string failure_;
};

AnalyticsConfig config_for(const http_testing::ScriptedServer& server) {
    // A short flush interval keeps the real event thread's wait for its next tick brief.
    return AnalyticsConfig{10ms, "0.16.0", false, server.origin(), "phc_test"};
}

// Joins the items of all recorded requests, since events may be spread over several batches. A
// body that does not parse is skipped and shows up as missing items. The items are copied because
// `parsed` ends with each round.
std::vector<json::Value> items_of(const http_testing::Recorder& recorder) {
    std::vector<json::Value> out;
    for (const auto& request : recorder.requests()) {
        auto parsed = json::parse(request.body);
        if (!parsed) continue;
        for (const auto& item : parsed->find("batch")->as_array()) out.push_back(item);
    }
    return out;
}

void send_before_init() {
    Child child;
    http_testing::ScriptedServer server(http_testing::always({200, {}, ""}));
    {
        // The capture covers only the part before init and ends with this block.
        quenda::testing::LogCapture logs;
        // The line logged carries the name as the caller gave it; the "desktop." prefix appears
        // only on the event delivered further down.
        send_event("app.started");
        child.check(logs.entries() == std::vector<quenda::testing::CapturedLog>{{Level::Error, std::string(kQueueTarget),
                                                                         "Trying to send event before analytics was "
                                                                         "initialized: \"app.started\""}},
                    "the before-init line");
        send_event("quote\"d\\");
        child.check(logs.contains(Level::Error, kQueueTarget,
                                  "Trying to send event before analytics was initialized: \"quote\\\"d\\\\\""),
                    "the name in debug form");
    }
    child.check(init(config_for(server)).has_value(), "init");
    send_event("recording.started");
    // Delivery happens on the event thread in real time, so the recorder has to be waited for
    // before it is read.
    child.check(server.recorder().wait_for(1), "a request");
    const auto items = items_of(server.recorder());
    // Exactly one item means the two early events were dropped, not held back until init.
    child.check(items.size() == 1 && items[0].find("event")->as_string() == "desktop.recording.started",
                "only the event sent after init");
    child.finish();
}

void second_init() {
    Child child;
    http_testing::ScriptedServer server(http_testing::always({200, {}, ""}));
    child.check(init(config_for(server)).has_value(), "first init");
    // The same settings again: the refusal comes from analytics already running, not from what is
    // passed. The first queue must stay in use, which the send below proves.
    auto again = init(config_for(server));
    child.check(!again && again.error().message() == "Analytics already initialized", "second init refused");
    send_event("recording.stopped", {{"error", "none"}});
    child.check(server.recorder().wait_for(1), "delivery goes on");
    const auto items = items_of(server.recorder());
    child.check(items.size() == 1, "one item");
    if (!items.empty()) {
        const auto& properties = *items[0].find("properties");
        const std::string id = properties.find("distinct_id")->as_string();
        // The text form of a version 4 UUID: 36 characters, hyphens at 8, 13, 18 and 23, and the
        // version digit 4 at index 14. The size is tested first so that the indexes stay in range.
        child.check(id.size() == 36 && id[8] == '-' && id[13] == '-' && id[18] == '-' && id[23] == '-' && id[14] == '4',
                    "the distinct id's form");
        child.check(properties.find("$os")->as_string() == "Linux", "$os");
        child.check(properties.find("quenda_version")->as_string() == "0.16.0", "version");
        child.check(properties.find("error")->as_string() == "none", "own property");
    }
    child.finish();
}

// Holds the receiving end without reading from it, so the queue fills by itself and no event
// thread takes part.
void full_then_closed() {
    Child child;
    auto receiver = analytics::testing::capture_events();
    child.check(receiver.has_value(), "the test queue");
    quenda::testing::LogCapture logs;
    // Exactly as many as the queue holds; the next send has to be refused at once, since nothing
    // will make room for it.
    for (int i = 0; i < 1000; ++i) send_event("recording.started");
    child.check(logs.entries().empty(), "a thousand fit");
    send_event("recording.started");
    child.check(logs.entries() == std::vector<quenda::testing::CapturedLog>{{Level::Error, std::string(kQueueTarget),
                                                                     "Failed to forward event to daemon: \"Full(..)\""}},
                "the 1001st is refused as full");
    // Taking one event also frees a place, so the refusal further down can only come from the
    // closed channel, not from a full queue.
    auto first = receiver->try_recv();
    child.check(first && *first == AnalyticsEvent{"desktop.recording.started", {}}, "the queued event");
    logs.clear();
    // Assigning an error to the result destroys the receiver it held, which closes the channel.
    receiver = std::unexpected(base::Error("gone"));  // the reading end goes, as when the thread ends
    send_event("recording.started");
    child.check(logs.contains(Level::Error, kQueueTarget, "Failed to forward event to daemon: \"Closed(..)\""),
                "closed after the reader ended");
    child.finish();
}

class AnalyticsQueue : public ::testing::Test {
protected:
    // In this style gtest starts the test binary afresh for the child instead of going on from a
    // bare fork, so the child begins with no analytics queue set.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AnalyticsQueue, SendBeforeInitIsLoggedAndNeverSent) { EXPECT_EXIT(send_before_init(), ::testing::ExitedWithCode(0), ""); }
TEST_F(AnalyticsQueue, SecondInitIsRefusedAndDeliveryGoesOn) { EXPECT_EXIT(second_init(), ::testing::ExitedWithCode(0), ""); }
TEST_F(AnalyticsQueue, FullThenClosed) { EXPECT_EXIT(full_then_closed(), ::testing::ExitedWithCode(0), ""); }

}  // namespace
}  // namespace quenda::analytics
