#pragma once

// Sleeps and intervals over an injectable Clock.

#include <memory>
#include <optional>

#include <quenda/rt/clock.hpp>
#include <quenda/rt/future.hpp>

namespace quenda::rt {

// Completes once the clock reaches its deadline.
class Sleep : public FutureBase<Sleep> {
public:
    Sleep(Clock clock, Instant deadline) : clock_(std::move(clock)), deadline_(deadline) {}
    Sleep(Sleep&& other) noexcept = default;
    Sleep& operator=(Sleep&&) = delete;
    Sleep(const Sleep&) = delete;
    ~Sleep() {
        if (entry_) clock_.impl().disarm(entry_);
    }

    [[nodiscard]] Instant deadline() const { return deadline_; }

    bool poll(const Waker& waker) {
        if (clock_.now() >= deadline_) return true;
        if (!entry_) {
            entry_ = clock_.impl().arm(deadline_, waker);
            return false;
        }
        return entry_->fired_or_register(waker);
    }
    void take() {}

private:
    Clock clock_;
    Instant deadline_;
    std::shared_ptr<detail::TimerEntry> entry_;
};

// A sleep of `duration` from now, on the current runtime's clock (or the given one).
Sleep sleep(Duration duration);
Sleep sleep(Duration duration, const Clock& clock);
Sleep sleep_until(Instant deadline);
Sleep sleep_until(Instant deadline, const Clock& clock);

// Sleeps on a plain thread (fatal on a runtime thread).
void blocking_sleep(Duration duration, const Clock& clock = Clock::real());

// What an interval does when ticks were missed because its owner was busy.
enum class MissedTickBehavior {
    // Catch up: tick at once for every missed tick, keeping the original schedule.
    Burst,
    // Tick once at once; the next tick comes one full period after that late one.
    Delay,
};

// A periodic timer: the first tick completes at once, then one tick every period.
// The Interval keeps its schedule between waits; tick() makes a fresh wait each time, so a
// select may create and drop tick futures freely.
class Interval {
public:
    Interval(Duration period, MissedTickBehavior behavior, Clock clock);

    class TickFuture : public FutureBase<TickFuture> {
    public:
        explicit TickFuture(Interval& interval) : interval_(&interval) {}
        TickFuture(TickFuture&& other) noexcept = default;
        TickFuture& operator=(TickFuture&&) = delete;
        ~TickFuture() {
            if (entry_) interval_->clock_.impl().disarm(entry_);
        }

        bool poll(const Waker& waker);
        // The scheduled instant of the tick (not the time it was observed).
        Instant take() { return *tick_; }

    private:
        Interval* interval_;
        std::shared_ptr<detail::TimerEntry> entry_;
        std::optional<Instant> tick_;
    };

    // Waits for the next tick; yields its scheduled instant.
    TickFuture tick() { return TickFuture(*this); }

    [[nodiscard]] Duration period() const { return period_; }
    [[nodiscard]] MissedTickBehavior missed_tick_behavior() const { return behavior_; }
    // The instant of the next tick.
    [[nodiscard]] Instant next_tick() const { return next_; }

private:
    Clock clock_;
    Duration period_;
    MissedTickBehavior behavior_;
    Instant next_;
};

// An interval on the current runtime's clock; missed ticks burst unless said otherwise.
Interval interval(Duration period, MissedTickBehavior behavior = MissedTickBehavior::Burst);

inline bool Interval::TickFuture::poll(const Waker& waker) {
    Interval& iv = *interval_;
    const Instant now = iv.clock_.now();
    if (now >= iv.next_) {
        tick_ = iv.next_;
        iv.next_ = iv.behavior_ == MissedTickBehavior::Burst ? iv.next_ + iv.period_ : now + iv.period_;
        if (entry_) {
            iv.clock_.impl().disarm(entry_);
            entry_.reset();
        }
        return true;
    }
    if (!entry_) {
        entry_ = iv.clock_.impl().arm(iv.next_, waker);
        return false;
    }
    // A timer fired for this deadline but the clock read earlier: poll again at once.
    if (entry_->fired_or_register(waker)) {
        waker.wake();
    }
    return false;
}

}  // namespace quenda::rt
