#pragma once

// JoinHandle<T>: the outcome of a spawned task or blocking job. Awaiting it (or
// blocking_join on a plain thread) yields the value, or a JoinError when the work was
// cancelled or ended with a fatal error. Dropping the handle detaches the work: it runs on
// and its value is discarded.

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/rt/future.hpp>

namespace quenda::rt {

// How a task, blocking job or thread ended abnormally.
class JoinError {
public:
    enum class Kind { Cancelled, Fatal };

    static JoinError cancelled() { return JoinError(Kind::Cancelled, "task was cancelled"); }
    static JoinError fatal(std::string message) { return JoinError(Kind::Fatal, std::move(message)); }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is_cancelled() const { return kind_ == Kind::Cancelled; }
    [[nodiscard]] bool is_fatal() const { return kind_ == Kind::Fatal; }
    // The fatal error's message, or "task was cancelled".
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] base::Error to_error() const { return base::Error(message_); }

    friend bool operator==(const JoinError&, const JoinError&) = default;

private:
    JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

// Where a spawned piece of work leaves its outcome; shared by the work and its handle.
class JoinSlotBase {
public:
    virtual ~JoinSlotBase() = default;

    [[nodiscard]] bool finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    // Asks the work to stop (tasks at their next suspension, blocking jobs before they start).
    void abort() {
        Waker target;
        {
            std::lock_guard lock(mutex_);
            abort_requested_ = true;
            target = abort_target_;
        }
        if (target && target.target()) target.target()->abort();
    }
    [[nodiscard]] bool abort_requested() const {
        std::lock_guard lock(mutex_);
        return abort_requested_;
    }
    void set_abort_target(Waker target) {
        std::lock_guard lock(mutex_);
        abort_target_ = std::move(target);
    }
    void set_error(JoinError error) {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        error_ = std::move(error);
        finish_locked();
    }

    // Poll side: true when finished; otherwise registers the waker.
    bool poll_finished(const Waker& waker) {
        std::lock_guard lock(mutex_);
        if (finished_) return true;
        register_waker(waiter_, waker);
        return false;
    }

protected:
    void finish_locked() {
        finished_ = true;
        abort_target_.reset();
        Waker waiter = std::move(waiter_);
        waiter.wake();
    }

    mutable std::mutex mutex_;
    bool finished_ = false;
    bool abort_requested_ = false;
    std::optional<JoinError> error_;
    Waker waiter_;
    Waker abort_target_;
};

template <class T>
class JoinSlot final : public JoinSlotBase {
public:
    template <class... A>
    void set_value(A&&... value) {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        value_.emplace(std::forward<A>(value)...);
        finish_locked();
    }
    JoinResult<T> take() {
        std::lock_guard lock(mutex_);
        if (error_) return std::unexpected(std::move(*error_));
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
};

template <>
class JoinSlot<void> final : public JoinSlotBase {
public:
    void set_value() {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finish_locked();
    }
    JoinResult<void> take() {
        std::lock_guard lock(mutex_);
        if (error_) return std::unexpected(std::move(*error_));
        return {};
    }
};

// The text a fatal error or an escaped exception leaves in a join handle.
std::string describe_exception(const std::exception_ptr& error);

// Runs `body`, releases what it owns, then stores its value (or the fatal error it raised)
// in `slot`: whoever sees the outcome also sees the body's channel ends closed. A fatal
// error is handed to `report` (which logs it) before the slot publishes it.
template <class T, class F>
void run_into_slot(JoinSlot<T>& slot, F& body, void (*report)(const std::string&)) noexcept {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Value> value;
    std::optional<std::string> fatal;
    try {
        F local(std::move(body));
        if constexpr (std::is_void_v<T>) {
            local();
            value.emplace(true);
        } else {
            value.emplace(local());
        }
    } catch (...) {
        fatal = describe_exception(std::current_exception());
    }
    if (fatal) {
        report(*fatal);
        slot.set_error(JoinError::fatal(std::move(*fatal)));
    } else if constexpr (std::is_void_v<T>) {
        slot.set_value();
    } else {
        slot.set_value(std::move(*value));
    }
}

}  // namespace detail

template <class T>
class JoinHandle : public FutureBase<JoinHandle<T>> {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinSlot<T>> slot) : slot_(std::move(slot)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    [[nodiscard]] bool valid() const { return static_cast<bool>(slot_); }
    [[nodiscard]] bool is_finished() const { return slot_->finished(); }
    // Cancels the work: a task is dropped at its next suspension, a blocking job that has not
    // started never runs; the handle then reports JoinError::cancelled(). Work that has
    // already finished keeps its outcome.
    void abort() const { slot_->abort(); }

    bool poll(const Waker& waker) { return slot_->poll_finished(waker); }
    JoinResult<T> take() { return slot_->take(); }

    // Waits on a plain thread (fatal on a thread that drives a runtime).
    JoinResult<T> blocking_join() { return blocking_wait(*this); }

private:
    std::shared_ptr<detail::JoinSlot<T>> slot_;
};

}  // namespace quenda::rt
