#pragma once

// CancellationToken: a shared flag that, once cancelled, stays cancelled. Copies share the
// same flag; cancelling any copy wakes every waiter of every copy, on any thread. Waits
// registered before or after the cancellation complete either way.

#include <memory>
#include <mutex>

#include <quenda/rt/detail/wait_list.hpp>
#include <quenda/rt/future.hpp>

namespace quenda::rt {

namespace detail {

struct TokenState {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    WaitList waiters;
};

}  // namespace detail

class CancellationToken {
public:
    // A fresh token, not cancelled.
    CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

    // Sticky and idempotent.
    void cancel() const {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
        state_->waiters.wake_all();
    }
    [[nodiscard]] bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

    // Completes once the token is cancelled (at its first poll if it already is). Creating
    // and dropping the wait has no effect on the token.
    class WaitFuture : public FutureBase<WaitFuture> {
    public:
        explicit WaitFuture(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
        WaitFuture(WaitFuture&& other) noexcept : state_(std::move(other.state_)) {
            // A future is only moved before its first poll, when it is not linked.
        }
        WaitFuture& operator=(WaitFuture&&) = delete;
        ~WaitFuture() {
            if (state_ && node_.is_linked()) {
                std::lock_guard lock(state_->mutex);
                state_->waiters.remove(node_);
            }
        }

        bool poll(const Waker& waker) {
            if (state_->cancelled.load(std::memory_order_acquire)) return true;
            std::lock_guard lock(state_->mutex);
            if (state_->cancelled.load(std::memory_order_relaxed)) return true;
            register_waker(node_.waker, waker);
            if (!node_.is_linked()) state_->waiters.push_back(node_);
            return false;
        }
        void take() {}

    private:
        std::shared_ptr<detail::TokenState> state_;
        detail::WaitNode node_;
    };

    [[nodiscard]] WaitFuture cancelled() const { return WaitFuture(state_); }
    // Waits on a plain thread until cancelled (fatal on a runtime thread).
    void blocking_wait() const { rt::blocking_wait(cancelled()); }

    // Whether two tokens share the same flag.
    friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
        return a.state_ == b.state_;
    }

private:
    std::shared_ptr<detail::TokenState> state_;
};

// The stop signal of a stoppable actor: the owner asks the actor to stop through
// `termination`, and the actor reports through `completion` that its loop has ended.
// Copies share both tokens; the two tokens are independent of each other and of every other
// token.
struct ShutdownSignal {
    CancellationToken termination;
    CancellationToken completion;

    void terminate() const { termination.cancel(); }
    [[nodiscard]] CancellationToken::WaitFuture wait_for_termination() const { return termination.cancelled(); }
    void complete() const { completion.cancel(); }
    [[nodiscard]] CancellationToken::WaitFuture wait_for_completion() const { return completion.cancelled(); }
};

}  // namespace quenda::rt
