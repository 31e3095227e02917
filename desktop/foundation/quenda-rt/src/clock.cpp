#include <quenda/rt/clock.hpp>
#include <quenda/rt/time.hpp>

#include <quenda/rt/thread.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"

#include <pthread.h>

namespace quenda::rt {

namespace detail {

namespace {

// A test's wait for timers that never come fails saying so, before its own time limit.
constexpr std::chrono::seconds kArmedTimersLimit{60};

// Real timers of every runtime and plain thread live on one small thread of their own, so a
// sleep works wherever it is polled and never ties a future to one runtime's lifetime. Every
// operation on a timer object is posted to that thread, which alone touches them.
class TimerService {
public:
    TimerService() : work_(asio::make_work_guard(io_)) {
        auto started = spawn_thread(ThreadOptions{"rt-timer", std::nullopt, std::nullopt}, [this] { io_.run(); });
        if (!started) base::fatal("Failed to start the timer thread: " + started.error().detailed());
        thread_.emplace(std::move(*started));
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::optional<ThreadJoinHandle<void>> thread_;
};

// The service, and the lock its making takes. A process forked from this one (a test's
// unprivileged child) has no timer thread: it makes a service of its own at its first timer,
// the parent's left as it was (its lock may have been held at the fork).
struct TimerServiceSlot {
    std::mutex* making = new std::mutex();
    std::atomic<TimerService*> service{nullptr};
};

TimerServiceSlot& timer_service_slot() {
    static TimerServiceSlot* const slot = new TimerServiceSlot();
    return *slot;
}

void forget_timer_service_in_child() {
    TimerServiceSlot& slot = timer_service_slot();
    slot.making = new std::mutex();
    slot.service.store(nullptr, std::memory_order_relaxed);
}

TimerService& timer_service() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, forget_timer_service_in_child);
    (void)registered;
    TimerServiceSlot& slot = timer_service_slot();
    if (TimerService* service = slot.service.load(std::memory_order_acquire)) return *service;
    const std::lock_guard lock(*slot.making);
    if (TimerService* service = slot.service.load(std::memory_order_acquire)) return *service;
    // Never destroyed: timers may be armed until the very end of the process.
    auto* service = new TimerService();
    slot.service.store(service, std::memory_order_release);
    return *service;
}

class RealTimerEntry final : public TimerEntry {
public:
    std::optional<asio::steady_timer> timer;  // only touched on the timer thread
};

class RealClockImpl final : public ClockImpl {
public:
    [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }

    std::shared_ptr<TimerEntry> arm(Instant deadline, const Waker& waker) override {
        auto entry = std::make_shared<RealTimerEntry>();
        entry->fired_or_register(waker);
        auto& io = timer_service().io();
        asio::post(io, [entry, deadline, &io] {
            entry->timer.emplace(io, deadline);
            entry->timer->async_wait([entry](const std::error_code& error) {
                if (!error) entry->fire();
                entry->timer.reset();  // so the timer object never leaves this thread
            });
        });
        return entry;
    }

    void disarm(const std::shared_ptr<TimerEntry>& entry) override {
        if (entry->fired()) return;
        auto real = std::static_pointer_cast<RealTimerEntry>(entry);
        asio::post(timer_service().io(), [real] {
            if (real->timer) real->timer->cancel();
        });
    }

    [[nodiscard]] bool is_manual() const override { return false; }
};

}  // namespace

class ManualClockImpl final : public ClockImpl {
public:
    explicit ManualClockImpl(Instant start) : now_(start) {}

    struct Entry final : TimerEntry {
        std::multimap<Instant, std::shared_ptr<Entry>>::iterator position;
        bool armed = false;
    };

    [[nodiscard]] Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    std::shared_ptr<TimerEntry> arm(Instant deadline, const Waker& waker) override {
        auto entry = std::make_shared<Entry>();
        entry->fired_or_register(waker);
        {
            std::lock_guard lock(mutex_);
            if (deadline > now_) {
                entry->position = timers_.emplace(deadline, entry);
                entry->armed = true;
                cv_.notify_all();
                return entry;
            }
        }
        entry->fire();
        return entry;
    }

    void disarm(const std::shared_ptr<TimerEntry>& entry) override {
        auto& manual = static_cast<Entry&>(*entry);
        std::lock_guard lock(mutex_);
        if (manual.armed) {
            timers_.erase(manual.position);
            manual.armed = false;
        }
    }

    [[nodiscard]] bool is_manual() const override { return true; }

    void advance(Duration by) {
        std::vector<std::shared_ptr<Entry>> due;
        {
            std::lock_guard lock(mutex_);
            now_ += by;
            take_due_locked(due);
        }
        for (auto& entry : due) entry->fire();
    }

    bool advance_to_next_timer() {
        std::vector<std::shared_ptr<Entry>> due;
        {
            std::lock_guard lock(mutex_);
            if (timers_.empty()) return false;
            if (timers_.begin()->first > now_) now_ = timers_.begin()->first;
            take_due_locked(due);
        }
        for (auto& entry : due) entry->fire();
        return true;
    }

    [[nodiscard]] std::size_t armed() const {
        std::lock_guard lock(mutex_);
        return timers_.size();
    }

    void wait_for_armed(std::size_t count) const {
        std::unique_lock lock(mutex_);
        if (cv_.wait_for(lock, kArmedTimersLimit, [&] { return timers_.size() >= count; })) return;
        base::fatal("A manual clock waited " + std::to_string(kArmedTimersLimit.count()) + " s for " +
                    std::to_string(count) + " armed timers; " + std::to_string(timers_.size()) + " are armed");
    }

private:
    void take_due_locked(std::vector<std::shared_ptr<Entry>>& due) {
        while (!timers_.empty() && timers_.begin()->first <= now_) {
            auto entry = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            entry->armed = false;
            due.push_back(std::move(entry));
        }
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Instant now_;
    std::multimap<Instant, std::shared_ptr<Entry>> timers_;
};

bool advance_manual_clock(const Clock& clock) {
    if (!clock.is_manual()) return false;
    return static_cast<ManualClockImpl&>(clock.impl()).advance_to_next_timer();
}

}  // namespace detail

Clock Clock::real() {
    // Never destroyed: threads that outlive main() may still read it.
    static const Clock* clock = new Clock(std::make_shared<detail::RealClockImpl>());
    return *clock;
}

ManualClock::ManualClock(Instant start) : impl_(std::make_shared<detail::ManualClockImpl>(start)) {}

Clock ManualClock::clock() const { return Clock(impl_); }
Instant ManualClock::now() const { return impl_->now(); }
void ManualClock::advance(Duration by) const { impl_->advance(by); }
bool ManualClock::advance_to_next_timer() const { return impl_->advance_to_next_timer(); }
std::size_t ManualClock::armed_timers() const { return impl_->armed(); }
void ManualClock::wait_for_armed_timers(std::size_t count) const { impl_->wait_for_armed(count); }

Sleep sleep(Duration duration) { return sleep(duration, current_clock()); }
Sleep sleep(Duration duration, const Clock& clock) { return Sleep(clock, clock.now() + duration); }
Sleep sleep_until(Instant deadline) { return Sleep(current_clock(), deadline); }
Sleep sleep_until(Instant deadline, const Clock& clock) { return Sleep(clock, deadline); }

void blocking_sleep(Duration duration, const Clock& clock) { blocking_wait(sleep(duration, clock)); }

Interval::Interval(Duration period, MissedTickBehavior behavior, Clock clock)
    : clock_(std::move(clock)), period_(period), behavior_(behavior), next_(clock_.now()) {
    if (period <= Duration::zero()) base::fatal("interval period must be greater than zero");
}

Interval interval(Duration period, MissedTickBehavior behavior) { return Interval(period, behavior, current_clock()); }

}  // namespace quenda::rt
