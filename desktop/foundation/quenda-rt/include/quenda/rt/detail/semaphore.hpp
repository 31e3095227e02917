#pragma once

// A fair counting semaphore: waiters are served strictly in arrival order, and a waiter at
// the head that needs more permits than are free holds back everyone behind it. The async
// mutex and the read-write lock stand on it.

#include <atomic>
#include <cstddef>
#include <mutex>

#include <quenda/rt/detail/wait_list.hpp>
#include <quenda/rt/future.hpp>

namespace quenda::rt::detail {

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : permits_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Takes `n` permits when they are free and nobody waits.
    bool try_acquire(std::size_t n);
    void release(std::size_t n);
    [[nodiscard]] std::size_t available() const;
    [[nodiscard]] std::size_t waiters() const;

    class AcquireFuture : public FutureBase<AcquireFuture> {
    public:
        AcquireFuture(Semaphore& sem, std::size_t n) : sem_(&sem), n_(n) {}
        AcquireFuture(AcquireFuture&& other) noexcept : sem_(other.sem_), n_(other.n_) {}
        AcquireFuture& operator=(AcquireFuture&&) = delete;
        ~AcquireFuture();

        bool poll(const Waker& waker);
        // The permits now belong to the caller.
        void take() {}

    private:
        friend class Semaphore;
        struct Node : WaitNode {
            AcquireFuture* owner = nullptr;
        };
        enum class State { Idle, Queued, Granted, Done };

        Semaphore* sem_;
        std::size_t n_;
        // Written by other threads (Queued to Granted) under the semaphore's lock.
        std::atomic<State> state_{State::Idle};
        Node node_;
    };

    [[nodiscard]] AcquireFuture acquire(std::size_t n) { return AcquireFuture(*this, n); }

private:
    void grant_locked();

    mutable std::mutex mutex_;
    std::size_t permits_;
    WaitList waiters_;
};

}  // namespace quenda::rt::detail
