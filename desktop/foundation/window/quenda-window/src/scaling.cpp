/*
 * Turns each request to check a window's webview scaling into two delayed checks, sent to the
 * event loop as timed window requests. One coroutine on a thread of its own waits on two queues at
 * once: windows to schedule, and checks whose delay has passed. A generation number per window
 * lets a newer schedule supersede the checks still waiting from an older one. The manager ends
 * when its schedule queue closes, so the sender held here must go before the thread is joined.
 */
#include <quenda/window/scaling.hpp>

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/time.hpp>

#include <cstdint>
#include <unordered_map>

namespace quenda::window {
namespace {

struct DueCheck {
    // Compared with the window's latest number when the check falls due; a difference means the
    // window was scheduled again meanwhile.
    std::uint64_t generation = 0;
    WindowId window = 0;
};

// The parameters are taken by value because the task outlives the loop turn that spawns it.
rt::Task<void> notify_after(rt::Duration delay, DueCheck check, rt::mpsc::UnboundedSender<DueCheck> due) {
    auto sleeping = rt::sleep(delay);
    co_await std::move(sleeping);
    (void)due.send(check);  // a closed queue: the manager has ended
}

rt::Task<void> run_scaling_manager(rt::mpsc::Receiver<WindowId> schedules, EventLoopProxy proxy) {
    auto due = rt::mpsc::unbounded_channel<DueCheck>();
    rt::mpsc::UnboundedSender<DueCheck> due_tx = std::move(due.first);
    rt::mpsc::Receiver<DueCheck> due_rx = std::move(due.second);
    std::unordered_map<WindowId, std::uint64_t> generations;
    for (;;) {
        auto scheduling = schedules.recv();
        auto falling_due = due_rx.recv();
        auto next = co_await rt::select(scheduling, falling_due);
        if (next.index() == 0) {
            std::optional<WindowId> window = std::get<0>(next);
            // No value means the schedule queue is closed, the one way out of this loop.
            if (!window) break;
            const std::uint64_t generation = ++generations[*window];
            // Not waited for: dropping the handles leaves the timers running.
            auto first = rt::spawn(notify_after(kFirstScalingCheck, DueCheck{generation, *window}, due_tx));
            auto second = rt::spawn(notify_after(kSecondScalingCheck, DueCheck{generation, *window}, due_tx));
            continue;
        }
        std::optional<DueCheck> check = std::get<1>(next);
        if (!check) continue;  // this loop holds a sender: never closed here
        const auto it = generations.find(check->window);
        // Scheduling window 7 twice in quick succession gives generations 1 and 2: the two checks
        // carrying 1 are dropped here, the two carrying 2 are sent.
        if (it == generations.end() || it->second != check->generation) continue;
        auto sent = proxy.send_event(TimedWindowRequest::make(requests::CheckWebviewScaling{check->window}));
        if (!sent)
            QLOG_ERROR(kManagerTarget, "Unable to send webview scaling error check: {}", sent.error().to_error().message());
    }
    // Timers still asleep find the queue closed when they wake.
    due_rx.close();
}

}  // namespace

WebviewScalingManager WebviewScalingManager::spawn(EventLoopProxy proxy, rt::Clock clock) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<WindowId>();
    auto thread = rt::spawn_thread(
        {.name = "webview-scaling-manager"},
        [rx = std::move(rx), proxy = std::move(proxy), clock = std::move(clock)]() mutable {
            auto runtime = rt::Runtime::current_thread(clock);
            if (!runtime) {
                // The thread ends and drops its receiver: every later schedule is logged as
                // refused, and the windows go on without scale checks.
                QLOG_ERROR(kManagerTarget, "Failed to create the webview scaling manager's runtime: {}",
                           runtime.error().message());
                return;
            }
            runtime->block_on(run_scaling_manager(std::move(rx), std::move(proxy)));
        });
    if (!thread) base::fatal("Failed to spawn webview scaling manager thread");
    return WebviewScalingManager(std::move(tx), std::move(*thread));
}

WebviewScalingManager::~WebviewScalingManager() {
    // The sender goes first: join waits for the manager's loop, which ends only once the schedule
    // queue is closed.
    scheduler_.reset();
    if (thread_) (void)thread_->join();
}

void schedule_scaling_check(const ScalingScheduler& scheduler, WindowId window) {
    if (auto sent = scheduler.send(window); !sent)
        QLOG_ERROR(kManagerTarget, "Unable to send schedule request: {}", sent.error().to_error().message());
}

}  // namespace quenda::window
