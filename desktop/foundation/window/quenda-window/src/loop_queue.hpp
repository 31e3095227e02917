#pragma once

// The headless loop's queue: unbounded, many posting threads, the loop's thread woken
// through an eventfd it polls beside the quit signals.

#include <quenda/window/handle.hpp>

#include <deque>
#include <expected>
#include <mutex>

namespace quenda::window::detail {

struct LoopQueue final : RequestSink {
    LoopQueue();
    ~LoopQueue() override;
    LoopQueue(const LoopQueue&) = delete;
    LoopQueue& operator=(const LoopQueue&) = delete;

    std::expected<void, LoopClosed> push(TimedWindowRequest request) override;
    [[nodiscard]] bool closed() const override;
    // Everything queued, in order.
    std::deque<TimedWindowRequest> take_all();
    // Refuses further requests; returns what was still queued.
    std::deque<TimedWindowRequest> close();

    int wake_fd = -1;  // readable while requests wait

private:
    mutable std::mutex mutex_;
    std::deque<TimedWindowRequest> queue_;
    bool closed_ = false;
};

}  // namespace quenda::window::detail
