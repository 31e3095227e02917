#pragma once

// The injectable clock. Every sleep, interval and timer of this library reads a Clock:
// the real monotonic clock, or a ManualClock that only moves when a test advances it, so
// that no test ever waits on real time. A runtime carries the clock its tasks use
// (RuntimeOptions::clock); sleep() and Interval take the current runtime's clock unless one
// is given.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <quenda/rt/future.hpp>

namespace quenda::rt {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

namespace detail {

// One armed timer: fires once, waking the latest registered waker.
class TimerEntry {
public:
    virtual ~TimerEntry() = default;

    [[nodiscard]] bool fired() const {
        std::lock_guard lock(mutex_);
        return fired_;
    }
    // Registers the waker unless the timer has fired; returns whether it has.
    bool fired_or_register(const Waker& waker) {
        std::lock_guard lock(mutex_);
        if (!fired_) register_waker(waker_, waker);
        return fired_;
    }
    void fire() {
        std::lock_guard lock(mutex_);
        fired_ = true;
        Waker w = std::move(waker_);
        w.wake();
    }

private:
    mutable std::mutex mutex_;
    bool fired_ = false;
    Waker waker_;
};

class ClockImpl {
public:
    virtual ~ClockImpl() = default;
    [[nodiscard]] virtual Instant now() const = 0;
    // Arms a timer that fires at `deadline` (at once when it has passed).
    virtual std::shared_ptr<TimerEntry> arm(Instant deadline, const Waker& waker) = 0;
    // Forgets a timer that is no longer wanted.
    virtual void disarm(const std::shared_ptr<TimerEntry>& entry) = 0;
    [[nodiscard]] virtual bool is_manual() const = 0;
};

class ManualClockImpl;

}  // namespace detail

// A cheap, copyable handle to a clock.
class Clock {
public:
    // The real monotonic clock.
    static Clock real();

    explicit Clock(std::shared_ptr<detail::ClockImpl> impl) : impl_(std::move(impl)) {}

    [[nodiscard]] Instant now() const { return impl_->now(); }
    [[nodiscard]] bool is_manual() const { return impl_->is_manual(); }
    [[nodiscard]] detail::ClockImpl& impl() const { return *impl_; }
    friend bool operator==(const Clock& a, const Clock& b) { return a.impl_ == b.impl_; }

private:
    std::shared_ptr<detail::ClockImpl> impl_;
};

// A clock that stands still until advanced. Copies share the same time. Safe to use from
// any thread.
class ManualClock {
public:
    // Starts at `start` (by default the steady clock's epoch).
    explicit ManualClock(Instant start = Instant{});

    [[nodiscard]] Clock clock() const;
    operator Clock() const { return clock(); }  // NOLINT: a manual clock is a clock

    [[nodiscard]] Instant now() const;
    // Moves time forward by `by` and fires every timer whose deadline has come.
    void advance(Duration by) const;
    // Jumps to the earliest armed deadline and fires what is due; false when none is armed.
    bool advance_to_next_timer() const;
    // Number of armed timers (sleeps and interval waits that have been polled and are pending).
    [[nodiscard]] std::size_t armed_timers() const;
    // Blocks the calling plain thread until at least `count` timers are armed: lets a test
    // advance only once the task it drives has really gone to sleep.
    void wait_for_armed_timers(std::size_t count) const;

private:
    std::shared_ptr<detail::ManualClockImpl> impl_;
};

// The clock of the runtime running on this thread, or the real clock elsewhere.
Clock current_clock();

}  // namespace quenda::rt
