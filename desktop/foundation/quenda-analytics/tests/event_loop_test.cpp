/*
 * Runs the real event loop on a thread of its own and watches it from outside, through the
 * requests a local server receives and the log lines captured. The loop's ticks follow a manual
 * clock, while threads and sockets run in real time. A test queues events, advances the clock by
 * one flush interval, waits until the loop is idle again, and then checks what was sent or logged.
 * Dropping the only sender ends the loop, after which its thread can be joined.
 */
#include <quenda/analytics/event_loop.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <quenda/http/testing.hpp>
#include <quenda/json/json.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/log_capture.hpp>

namespace quenda::analytics {
namespace {

using namespace std::chrono_literals;
using http_testing::Answer;
using http_testing::RawServer;
using http_testing::ScriptedServer;
using log::Level;

constexpr std::string_view kTarget = "quenda_analytics";

// The event loop on its own thread, on a runtime whose clock only the test moves.
class Loop {
public:
    explicit Loop(std::string address, bool log_only = false, std::chrono::milliseconds timeout = kRequestTimeout) {
        auto [sender, receiver] = rt::mpsc::channel<AnalyticsEvent>(EVENT_QUEUE_CAPACITY);
        sender_.emplace(std::move(sender));
        EventLoopArgs args{DefaultProperties{"id", "0.16.0", "Linux", "6.1.0", "x86_64", "UTC"}, 1s,
                           std::move(receiver), log_only, Delivery{std::move(address), "key", timeout}};
        // The runtime is built inside the new thread and given the test's clock. The closure is
        // mutable because args has to be moved once more, into the loop's task.
        auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "analytics-loop"},
                                       [args = std::move(args), clock = clock_.clock()]() mutable {
                                           rt::RuntimeOptions options;
                                           options.clock = clock;
                                           auto runtime = rt::Runtime::build(std::move(options));
                                           if (!runtime) return;
                                           runtime->block_on(run_event_loop(std::move(args)));
                                       });
        EXPECT_TRUE(thread);
        thread_.emplace(std::move(*thread));
        settle();  // the first tick is due at once
    }
    // Joining here, before any member is destroyed, ends the thread while clock_ still exists.
    ~Loop() { close(); }

    // Names run from `first` up to first + count - 1, so push(1499, 1) sends desktop.e1 to
    // desktop.e1499. That is more than the queue holds at once, so such a push completes only
    // because the loop takes events meanwhile.
    void push(std::size_t count, std::size_t first = 0) {
        for (std::size_t i = first; i < first + count; ++i) {
            auto sent = sender_->blocking_send(AnalyticsEvent{"desktop.e" + std::to_string(i), {}});
            EXPECT_TRUE(sent);
        }
    }
    // Waits until the loop has taken everything queued and waits for its next tick.
    void settle() const {
        // Both conditions are needed: an empty queue alone does not show that the loop is done
        // with what it took, and an armed timer alone does not show that the queue was read.
        EXPECT_TRUE(quenda::testing::eventually(
            [&] { return sender_->capacity() == sender_->max_capacity() && clock_.armed_timers() > 0; }))
            << "the loop never took its queue and went back to waiting for its tick";
    }
    // One flush interval passes; returns once the loop has handled the tick.
    void tick() {
        // Gets earlier pushes out of the queue and makes sure a timer is armed before the clock
        // moves. The step of 1 s equals the flush interval passed in the constructor.
        settle();
        clock_.advance(1s);
        settle();
    }
    // The sender has to go before the join, since the closed channel is what ends the loop; the
    // other way round the join would wait forever. An empty thread_ marks the work as done, so the
    // destructor may follow an explicit close. sender() must not be used afterwards.
    void close() {
        if (!thread_) return;
        sender_.reset();
        thread_->join();
        thread_.reset();
    }
    rt::mpsc::Sender<AnalyticsEvent>& sender() { return *sender_; }

private:
    rt::ManualClock clock_;
    std::optional<rt::mpsc::Sender<AnalyticsEvent>> sender_;
    std::optional<rt::ThreadJoinHandle<void>> thread_;
};

std::vector<std::string> event_names(const http_testing::RecordedRequest& request) {
    auto parsed = json::parse(request.body);
    EXPECT_TRUE(parsed);
    std::vector<std::string> names;
    for (const auto& item : parsed->find("batch")->as_array()) names.push_back(item.find("event")->as_string());
    return names;
}

// The range is half open: names_from(3, 4) holds desktop.e3 alone.
std::vector<std::string> names_from(std::size_t first, std::size_t last) {
    std::vector<std::string> out;
    for (std::size_t i = first; i < last; ++i) out.push_back("desktop.e" + std::to_string(i));
    return out;
}

std::size_t count_lines(const quenda::testing::LogCapture& logs, std::string_view fragment) {
    return logs.matching(fragment).size();
}

TEST(AnalyticsLoop, AnEmptyTickMakesNoRequest) {
    ScriptedServer server(http_testing::always({200, {}, ""}));
    quenda::testing::LogCapture logs;
    Loop loop(server.origin());
    loop.tick();
    loop.close();
    EXPECT_EQ(server.recorder().count(), 0u);
    // Only the analytics target has to stay silent; entries under other targets are tolerated.
    for (const auto& entry : logs.entries()) EXPECT_NE(entry.target, kTarget) << entry.text;
}

TEST(AnalyticsLoop, TrimsToTheNewestHundredWithOneWarning) {
    struct Case {
        std::size_t buffered;
        bool warned;
    };
    // One case lies above the batch limit and one exactly on it: 100 events go out untrimmed and
    // without a warning.
    for (const Case c : {Case{250, true}, Case{100, false}}) {
        SCOPED_TRACE(c.buffered);
        ScriptedServer server(http_testing::always({200, {}, ""}));
        quenda::testing::LogCapture logs;
        Loop loop(server.origin());
        loop.push(c.buffered);
        loop.tick();
        ASSERT_EQ(server.recorder().count(), 1u);
        const auto request = server.recorder().requests()[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/batch/");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // Of 250 events, e0 to e149 are dropped and e150 to e249 sent, still in order. The warning
        // names the count before trimming, 250.
        EXPECT_EQ(event_names(request), names_from(c.buffered - 100, c.buffered));
        const std::string warning = "Buffer size exceeded max batch size, trimming events: " + std::to_string(c.buffered);
        EXPECT_EQ(logs.contains(Level::Warn, kTarget, warning), c.warned);
        EXPECT_EQ(count_lines(logs, "trimming events"), c.warned ? 1u : 0u);
        loop.tick();  // delivered: nothing left to send
        EXPECT_EQ(server.recorder().count(), 1u);
    }
}

TEST(AnalyticsLoop, AnErrorStatusEmptiesTheBufferLikeSuccess) {
    ScriptedServer server(http_testing::always({500, {}, "no"}));
    quenda::testing::LogCapture logs;
    Loop loop(server.origin());
    loop.push(3);
    loop.tick();
    // A second tick with nothing new: the count stays at one, so the three events were not kept
    // for another try after the 500.
    loop.tick();
    EXPECT_EQ(server.recorder().count(), 1u);
    loop.push(1, 3);
    loop.tick();
    ASSERT_EQ(server.recorder().count(), 2u);
    // The request holds e3 alone, and it left at the very next tick, so an error status starts no
    // back-off either.
    EXPECT_EQ(event_names(server.recorder().requests()[1]), names_from(3, 4));
    EXPECT_EQ(count_lines(logs, "Failed to send events"), 0u);
}

TEST(AnalyticsLoop, BacksOffAfterRefusedConnectionsAndRecovers) {
    const int port = http_testing::refused_port();
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    quenda::testing::LogCapture logs;
    Loop loop(address);
    loop.push(1);
    // Counts refused attempts through their log lines, as no server exists yet that could record
    // them.
    auto failures = [&] { return count_lines(logs, "Failed to send events: Connection failed: "); };
    loop.tick();  // t: refused
    EXPECT_EQ(failures(), 1u);
    loop.tick();  // t + 1 s: waiting
    EXPECT_EQ(failures(), 1u);
    loop.tick();  // t + 2 s: tried again, refused again
    EXPECT_EQ(failures(), 2u);
    for (int i = 0; i < 3; ++i) loop.tick();  // 1, 2 and 3 s after the second failure
    EXPECT_EQ(failures(), 2u);
    // Takes over the port that refused until now, so the loop reaches a server at its unchanged
    // address. It starts only after the ticks at 1, 2 and 3 s; the next one completes the 4 s
    // wait, twice the first wait of 2 s.
    ScriptedServer server(http_testing::always({200, {}, ""}), std::nullopt, port);
    loop.tick();  // 4 s after: sent
    ASSERT_EQ(server.recorder().count(), 1u);
    // The event from before the first failure stayed buffered through both refusals.
    EXPECT_EQ(event_names(server.recorder().requests()[0]), names_from(0, 1));
    for (std::size_t i = 1; i <= 2; ++i) {  // success: every tick sends again
        loop.push(1, i);
        loop.tick();
        EXPECT_EQ(server.recorder().count(), 1 + i);
    }
    EXPECT_EQ(failures(), 2u);
    loop.close();  // before the server, which would otherwise wait out the kept-alive connection
}

TEST(AnalyticsLoop, EventsReceivedDuringABackOffKeepTheNewestThousand) {
    const int port = http_testing::refused_port();
    quenda::testing::LogCapture logs;
    Loop loop("http://127.0.0.1:" + std::to_string(port));
    loop.push(1);
    loop.tick();  // fails: back-off for 2 s
    // With the event whose sending failed, this makes 1500. They are taken from the queue while
    // the loop backs off, and the warning checked below counts all of them.
    loop.push(1499, 1);
    loop.settle();
    ScriptedServer server(http_testing::always({200, {}, ""}), std::nullopt, port);
    // Only 1 s of the 2 s has passed, so nothing may arrive although the server now listens.
    loop.tick();
    EXPECT_EQ(server.recorder().count(), 0u);
    loop.tick();
    ASSERT_EQ(server.recorder().count(), 1u);
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "Buffer size exceeded max batch size, trimming events: 1500"));
    // Trimming happens when the batch is sent: of e0 to e1499 the newest hundred remain, e1400 to
    // e1499.
    EXPECT_EQ(event_names(server.recorder().requests()[0]), names_from(1400, 1500));
    loop.close();  // before the server, which would otherwise wait out the kept-alive connection
}

TEST(AnalyticsLoop, ASilentServerFailsAtTheTimeoutWhileEventsWaitInTheQueue) {
    RawServer server(RawServer::Behaviour::Silent);
    quenda::testing::LogCapture logs;
    Loop loop(server.origin(), false, 200ms);
    loop.push(2);
    loop.settle();
    // tick() returns only after the loop has handled the tick, which here lasts until the request
    // times out. It runs on a second thread so that this one can push meanwhile.
    std::thread advance([&loop] { loop.tick(); });
    // Pushing before the request is under way would let the loop take the events, and the capacity
    // check below would then not find five places in use.
    EXPECT_TRUE(quenda::testing::eventually([&] { return server.connections() > 0; }))
        << "the loop's request never reached the server";
    loop.push(5, 2);  // the loop does not take them while the request is in flight
    EXPECT_EQ(loop.sender().capacity(), EVENT_QUEUE_CAPACITY - 5);
    // The failure line is written by the time tick() returns, so the join has to come before the
    // count.
    advance.join();
    EXPECT_EQ(count_lines(logs, "Failed to send events: Request timeout: "), 1u);
}

TEST(AnalyticsLoop, LogOnlyPostsNothingAndLogsEachEvent) {
    ScriptedServer server(http_testing::always({200, {}, ""}));
    quenda::testing::LogCapture logs;
    Loop loop(server.origin(), true);
    // One event has no properties and one does; both must give the same "Received event" line.
    ASSERT_TRUE(loop.sender().try_send(AnalyticsEvent{"desktop.x", {}}));
    ASSERT_TRUE(loop.sender().try_send(AnalyticsEvent{"desktop.x", {{"k", "v"}}}));
    loop.tick();
    // A second tick shows that logged events are not kept and logged again: the count below must
    // be exactly two.
    loop.tick();
    loop.close();
    EXPECT_EQ(server.recorder().count(), 0u);
    std::size_t received = 0;
    for (const auto& entry : logs.entries()) {
        if (entry.text == "Received event: 'desktop.x'") {
            EXPECT_EQ(entry.level, Level::Debug);
            EXPECT_EQ(entry.target, kTarget);
            ++received;
        }
    }
    EXPECT_EQ(received, 2u);
}

TEST(AnalyticsLoop, ClosingWithBufferedEventsSendsNothing) {
    ScriptedServer server(http_testing::always({200, {}, ""}));
    Loop loop(server.origin());
    loop.push(5);
    // Moves the events from the queue into the loop's buffer, so that closing is tested against
    // buffered events, not queued ones. The loop makes no last flush.
    loop.settle();
    loop.close();
    EXPECT_EQ(server.recorder().count(), 0u);
}

}  // namespace
}  // namespace quenda::analytics
