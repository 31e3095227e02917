#pragma once

// Asynchronous locks that may be held across suspensions, usable from tasks and from plain
// threads alike:
// - Mutex<T>: fair (first come, first served); lock() to await, try_lock(), and
//   blocking_lock() for plain threads (fatal on a thread that drives a runtime).
// - RwLock<T>: fair read-write lock; a waiting writer holds back readers that come after it,
//   so writers are never starved. read()/write(), try_read()/try_write(), blocking forms.
// - BorrowCell<T>: a value that can be borrowed by one holder at a time; a second borrow
//   while the first lives is a fatal error ("already borrowed"), never a wait.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <quenda/base/fatal.hpp>
#include <quenda/rt/detail/semaphore.hpp>
#include <quenda/rt/future.hpp>

namespace quenda::rt {

template <class T>
class Mutex;
template <class T>
class RwLock;

// Exclusive access to the value of a Mutex; unlocks when destroyed.
template <class T>
class MutexGuard {
public:
    MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    MutexGuard& operator=(MutexGuard&&) = delete;
    MutexGuard(const MutexGuard&) = delete;
    ~MutexGuard() {
        if (mutex_) mutex_->sem_.release(1);
    }

    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }

private:
    friend class Mutex<T>;
    explicit MutexGuard(Mutex<T>* mutex) : mutex_(mutex) {}
    Mutex<T>* mutex_;
};

template <class T = std::monostate>
class Mutex {
public:
    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Yields MutexGuard<T>. The mutex must outlive the future and the guard.
    class LockFuture : public FutureBase<LockFuture> {
    public:
        explicit LockFuture(Mutex& mutex) : mutex_(&mutex), acquire_(mutex.sem_.acquire(1)) {}
        bool poll(const Waker& waker) { return acquire_.poll(waker); }
        MutexGuard<T> take() { return MutexGuard<T>(mutex_); }

    private:
        Mutex* mutex_;
        detail::Semaphore::AcquireFuture acquire_;
    };

    [[nodiscard]] LockFuture lock() { return LockFuture(*this); }
    [[nodiscard]] std::optional<MutexGuard<T>> try_lock() {
        if (!sem_.try_acquire(1)) return std::nullopt;
        return MutexGuard<T>(this);
    }
    // Waits on a plain thread; fatal on a thread that drives a runtime.
    [[nodiscard]] MutexGuard<T> blocking_lock() {
        detail::assert_blocking_allowed("Mutex::blocking_lock");
        return blocking_wait(lock());
    }

private:
    friend class MutexGuard<T>;
    detail::Semaphore sem_{1};
    T value_{};
};

// Shared read access to the value of a RwLock.
template <class T>
class ReadGuard {
public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ReadGuard(const ReadGuard&) = delete;
    ~ReadGuard() {
        if (lock_) lock_->sem_.release(1);
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

private:
    friend class RwLock<T>;
    explicit ReadGuard(RwLock<T>* lock) : lock_(lock) {}
    RwLock<T>* lock_;
};

// Exclusive write access to the value of a RwLock.
template <class T>
class WriteGuard {
public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard();
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

private:
    friend class RwLock<T>;
    explicit WriteGuard(RwLock<T>* lock) : lock_(lock) {}
    RwLock<T>* lock_;
};

template <class T>
class RwLock {
public:
    // Readers at once; far above any real count of concurrent readers.
    static constexpr std::size_t kMaxReaders = std::numeric_limits<std::uint32_t>::max() >> 3;

    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    class ReadFuture : public FutureBase<ReadFuture> {
    public:
        explicit ReadFuture(RwLock& lock) : lock_(&lock), acquire_(lock.sem_.acquire(1)) {}
        bool poll(const Waker& waker) { return acquire_.poll(waker); }
        ReadGuard<T> take() { return ReadGuard<T>(lock_); }

    private:
        RwLock* lock_;
        detail::Semaphore::AcquireFuture acquire_;
    };
    class WriteFuture : public FutureBase<WriteFuture> {
    public:
        explicit WriteFuture(RwLock& lock) : lock_(&lock), acquire_(lock.sem_.acquire(kMaxReaders)) {}
        bool poll(const Waker& waker) { return acquire_.poll(waker); }
        WriteGuard<T> take() { return WriteGuard<T>(lock_); }

    private:
        RwLock* lock_;
        detail::Semaphore::AcquireFuture acquire_;
    };

    [[nodiscard]] ReadFuture read() { return ReadFuture(*this); }
    [[nodiscard]] WriteFuture write() { return WriteFuture(*this); }
    [[nodiscard]] std::optional<ReadGuard<T>> try_read() {
        if (!sem_.try_acquire(1)) return std::nullopt;
        return ReadGuard<T>(this);
    }
    [[nodiscard]] std::optional<WriteGuard<T>> try_write() {
        if (!sem_.try_acquire(kMaxReaders)) return std::nullopt;
        return WriteGuard<T>(this);
    }
    // Wait on a plain thread; fatal on a thread that drives a runtime.
    [[nodiscard]] ReadGuard<T> blocking_read() { return blocking_wait(read()); }
    [[nodiscard]] WriteGuard<T> blocking_write() { return blocking_wait(write()); }

private:
    friend class ReadGuard<T>;
    friend class WriteGuard<T>;
    detail::Semaphore sem_{kMaxReaders};
    T value_{};
};

template <class T>
WriteGuard<T>::~WriteGuard() {
    if (lock_) lock_->sem_.release(RwLock<T>::kMaxReaders);
}

// A value lent to one borrower at a time. Re-entry (a second borrow while one is alive, on
// any thread) is a programming error and fatal: "already borrowed".
template <class T>
class BorrowCell {
public:
    BorrowCell() = default;
    explicit BorrowCell(T value) : value_(std::move(value)) {}
    BorrowCell(const BorrowCell&) = delete;
    BorrowCell& operator=(const BorrowCell&) = delete;

    class Borrow {
    public:
        Borrow(Borrow&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
        Borrow& operator=(Borrow&&) = delete;
        Borrow(const Borrow&) = delete;
        ~Borrow() {
            if (cell_) cell_->borrowed_.store(false, std::memory_order_release);
        }
        T& operator*() const { return cell_->value_; }
        T* operator->() const { return &cell_->value_; }

    private:
        friend class BorrowCell;
        explicit Borrow(BorrowCell* cell) : cell_(cell) {}
        BorrowCell* cell_;
    };

    [[nodiscard]] Borrow borrow() {
        if (borrowed_.exchange(true, std::memory_order_acquire)) base::fatal("already borrowed");
        return Borrow(this);
    }
    [[nodiscard]] bool is_borrowed() const { return borrowed_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> borrowed_{false};
    T value_{};
};

}  // namespace quenda::rt
