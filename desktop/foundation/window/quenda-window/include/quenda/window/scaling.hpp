#pragma once

// The webview scaling manager: after a window's resizing settles it asks the window manager
// to check that the page's width still matches the window. Each schedule for a window starts
// two checks, 100 ms and 1 s later; a check goes through only when no newer schedule for the
// same window came in meanwhile.

#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/window/handle.hpp>

#include <optional>
#include <utility>

namespace quenda::window {

using ScalingScheduler = rt::mpsc::UnboundedSender<WindowId>;

inline constexpr rt::Duration kFirstScalingCheck = std::chrono::milliseconds(100);
inline constexpr rt::Duration kSecondScalingCheck = std::chrono::seconds(1);

class WebviewScalingManager {
public:
    // Starts the thread "webview-scaling-manager" with its own runtime on `clock`; the
    // process stops when the thread cannot be started.
    static WebviewScalingManager spawn(EventLoopProxy proxy, rt::Clock clock = rt::Clock::real());

    WebviewScalingManager(WebviewScalingManager&& other) noexcept
        : scheduler_(std::exchange(other.scheduler_, std::nullopt)), thread_(std::exchange(other.thread_, std::nullopt)) {}
    WebviewScalingManager& operator=(WebviewScalingManager&&) = delete;
    // Drops the scheduler if it is still here and waits for the thread, which ends once
    // every scheduler is gone.
    ~WebviewScalingManager();

    // The one scheduler, for the window manager's loop; empty once taken.
    [[nodiscard]] std::optional<ScalingScheduler> take_scheduler() { return std::exchange(scheduler_, std::nullopt); }

private:
    WebviewScalingManager(ScalingScheduler scheduler, rt::ThreadJoinHandle<void> thread)
        : scheduler_(std::move(scheduler)), thread_(std::move(thread)) {}
    std::optional<ScalingScheduler> scheduler_;
    std::optional<rt::ThreadJoinHandle<void>> thread_;
};

// Asks for a check of the window without waiting; "Unable to send schedule request: " when
// the scaling manager has gone.
void schedule_scaling_check(const ScalingScheduler& scheduler, WindowId window);

}  // namespace quenda::window
