#pragma once

// Sleeps and intervals over an injectable Clock.

#include <memory>
#include <optional>
#include <utility>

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
// select may create and drop tick futures freely. On the real clock the timer of the next
// tick is the Interval's own and stays armed when a tick future is dropped, so an actor loop
// that waits on a tick beside its other sources arms one timer per tick, not one per event
// (a dropped future may leave one spurious wake behind). On a manual clock each tick future
// arms and disarms its own, so a test counting armed timers sees only the waits in progress.
class Interval {
public:
    Interval(Duration period, MissedTickBehavior behavior, Clock clock);
    Interval(Interval&& other) noexcept = default;
    Interval& operator=(Interval&& other) noexcept {
        if (this != &other) {
            disarm_kept();
            clock_ = std::move(other.clock_);
            period_ = other.period_;
            behavior_ = other.behavior_;
            next_ = other.next_;
            kept_ = std::move(other.kept_);
        }
        return *this;
    }
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;
    ~Interval() { disarm_kept(); }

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
    void disarm_kept() {
        if (kept_) clock_.impl().disarm(std::exchange(kept_, nullptr));
    }

    Clock clock_;
    Duration period_;
    MissedTickBehavior behavior_;
    Instant next_;
    std::shared_ptr<detail::TimerEntry> kept_;  // real clock: the armed timer of next_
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
        iv.disarm_kept();  // armed for the tick just taken
        return true;
    }
    std::shared_ptr<detail::TimerEntry>& entry = iv.clock_.is_manual() ? entry_ : iv.kept_;
    if (!entry) {
        entry = iv.clock_.impl().arm(iv.next_, waker);
        return false;
    }
    // A timer fired for this deadline but the clock read earlier: poll again at once.
    if (entry->fired_or_register(waker)) {
        waker.wake();
    }
    return false;
}

}  // namespace quenda::rt
