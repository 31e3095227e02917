// The webview scaling manager on a manual clock: each schedule gives two checks, 100 ms and
// 1 s later, and a newer schedule for the same window cancels the older one's pending checks.
// The checks land in a queue of the test's, stamped with the clock's time.

#include <quenda/testing/log_capture.hpp>
#include <quenda/window/scaling.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace quenda::window {
namespace {

using namespace std::chrono_literals;
using quenda::log::Level;

struct Check {
    WindowId window;
    rt::Duration at;
    friend bool operator==(const Check&, const Check&) = default;
};
void PrintTo(const Check& c, std::ostream* os) {
    *os << "{" << c.window << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count() << " ms}";
}

// The loop's side: what the scaling manager posts, or refusals once it is closed.
class Collector final : public detail::RequestSink {
public:
    std::expected<void, LoopClosed> push(TimedWindowRequest request) override {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(LoopClosed{std::move(request)});
        if (auto* c = std::get_if<requests::CheckWebviewScaling>(&request.request))
            checks_.push_back({c->window, request.created.time_since_epoch()});
        return {};
    }
    bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::vector<Check> checks() const {
        std::lock_guard lock(mutex_);
        return checks_;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Check> checks_;
    bool closed_ = false;
};

bool arrives(const std::function<bool()>& check) {
    for (int i = 0; i < 4000; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class ScalingManager : public ::testing::Test {
protected:
    rt::ManualClock clock;
    std::shared_ptr<Collector> collector = std::make_shared<Collector>();
    std::optional<WebviewScalingManager> scaling = WebviewScalingManager::spawn(EventLoopProxy(collector), clock);
    std::optional<ScalingScheduler> scheduler = scaling->take_scheduler();
    std::size_t armed = 0;

    ~ScalingManager() override {
        scheduler.reset();
        scaling.reset();
    }

    // Schedules at the clock's time and waits until the two timers are set.
    void schedule(WindowId window) {
        armed = clock.armed_timers() + 2;
        schedule_scaling_check(*scheduler, window);
        clock.wait_for_armed_timers(armed);
    }
    void advance_to(rt::Duration at) { clock.advance(at - clock.now().time_since_epoch()); }
    // Moves to `at` and waits until `count` checks have come in all.
    bool checks_at(rt::Duration at, std::size_t count) {
        advance_to(at);
        return arrives([&] { return collector->checks().size() >= count; });
    }
    // Every check due so far has come in: a check scheduled for another window after them has.
    std::vector<Check> all_checks() {
        advance_to(clock.now().time_since_epoch() + 3s);
        const std::size_t before = collector->checks().size();
        schedule(999);
        advance_to(clock.now().time_since_epoch() + 100ms);
        arrives([&] { return collector->checks().size() > before; });
        auto out = collector->checks();
        std::erase_if(out, [](const Check& c) { return c.window == 999; });
        return out;
    }
};

TEST_F(ScalingManager, ABurstOfSchedulesGivesTwoChecksAfterItsLast) {
    schedule(4);
    advance_to(20ms);
    schedule(4);
    advance_to(50ms);
    schedule(4);
    ASSERT_TRUE(checks_at(150ms, 1));
    ASSERT_TRUE(checks_at(1050ms, 2));
    EXPECT_EQ(all_checks(), (std::vector<Check>{{4, 150ms}, {4, 1050ms}}));
}

TEST_F(ScalingManager, AScheduleAfterTheFirstShortCheckKeepsThatCheck) {
    schedule(4);
    ASSERT_TRUE(checks_at(100ms, 1));
    advance_to(500ms);
    schedule(4);
    ASSERT_TRUE(checks_at(600ms, 2));
    ASSERT_TRUE(checks_at(1500ms, 3));
    EXPECT_EQ(all_checks(), (std::vector<Check>{{4, 100ms}, {4, 600ms}, {4, 1500ms}}));
}

TEST_F(ScalingManager, WindowsDoNotCancelEachOther) {
    schedule(3);
    schedule(4);
    ASSERT_TRUE(checks_at(100ms, 2));
    ASSERT_TRUE(checks_at(1000ms, 4));
    auto checks = all_checks();
    // The two windows' checks of one moment come in either order.
    std::sort(checks.begin(), checks.end(), [](const Check& a, const Check& b) {
        return a.at != b.at ? a.at < b.at : a.window < b.window;
    });
    EXPECT_EQ(checks, (std::vector<Check>{{3, 100ms}, {4, 100ms}, {3, 1000ms}, {4, 1000ms}}));
}

TEST_F(ScalingManager, ACheckForALoopThatHasEndedIsLoggedAndTheManagerGoesOn) {
    quenda::testing::LogCapture logs;
    schedule(5);
    collector->close();
    advance_to(100ms);
    EXPECT_TRUE(arrives([&] {
        return logs.contains(Level::Error, "quenda_window::manager",
                             "Unable to send webview scaling error check: Tried to wake up a closed `EventLoop`");
    }));
    advance_to(1000ms);
    EXPECT_TRUE(arrives([&] { return logs.matching("Unable to send webview scaling error check").size() == 2; }));
}

TEST(ScalingSchedule, AGoneScalingManagerIsLogged) {
    quenda::testing::LogCapture logs;
    auto channel = rt::mpsc::unbounded_channel<WindowId>();
    channel.second.close();
    schedule_scaling_check(channel.first, 2);
    EXPECT_TRUE(logs.contains(Level::Error, "quenda_window::manager", "Unable to send schedule request: channel closed"));
}

}  // namespace
}  // namespace quenda::window
