#pragma once

// Task<T>: the coroutine type of this library. Lazy: nothing runs until the task is awaited
// by another task, spawned on a runtime, or run with block_on.
//
// The kit follows readiness-based futures: a future is polled with a waker, and one that is
// not ready registers the waker and is polled again once woken (future.hpp). A task is the
// coroutine that awaits them. Dropping a task cancels it: destroying a Task destroys its
// frame at its current suspension point (or before it ever ran), and with it the futures it
// awaits, which withdraw their registrations and leave their sources as they were. A task
// that awaits another owns it, so dropping the outer task drops the inner one too. A spawned
// task belongs to its runtime instead: dropping its JoinHandle detaches it (it runs on), and
// JoinHandle::abort() or the runtime's end cancel it at its next suspension (join.hpp,
// runtime.hpp).
//
// Write coroutines as named functions that take their inputs as parameters by value:
//     rt::Task<int> count(rt::mpsc::Receiver<Msg> rx) { ... co_return n; }
// The frame keeps the parameters, so a task owns what it reads. Never write coroutines as
// lambdas with captures: on every compiler the captures live in the closure object, not in
// the frame, so a closure that is a temporary (the usual case) is gone before the coroutine
// first resumes. Never take reference parameters either: what they refer to may be gone
// before the task runs, or between two of its suspensions.
//
// Exceptions are not part of any interface; a fatal error (quenda::base::fatal) raised inside
// a task travels up through the tasks awaiting it and ends the spawned task, whose join
// handle then reports it.

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace quenda::rt {

template <class T = void>
class Task;

namespace detail {

struct TaskFinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> handle) noexcept {
        auto continuation = handle.promise().continuation;
        return continuation ? continuation : std::noop_coroutine();
    }
    void await_resume() noexcept {}
};

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    std::suspend_always initial_suspend() noexcept { return {}; }
    TaskFinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::variant<std::monostate, T, std::exception_ptr> result;

    Task<T> get_return_object() noexcept;
    template <class U = T>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
        result.template emplace<1>(std::forward<U>(value));
    }
    void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
    T take() {
        if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
        return std::move(std::get<1>(result));
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    std::exception_ptr error;

    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using value_type = T;

    Task() = default;
    explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    [[nodiscard]] bool valid() const noexcept { return static_cast<bool>(handle_); }

    // Runs the task inside the awaiting task and yields its value.
    auto operator co_await() && noexcept {
        struct Awaiter {
            std::coroutine_handle<promise_type> handle;
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
                handle.promise().continuation = awaiting;
                return handle;
            }
            T await_resume() { return handle.promise().take(); }
        };
        return Awaiter{handle_};
    }

    // Gives up ownership of the coroutine frame (used by the runtime when spawning).
    std::coroutine_handle<promise_type> release() noexcept { return std::exchange(handle_, nullptr); }

private:
    std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace quenda::rt
