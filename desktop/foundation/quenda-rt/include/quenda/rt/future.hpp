#pragma once

// The waiting model shared by every primitive of this library.
//
// A future is a small object with two members:
//   bool poll(const Waker& waker);   // true once the operation has completed
//   R    take();                     // the result, moved out once after poll returned true
// A poll that returns false has registered `waker`, which is woken when polling again is
// worth it. A wake is only a hint: a stale or spurious one causes one more poll, nothing
// else. A future owns its registrations and removes them when destroyed, so destroying a
// pending future (a select that chose another branch, a cancelled task) leaves its source
// exactly as it was: an item that was ready but not taken stays in the source.
//
// Futures are awaited with co_await inside a Task (see task.hpp), or waited for on a plain
// thread with blocking_wait(). Inside a task the runtime polls the pending future again when
// it is woken, and resumes the coroutine only once the future is complete.

#include <atomic>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace quenda::rt {

namespace detail {

// Something that can be woken: a task of a runtime, or a parked plain thread.
// Intrusively reference-counted; created with one reference owned by its creator.
class WakeTarget {
public:
    WakeTarget() = default;
    WakeTarget(const WakeTarget&) = delete;
    WakeTarget& operator=(const WakeTarget&) = delete;

    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }
    virtual void wake() noexcept = 0;
    // Asks a task to stop at its next suspension; other targets ignore it.
    virtual void abort() noexcept {}

protected:
    virtual ~WakeTarget() = default;
    virtual void destroy() noexcept { delete this; }

private:
    std::atomic<std::size_t> refs_{1};
};

}  // namespace detail

// A cloneable handle that wakes one task or one blocked thread.
class Waker {
public:
    Waker() = default;
    // Takes over one reference of `target`.
    static Waker adopt(detail::WakeTarget* target) noexcept {
        Waker w;
        w.target_ = target;
        return w;
    }
    // A waker that does nothing (for polling by hand).
    static Waker noop() noexcept { return Waker(); }

    Waker(const Waker& other) noexcept : target_(other.target_) {
        if (target_) target_->retain();
    }
    Waker(Waker&& other) noexcept : target_(std::exchange(other.target_, nullptr)) {}
    Waker& operator=(const Waker& other) noexcept {
        if (this != &other) {
            if (other.target_) other.target_->retain();
            reset();
            target_ = other.target_;
        }
        return *this;
    }
    Waker& operator=(Waker&& other) noexcept {
        if (this != &other) {
            reset();
            target_ = std::exchange(other.target_, nullptr);
        }
        return *this;
    }
    ~Waker() { reset(); }

    void wake() const noexcept {
        if (target_) target_->wake();
    }
    // Whether both wake the same task or thread (lets a source skip replacing a registration).
    [[nodiscard]] bool will_wake(const Waker& other) const noexcept { return target_ == other.target_; }
    explicit operator bool() const noexcept { return target_ != nullptr; }
    void reset() noexcept {
        if (target_) std::exchange(target_, nullptr)->release();
    }
    [[nodiscard]] detail::WakeTarget* target() const noexcept { return target_; }

private:
    detail::WakeTarget* target_ = nullptr;
};

// Replaces `slot` with `waker` unless it already wakes the same target.
inline void register_waker(Waker& slot, const Waker& waker) {
    if (!slot.will_wake(waker)) slot = waker;
}

template <class F>
concept Future = requires(F& f, const Waker& w) {
    { f.poll(w) } -> std::same_as<bool>;
    f.take();
};

template <Future F>
using future_result_t = decltype(std::declval<F&>().take());

namespace detail {

// Out of line so that thread-local state is never cached across a coroutine's suspension.
// The waker of the task running on this thread; fatal when no task is running.
Waker current_task_waker();
// Parks the running task on `future` until a poll of it succeeds, then resumes `handle`.
void suspend_current_task(bool (*poll)(void*, const Waker&), void* future, std::coroutine_handle<> handle);

template <class F>
bool poll_erased(void* future, const Waker& waker) {
    return static_cast<F*>(future)->poll(waker);
}

template <class F>
struct FutureAwaiter {
    F& future;
    bool await_ready() { return future.poll(current_task_waker()); }
    void await_suspend(std::coroutine_handle<> handle) {
        suspend_current_task(&poll_erased<F>, &future, handle);
    }
    decltype(auto) await_resume() { return future.take(); }
};

}  // namespace detail

// Base of every future type: makes it co_await-able inside a Task. The future must outlive
// the await, which holds for temporaries (`co_await rx.recv()`) and for named futures.
template <class Derived>
class FutureBase {
public:
    auto operator co_await() & { return detail::FutureAwaiter<Derived>{static_cast<Derived&>(*this)}; }
    auto operator co_await() && { return detail::FutureAwaiter<Derived>{static_cast<Derived&>(*this)}; }
};

// Waits on the calling plain thread until the future completes and returns its result.
// Fatal on a thread that drives a runtime (it would stall every task of that runtime).
template <Future F>
decltype(auto) blocking_wait(F&& future);

namespace detail {

// A plain thread's parking spot; one per thread, created on first use.
class Parker;
Parker& current_parker();
Waker parker_waker(Parker& parker);
void park(Parker& parker);
// Fatal with `what` when the calling thread drives a runtime.
void assert_blocking_allowed(const char* what);

}  // namespace detail

template <Future F>
decltype(auto) blocking_wait(F&& future) {
    detail::assert_blocking_allowed("blocking_wait");
    auto& parker = detail::current_parker();
    const Waker waker = detail::parker_waker(parker);
    while (!future.poll(waker)) detail::park(parker);
    return future.take();
}

// A future that completes at its second poll after waking itself once: lets other tasks of
// the runtime run.
class YieldNow : public FutureBase<YieldNow> {
public:
    bool poll(const Waker& waker) {
        if (yielded_) return true;
        yielded_ = true;
        waker.wake();
        return false;
    }
    void take() {}

private:
    bool yielded_ = false;
};

inline YieldNow yield_now() { return {}; }

// A future that never completes (a select branch that is switched off).
class Pending : public FutureBase<Pending> {
public:
    bool poll(const Waker&) { return false; }
    void take() {}
};

}  // namespace quenda::rt
