#include <quenda/rt/detail/semaphore.hpp>

namespace quenda::rt::detail {

bool Semaphore::try_acquire(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || permits_ < n) return false;
    permits_ -= n;
    return true;
}

void Semaphore::release(std::size_t n) {
    std::lock_guard lock(mutex_);
    permits_ += n;
    grant_locked();
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(mutex_);
    return permits_;
}

std::size_t Semaphore::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

// Serves the queue strictly in order: the head waits until all it asks for is free, and
// nobody behind it is served first.
void Semaphore::grant_locked() {
    while (WaitNode* front = waiters_.front()) {
        auto* node = static_cast<AcquireFuture::Node*>(front);
        AcquireFuture* future = node->owner;
        if (permits_ < future->n_) break;
        permits_ -= future->n_;
        Waker waker = std::move(node->waker);
        future->state_ = AcquireFuture::State::Granted;
        waiters_.pop_front();
        waker.wake();
    }
}

Semaphore::AcquireFuture::~AcquireFuture() {
    const State seen = state_.load(std::memory_order_acquire);
    if (seen != State::Queued && seen != State::Granted) return;
    std::lock_guard lock(sem_->mutex_);
    if (state_ == State::Queued) {
        sem_->waiters_.remove(node_);
        // Leaving the head may let the next waiters in.
        sem_->grant_locked();
    } else if (state_ == State::Granted) {
        // Granted but never taken (the wait was dropped): give the permits back.
        sem_->permits_ += n_;
        sem_->grant_locked();
    }
}

bool Semaphore::AcquireFuture::poll(const Waker& waker) {
    std::lock_guard lock(sem_->mutex_);
    switch (state_.load(std::memory_order_relaxed)) {
        case State::Done: return true;
        case State::Granted: state_ = State::Done; return true;
        case State::Idle:
            if (sem_->waiters_.empty() && sem_->permits_ >= n_) {
                sem_->permits_ -= n_;
                state_ = State::Done;
                return true;
            }
            node_.owner = this;
            register_waker(node_.waker, waker);
            sem_->waiters_.push_back(node_);
            state_ = State::Queued;
            return false;
        case State::Queued: register_waker(node_.waker, waker); return false;
    }
    return false;
}

}  // namespace quenda::rt::detail
