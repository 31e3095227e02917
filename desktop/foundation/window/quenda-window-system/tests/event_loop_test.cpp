/*
 * Tests the event loop by recording what its handler sees and comparing it with the expected order
 * as one string of event names joined by spaces. The runner is driven phase by phase first, then
 * whole loops run with a handler that sets the control flow, and last come the proxy and the
 * loop-thread dispatch. Tests about deadlines use a manual clock which a helper thread advances
 * once the loop has reported the end of an iteration, so no real time has to pass. Quit signals
 * change state that belongs to the whole process, so most of those checks run in a child process
 * and report through its exit code.
 */
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/rt/clock.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/window_system/event_loop.hpp>
#include <quenda/window_system/quit_signal.hpp>

#include "loop_recorder.hpp"

namespace quenda::window_system {
namespace {

using namespace std::chrono_literals;
using testing::event_name;
using testing::raw_event_name;

// Puts one space between items, so {"a", "b"} becomes "a b". An empty list gives an empty string,
// which is what the table below expects of a move that emits nothing.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return out;
}

// A count the loop thread raises and a helper thread waits for. The limit only guards
// against a hung loop.
class Counter {
public:
    // Raises the count under the lock, so a waiter can't check the old count and then miss the
    // notification.
    void bump() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Returns at once when the count is already n or more, so a bump made before the wait isn't
    // lost. On a timeout it records a failure but still returns, so the helper goes on to move the
    // clock or send its event and the loop gets its chance to end.
    void wait_for(int n) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 20s, [&] { return count_ >= n; })) ADD_FAILURE() << "the loop hung";
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Makes the loop read time from the manual clock. The tests declare the clock before the loop, so
// it is destroyed after it.
LoopAttributes with_clock(const rt::ManualClock& clock) {
    LoopAttributes attributes;
    attributes.clock = clock.clock();
    return attributes;
}

// Lifts the loop's demand to be created on the main thread; the last test shows both sides.
LoopAttributes any_thread() {
    LoopAttributes attributes;
    attributes.any_thread = true;
    return attributes;
}

// ------------------------------------------------------------------ the runner

enum class From { Uninitialized, Idle, DispatchingMain, DispatchingRedraws, Destroyed };

// One row of the table: the phase the runner is brought to, the phase it is then moved to, and
// what that second move must produce.
struct Transition {
    From from;
    RunnerPhase to;
    std::string events;  // or the fatal error's text
};

class RunnerTransitions : public ::testing::TestWithParam<Transition> {};

// Each row gets a fresh runner. A refused move is reported as a fatal error, so its row is
// compared in the catch; should such a move return instead, the empty event list would differ from
// the expected text and the row would still fail.
TEST_P(RunnerTransitions, EmitTheEventsOfTheTable) {
    const Transition& t = GetParam();
    base::ThreadFatalScope scope;
    rt::ManualClock clock;
    EventLoopRunner runner(clock.clock());
    std::vector<std::string> seen;
    runner.set_handler([&](detail::RawEvent& e, ControlFlow&) { seen.push_back(raw_event_name(e)); });
    // A new runner is already uninitialized, so that case needs no move. The others go straight to
    // their phase from there.
    switch (t.from) {
        case From::Uninitialized: break;
        case From::Idle: runner.move_to(RunnerPhase::Idle); break;
        case From::DispatchingMain: runner.move_to(RunnerPhase::DispatchingMain); break;
        case From::DispatchingRedraws: runner.move_to(RunnerPhase::DispatchingRedraws); break;
        case From::Destroyed: runner.move_to(RunnerPhase::Destroyed); break;
    }
    // Drops the events of the setup move. For a row that starts at Idle these are
    // NewEvents(Startup), MainEventsCleared and RedrawEventsCleared, which would otherwise stand
    // before the events under test.
    seen.clear();
    try {
        runner.move_to(t.to);
        EXPECT_EQ(joined(seen), t.events);
        EXPECT_EQ(runner.phase(), t.to);
    } catch (const base::FatalError& error) {
        EXPECT_EQ(error.message(), t.events);
    }
}

// A move emits the events of the phases it passes over, in order, so jumping ahead can't leave an
// iteration without its brackets. Going back from DispatchingRedraws to DispatchingMain closes the
// running iteration with RedrawEventsCleared and opens the next with NewEvents. The reason is
// Startup only on leaving Uninitialized; after that it is Polling here, as the handler leaves the
// control flow alone. Moving to the phase already held is silent, even for Destroyed, while
// Destroyed can't be left and Uninitialized can't be entered again.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerTransitions,
    ::testing::Values(
        Transition{From::Uninitialized, RunnerPhase::Uninitialized, ""},
        Transition{From::Uninitialized, RunnerPhase::Idle, "NewEvents(Startup) MainEventsCleared RedrawEventsCleared"},
        Transition{From::Uninitialized, RunnerPhase::DispatchingMain, "NewEvents(Startup)"},
        Transition{From::Uninitialized, RunnerPhase::DispatchingRedraws, "NewEvents(Startup) MainEventsCleared"},
        Transition{From::Uninitialized, RunnerPhase::Destroyed,
                   "NewEvents(Startup) MainEventsCleared RedrawEventsCleared LoopEnded"},
        Transition{From::Idle, RunnerPhase::Uninitialized, "cannot move state to Uninitialized"},
        Transition{From::Idle, RunnerPhase::Idle, ""},
        Transition{From::Idle, RunnerPhase::DispatchingMain, "NewEvents(Polling)"},
        Transition{From::Idle, RunnerPhase::DispatchingRedraws, "NewEvents(Polling) MainEventsCleared"},
        Transition{From::Idle, RunnerPhase::Destroyed, "LoopEnded"},
        Transition{From::DispatchingMain, RunnerPhase::Uninitialized, "cannot move state to Uninitialized"},
        Transition{From::DispatchingMain, RunnerPhase::Idle, "MainEventsCleared RedrawEventsCleared"},
        Transition{From::DispatchingMain, RunnerPhase::DispatchingRedraws, "MainEventsCleared"},
        Transition{From::DispatchingMain, RunnerPhase::Destroyed, "MainEventsCleared RedrawEventsCleared LoopEnded"},
        Transition{From::DispatchingRedraws, RunnerPhase::Uninitialized, "cannot move state to Uninitialized"},
        Transition{From::DispatchingRedraws, RunnerPhase::Idle, "RedrawEventsCleared"},
        Transition{From::DispatchingRedraws, RunnerPhase::DispatchingMain, "RedrawEventsCleared NewEvents(Polling)"},
        Transition{From::DispatchingRedraws, RunnerPhase::Destroyed, "RedrawEventsCleared LoopEnded"},
        Transition{From::Destroyed, RunnerPhase::Uninitialized, "cannot move state to Uninitialized"},
        Transition{From::Destroyed, RunnerPhase::Idle, "cannot move state from Destroyed"},
        Transition{From::Destroyed, RunnerPhase::DispatchingMain, "cannot move state from Destroyed"},
        Transition{From::Destroyed, RunnerPhase::Destroyed, ""}));

// Events that arrive out of phase are still delivered in a proper order, with a warning for the
// clear that the runner had to supply itself. Each step here leaves out one explicit move and
// looks for the warning about it.
TEST(Runner, SkippedClearsAreWarned) {
    quenda::testing::LogCapture logs;
    base::ThreadFatalScope scope;
    rt::ManualClock clock;
    EventLoopRunner runner(clock.clock());
    std::vector<std::string> seen;
    runner.set_handler([&](detail::RawEvent& e, ControlFlow&) { seen.push_back(raw_event_name(e)); });
    runner.move_to(RunnerPhase::DispatchingMain);
    // Sent while the runner is still in DispatchingMain, so it emits MainEventsCleared first and
    // is in DispatchingRedraws afterwards. The next move, back to DispatchingMain, therefore skips
    // the explicit RedrawEventsCleared, and the last one, straight to Idle, skips
    // MainEventsCleared.
    runner.send_event(events::RedrawRequested{7});
    EXPECT_EQ(joined(seen), "NewEvents(Startup) MainEventsCleared RedrawRequested");
    EXPECT_TRUE(logs.contains(log::Level::Warn, kRunnerTarget, "RedrawRequested dispatched without explicit MainEventsCleared"));
    runner.move_to(RunnerPhase::DispatchingMain);
    EXPECT_TRUE(logs.contains(log::Level::Warn, kRunnerTarget, "NewEvents emitted without explicit RedrawEventsCleared"));
    runner.move_to(RunnerPhase::Idle);
    EXPECT_TRUE(logs.contains(log::Level::Warn, kRunnerTarget, "RedrawEventsCleared emitted without explicit MainEventsCleared"));
}

// A fatal error raised in the handler doesn't come out of move_to: the runner holds it until it is
// taken. Until then guarded steps give no value and no more events reach the handler, which is why
// RedrawEventsCleared is absent from the list.
TEST(Runner, AFatalErrorStopsEveryLaterStepUntilTaken) {
    base::ThreadFatalScope scope;
    rt::ManualClock clock;
    EventLoopRunner runner(clock.clock());
    std::vector<std::string> seen;
    runner.set_handler([&](detail::RawEvent& e, ControlFlow&) {
        seen.push_back(raw_event_name(e));
        if (std::holds_alternative<events::MainEventsCleared>(e)) base::fatal("first");
    });
    runner.move_to(RunnerPhase::Idle);
    EXPECT_FALSE(runner.guarded_step([] { return 1; }).has_value());
    (void)runner.guarded_step([] { base::fatal("second"); });
    EXPECT_EQ(joined(seen), "NewEvents(Startup) MainEventsCleared");
    // Taking the error gives the first one, not the one from the later step, and clears it, so the
    // next guarded step runs and returns its 2.
    auto error = runner.take_pending_fatal_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "first");
    EXPECT_EQ(runner.guarded_step([] { return 2; }), std::optional<int>(2));
}

// ------------------------------------------------------------------ the loop

TEST(EventLoop, FirstEventIsStartupAndAnExitCannotBeRevoked) {
    // The handler asks for exit code 3 on the first event and for Poll on a later one. The later
    // request has no effect: the loop finishes its iteration and returns 3.
    EventLoop<int> loop;
    std::vector<std::string> seen;
    const int code = loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        seen.push_back(event_name(e));
        if (std::holds_alternative<events::NewEvents>(e)) flow = control_flow::ExitLoop{3};
        if (std::holds_alternative<events::MainEventsCleared>(e)) flow = control_flow::Poll{};
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(joined(seen), "NewEvents(Startup) MainEventsCleared RedrawEventsCleared LoopEnded");
}

// The handler is not entered a second time while it runs. An event sent from inside it is held
// back until it returns, so "handler returns" is recorded before CloseRequested. The exit asked
// for on the first event doesn't drop the held event either.
TEST(EventLoop, AnEventSentInTheHandlerComesAfterItReturns) {
    EventLoop<int> loop;
    std::vector<std::string> seen;
    loop.run([&](LoopEvent<int>& e, const LoopWindowTarget& target, ControlFlow& flow) {
        seen.push_back(event_name(e));
        if (std::holds_alternative<events::NewEvents>(e)) {
            target.runner()->send_event(events::Window{1, window_events::CloseRequested{}});
            seen.push_back("handler returns");
        }
        flow = control_flow::ExitLoop{0};
    });
    EXPECT_EQ(joined(seen),
              "NewEvents(Startup) handler returns CloseRequested MainEventsCleared RedrawEventsCleared LoopEnded");
}

// The handler leaves the control flow alone until the third RedrawEventsCleared, so this also
// shows that a loop polls by default. The exit is set on the last event of an iteration, hence
// LoopEnded follows directly and no fourth NewEvents appears.
TEST(EventLoop, PollIterationsAreBracketed) {
    EventLoop<int> loop;
    std::vector<std::string> seen;
    int cleared = 0;
    loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        seen.push_back(event_name(e));
        if (std::holds_alternative<events::RedrawEventsCleared>(e) && ++cleared == 3) flow = control_flow::ExitLoop{0};
    });
    EXPECT_EQ(joined(seen),
              "NewEvents(Startup) MainEventsCleared RedrawEventsCleared "
              "NewEvents(Polling) MainEventsCleared RedrawEventsCleared "
              "NewEvents(Polling) MainEventsCleared RedrawEventsCleared LoopEnded");
}

// The wait begins at time 0 with its deadline at 200 ms. The clock goes to 199 ms and then to 200
// ms; a wake at the first step would show up as another reason or as additional events in the
// list.
TEST(EventLoop, WaitUntilReachesItsDeadlineNotBefore) {
    rt::ManualClock clock;
    EventLoop<int> loop(with_clock(clock));
    const rt::Instant deadline = clock.now() + 200ms;
    Counter cleared;
    std::thread helper([&] {
        // The clock must not move before the loop has been through its first iteration, so the
        // helper waits for that iteration's RedrawEventsCleared.
        cleared.wait_for(1);
        clock.advance(199ms);
        clock.advance(1ms);
    });
    std::vector<std::string> seen;
    std::optional<WakeReason> reason;
    rt::Instant woke{};
    loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        seen.push_back(event_name(e));
        if (auto* ne = std::get_if<events::NewEvents>(&e)) {
            if (std::holds_alternative<wake::Startup>(ne->reason)) {
                flow = control_flow::WaitUntil{deadline};
            } else {
                reason = ne->reason;
                woke = clock.now();
                flow = control_flow::ExitLoop{0};
            }
        }
        if (std::holds_alternative<events::RedrawEventsCleared>(e)) cleared.bump();
    });
    helper.join();
    ASSERT_TRUE(reason);
    // The clock has moved by exactly 200 ms in all, so now minus 200 ms is the moment the wait
    // began.
    EXPECT_EQ(*reason, WakeReason(wake::DeadlineReached{clock.now() - 200ms, deadline}));
    EXPECT_GE(woke, deadline);
    EXPECT_EQ(joined(seen),
              "NewEvents(Startup) MainEventsCleared RedrawEventsCleared "
              "NewEvents(DeadlineReached) MainEventsCleared RedrawEventsCleared LoopEnded");
}

// A value sent at 50 ms wakes a loop that waits until 200 ms. The reason is WaitInterrupted and
// carries both the start of the wait and the deadline that wasn't reached, and the value is
// delivered in the iteration this wake opens.
TEST(EventLoop, InputBeforeTheDeadlineInterruptsTheWait) {
    rt::ManualClock clock;
    EventLoop<int> loop(with_clock(clock));
    const rt::Instant start = clock.now();
    const rt::Instant deadline = start + 200ms;
    auto proxy = loop.create_proxy();
    Counter cleared;
    std::thread helper([&] {
        cleared.wait_for(1);
        clock.advance(50ms);
        ASSERT_TRUE(proxy.send_event(7));
    });
    std::vector<std::string> seen;
    std::optional<WakeReason> reason;
    loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        seen.push_back(event_name(e));
        if (auto* ne = std::get_if<events::NewEvents>(&e)) {
            if (std::holds_alternative<wake::Startup>(ne->reason)) flow = control_flow::WaitUntil{deadline};
            else reason = ne->reason;
        }
        if (std::holds_alternative<events::User<int>>(e)) flow = control_flow::ExitLoop{0};
        if (std::holds_alternative<events::RedrawEventsCleared>(e)) cleared.bump();
    });
    helper.join();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, WakeReason(wake::WaitInterrupted{start, deadline}));
    EXPECT_EQ(joined(seen),
              "NewEvents(Startup) MainEventsCleared RedrawEventsCleared "
              "NewEvents(WaitInterrupted+deadline) User(7) MainEventsCleared RedrawEventsCleared LoopEnded");
}

// At 0 ms the handler asks to wait until 200 ms. The value that arrives at 50 ms changes this to
// 100 ms, counted from the start of the test and not from the event. The clock stops at 100 ms, so
// the old deadline can't be what ends the loop.
TEST(EventLoop, ASecondWaitUntilReplacesTheFirst) {
    rt::ManualClock clock;
    EventLoop<int> loop(with_clock(clock));
    const rt::Instant start = clock.now();
    auto proxy = loop.create_proxy();
    Counter cleared;
    std::thread helper([&] {
        cleared.wait_for(1);
        clock.advance(50ms);
        ASSERT_TRUE(proxy.send_event(1));
        // The second RedrawEventsCleared tells that the handler has dealt with the value and set
        // the new deadline. Advancing sooner could bring the clock to 100 ms before that deadline
        // exists.
        cleared.wait_for(2);
        // Only the second, earlier deadline can end this wait.
        clock.advance(50ms);
    });
    std::optional<WakeReason> last;
    loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        if (auto* ne = std::get_if<events::NewEvents>(&e)) {
            last = ne->reason;
            if (std::holds_alternative<wake::Startup>(ne->reason)) flow = control_flow::WaitUntil{start + 200ms};
            if (std::holds_alternative<wake::DeadlineReached>(ne->reason)) flow = control_flow::ExitLoop{0};
        }
        if (std::holds_alternative<events::User<int>>(e)) flow = control_flow::WaitUntil{start + 100ms};
        if (std::holds_alternative<events::RedrawEventsCleared>(e)) cleared.bump();
    });
    helper.join();
    ASSERT_TRUE(last);
    // The reason describes the second wait alone: it began at 50 ms and its deadline was 100 ms.
    EXPECT_EQ(*last, WakeReason(wake::DeadlineReached{start + 50ms, start + 100ms}));
}

// Values sent before run are queued and belong to the first iteration. The exit is already set
// when they are delivered, yet all three arrive, in order, ahead of the clears and LoopEnded.
TEST(EventLoop, ExitWaitsForTheIterationToEnd) {
    EventLoop<int> loop;
    auto proxy = loop.create_proxy();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(proxy.send_event(i));
    std::vector<std::string> seen;
    const int code = loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        seen.push_back(event_name(e));
        if (std::holds_alternative<events::NewEvents>(e)) flow = control_flow::ExitLoop{5};
    });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(joined(seen),
              "NewEvents(Startup) User(1) User(2) User(3) MainEventsCleared RedrawEventsCleared LoopEnded");
}

// The error leaves run as an exception, and the iteration is cut off: neither the clears nor
// LoopEnded are emitted after User(1). The same loop object can be run again, and its events begin
// with Startup once more, without the value that was already delivered.
TEST(EventLoop, AFatalErrorReachesTheCallerAndALaterRunStartsAgain) {
    EventLoop<int> loop;
    auto proxy = loop.create_proxy();
    ASSERT_TRUE(proxy.send_event(1));
    std::vector<std::string> seen;
    try {
        loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
            seen.push_back(event_name(e));
            flow = control_flow::Wait{};
            if (std::holds_alternative<events::User<int>>(e)) base::fatal("handler failed");
        });
        ADD_FAILURE() << "run returned";
    } catch (const base::FatalError& error) {
        EXPECT_EQ(error.message(), "handler failed");
    }
    EXPECT_EQ(joined(seen), "NewEvents(Startup) User(1)");
    seen.clear();
    const int code = loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        seen.push_back(event_name(e));
        flow = control_flow::ExitLoop{2};
    });
    EXPECT_EQ(code, 2);
    EXPECT_EQ(joined(seen), "NewEvents(Startup) MainEventsCleared RedrawEventsCleared LoopEnded");
}

// The handler asks for Wait on every event, so nothing but the signal, which it sends to its own
// process at startup, can bring the loop to its end.
TEST(EventLoop, SigtermEndsTheLoopWithZero) {
    EventLoop<int> loop;
    std::vector<std::string> seen;
    const int code = loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        seen.push_back(event_name(e));
        flow = control_flow::Wait{};
        if (auto* ne = std::get_if<events::NewEvents>(&e); ne && std::holds_alternative<wake::Startup>(ne->reason))
            ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(code, 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "LoopEnded");
    // The loop has read its quit; the signal stays seen for what watches beside the loop.
    pollfd seen_fd{quit_signals_seen_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&seen_fd, 1, 0), 1);
}

// The process's end tells a quit signal from a quit request by the seen descriptor, read as
// soon as the loop woken by the listener's ends. The handler may run on another thread than
// that loop's: the signal must be seen by the time the listener wakes, not a moment after.
// Both threads share one processor, and the handler's runs at the lowest priority, so the
// woken listener runs at once, before the handler's thread has done anything more. Exits
// with 0 when the signal was seen.
[[noreturn]] void signal_seen_once_the_listener_wakes() {
    // The listener is made before the signals are blocked and the thread is started. The new
    // thread inherits the blocked mask and then lifts it for itself, so of these two threads only
    // that one can take SIGTERM. A signal sent before it does so stays pending until then.
    const QuitListener listener;
    sigset_t quits;
    sigemptyset(&quits);
    sigaddset(&quits, SIGINT);
    sigaddset(&quits, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &quits, nullptr);
    // The processor is fixed before the thread is created, since a new thread inherits its
    // creator's affinity. The exit codes from 2 to 4 mean that the setup or the wait failed, so
    // they can't be taken for 1, the signal not being seen.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) std::_Exit(2);
    std::thread handler([&] {
        // On Linux a thread id given here changes the priority of that thread alone. It has to
        // happen before the signals are unblocked, as a pending SIGTERM may be handled right at
        // that call.
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) != 0) std::_Exit(3);
        ::pthread_sigmask(SIG_UNBLOCK, &quits, nullptr);
        pollfd quit{listener.fd(), POLLIN, 0};
        (void)::poll(&quit, 1, -1);
    });
    ::kill(::getpid(), SIGTERM);
    pollfd quit{listener.fd(), POLLIN, 0};
    if (::poll(&quit, 1, 10'000) != 1) std::_Exit(4);
    pollfd seen{quit_signals_seen_fd(), POLLIN, 0};
    // Looked at without waiting, and before the join: joining would give the handler's thread time
    // to finish, and a signal marked as seen too late would then pass.
    const bool was_seen = ::poll(&seen, 1, 0) == 1;
    handler.join();
    std::_Exit(was_seen ? 0 : 1);
}

// Each try in a process of its own, since the seen descriptor stays readable for the process.
TEST(QuitSignalDeathTest, ASignalHandledOnAnotherThreadIsSeenOnceTheListenerWakes) {
    // In this style the child process starts the test program anew instead of continuing from a
    // fork, so it begins without the signal state that earlier tests left in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The outcome depends on how two threads are scheduled, so one good try would prove little.
    for (int attempt = 0; attempt < 5; ++attempt)
        EXPECT_EXIT(signal_seen_once_the_listener_wakes(), ::testing::ExitedWithCode(0), "") << "try " << attempt;
}

// The loop has ended and its listener has gone while the quit goes on: quit signals then
// still reach the handler instead of ending the process, and each one is counted. Exits with
// 0 when all four were counted.
[[noreturn]] void signals_after_the_last_listener() {
    { const QuitListener listener; }
    // Four signals of three kinds: with SIGTERM sent twice, a count of 4 shows that deliveries are
    // counted and not just the kinds seen.
    for (const int signal : {SIGTERM, SIGTERM, SIGINT, SIGHUP}) ::kill(::getpid(), signal);
    // Another thread may take a signal, a moment later.
    int counted = 0;
    pollfd each{quit_signals_each_fd(), POLLIN, 0};
    while (counted < 4 && ::poll(&each, 1, 10'000) == 1) {
        char bytes[8];
        // Each byte read stands for one signal. The inner loop empties the descriptor and ends
        // when a read gives nothing more, which relies on the descriptor not blocking; the poll
        // outside then waits for signals still on their way.
        for (ssize_t n; (n = ::read(each.fd, bytes, sizeof bytes)) > 0;) counted += static_cast<int>(n);
    }
    std::_Exit(counted == 4 ? 0 : 1);
}

TEST(QuitSignalDeathTest, SignalsAfterTheLastListenerHasGoneAreCaughtAndCounted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(signals_after_the_last_listener(), ::testing::ExitedWithCode(0), "");
}

// Whether the signal is ignored.
bool ignored_now(int signal) {
    // With no new action given, sigaction only reports the current one, so asking changes nothing.
    // A failed call counts as not ignored.
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A process whose starter ignored SIGHUP and SIGINT (nohup, a shell's background job) keeps them
// ignored once a listener has installed the handlers, and only SIGTERM quits it. A signal a
// process sends itself reaches it before the send returns, so by the time SIGTERM's has, the two
// before it were either dropped or counted. Exits with 0 when they stay ignored and SIGTERM alone
// was counted.
[[noreturn]] void signals_ignored_at_the_start() {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    // Made after the two signals are set to ignored, because the handlers' installation has to
    // find them that way.
    const QuitListener listener;
    if (!ignored_now(SIGHUP) || !ignored_now(SIGINT)) std::_Exit(1);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) ::kill(::getpid(), signal);
    pollfd quit{listener.fd(), POLLIN, 0};
    if (::poll(&quit, 1, 10'000) != 1) std::_Exit(2);
    // The listener has woken, so SIGTERM has been handled. Had SIGHUP or SIGINT been caught as
    // well, the count would be 2 or 3 instead of 1.
    int counted = 0;
    char bytes[8];
    for (ssize_t n; (n = ::read(quit_signals_each_fd(), bytes, sizeof bytes)) > 0;) counted += static_cast<int>(n);
    std::_Exit(counted == 1 ? 0 : 3);
}

TEST(QuitSignalDeathTest, SignalsIgnoredAtTheStartStayIgnoredAndSigtermStillQuits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(signals_ignored_at_the_start(), ::testing::ExitedWithCode(0), "");
}

// A process started with SIGHUP ignored and SIGINT not: a thread that holds what was ignored
// holds SIGHUP alone, and a child it starts that a spawner resets to the defaults (as GLib's
// does in every child) outlives a SIGHUP, which it holds, and dies of the SIGTERM after it (a
// pending SIGHUP would have been taken first). Exits with 0 when so.
[[noreturn]] void a_child_reset_to_the_defaults_holds_what_was_ignored_at_the_start() {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_DFL);
    const QuitListener listener;
    // Blocks the ignored signals in the calling thread. The mask matters because a child inherits
    // it, and resetting a signal's action to the default doesn't unblock it.
    hold_ignored_quit_signals();
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // The call above passes no new set, so it only reads the thread's mask. SIGINT must be absent,
    // since its action was the default when the listener was made.
    if (!sigismember(&mask, SIGHUP) || sigismember(&mask, SIGINT)) std::_Exit(1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t reset;
    sigemptyset(&reset);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&reset, signal);
    // Only the actions are reset in the child. The flags don't ask for a new signal mask, so
    // SIGHUP stays blocked there and remains pending when it is sent.
    posix_spawnattr_setsigdefault(&attributes, &reset);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    const int spawned = ::posix_spawn(&child, "/bin/sleep", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) std::_Exit(2);
    ::kill(child, SIGHUP);
    ::kill(child, SIGTERM);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) std::_Exit(3);
    // The signal that ended the child decides. If SIGHUP weren't held, its default action would
    // have ended the child and WTERMSIG would give SIGHUP; if neither signal did, sleep would
    // return normally after 30 seconds. Both give 4.
    std::_Exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 4);
}

TEST(QuitSignalDeathTest, AChildResetToTheDefaultsHoldsWhatWasIgnoredAtTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(a_child_reset_to_the_defaults_holds_what_was_ignored_at_the_start(), ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------------ proxy and dispatch

TEST(EventLoopProxy, TenValuesArriveInOrder) {
    EventLoop<int> loop;
    auto proxy = loop.create_proxy();
    std::thread sender([proxy] {
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(proxy.send_event(i));
    });
    std::vector<int> values;
    loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        flow = control_flow::Wait{};
        if (auto* user = std::get_if<events::User<int>>(&e)) values.push_back(user->value);
        if (values.size() == 10) flow = control_flow::ExitLoop{0};
    });
    sender.join();
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A send from inside the handler is queued like one from another thread: "sent" is recorded before
// User(42). The value still arrives in the same iteration, before MainEventsCleared.
TEST(EventLoopProxy, ASendFromTheLoopThreadArrivesLater) {
    EventLoop<int> loop;
    auto proxy = loop.create_proxy();
    std::vector<std::string> seen;
    loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        seen.push_back(event_name(e));
        flow = control_flow::Wait{};
        if (auto* ne = std::get_if<events::NewEvents>(&e); ne && std::holds_alternative<wake::Startup>(ne->reason)) {
            EXPECT_TRUE(proxy.send_event(42));
            seen.push_back("sent");
        }
        if (std::holds_alternative<events::User<int>>(e)) flow = control_flow::ExitLoop{0};
    });
    EXPECT_EQ(joined(seen), "NewEvents(Startup) sent User(42) MainEventsCleared RedrawEventsCleared LoopEnded");
}

// The proxy may outlive its loop. A send then fails and the error hands the value back, so the
// caller doesn't lose what it tried to send.
TEST(EventLoopProxy, AfterTheLoopTheValueComesBack) {
    std::optional<EventLoopProxy<std::string>> proxy;
    {
        EventLoop<std::string> loop;
        proxy.emplace(loop.create_proxy());
    }
    auto sent = proxy->send_event("kept");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().value, "kept");
    EXPECT_EQ(sent.error().to_error().message(), "Tried to wake up a closed `EventLoop`");
}

// On the loop thread the function runs before the call returns. From another thread it is queued,
// and run_on_loop_thread returns without waiting for it.
TEST(RunOnLoopThread, AtOnceOnTheLoopThreadLaterFromAnother) {
    EventLoop<int> loop;
    LoopThreadDispatch dispatch = loop.window_target().dispatch();
    auto proxy = loop.create_proxy();
    std::vector<std::string> seen;
    loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        flow = control_flow::Wait{};
        if (std::holds_alternative<events::User<int>>(e)) flow = control_flow::ExitLoop{0};
        auto* ne = std::get_if<events::NewEvents>(&e);
        if (!ne || !std::holds_alternative<wake::Startup>(ne->reason)) return;
        dispatch.run_on_loop_thread([&] { seen.push_back("here"); });
        seen.push_back("after here");
        // The loop thread is busy in this handler while the other thread posts.
        std::thread other([&] {
            EXPECT_FALSE(dispatch.is_loop_thread());
            dispatch.run_on_loop_thread([&] {
                seen.push_back("posted");
                EXPECT_TRUE(proxy.send_event(1));
            });
        });
        // Joining inside the handler works only because the post doesn't wait: the loop thread
        // can't run the posted function until this handler returns, so a waiting call would block
        // both threads for good. The posted function then sends the value that ends the loop.
        other.join();
        seen.push_back("handler returns");
    });
    EXPECT_EQ(joined(seen), "here after here handler returns posted");
}

// Creating the loop on another thread is a fatal error, which ends that thread's function and
// comes back as the error of its join. With any_thread set, the loop can be created and run there,
// and its exit code 4 is returned through the join.
TEST(EventLoop, CreationOffTheMainThreadNeedsAnyThread) {
    auto refused = rt::spawn_thread({.name = "off-main"}, [] { EventLoop<int> loop; });
    ASSERT_TRUE(refused);
    auto result = refused->join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(
        "Initializing the event loop outside of the main thread is a significant cross-platform compatibility hazard."))
        << result.error().message();

    auto allowed = rt::spawn_thread({.name = "any-thread"}, [] {
        EventLoop<int> loop(any_thread());
        return loop.run([](LoopEvent<int>&, const LoopWindowTarget&, ControlFlow& flow) { flow = control_flow::ExitLoop{4}; });
    });
    ASSERT_TRUE(allowed);
    auto code = allowed->join();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 4);
}

}  // namespace
}  // namespace quenda::window_system
