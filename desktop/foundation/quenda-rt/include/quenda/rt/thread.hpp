#pragma once

// Named threads: the frame of every long-running or real-time thread of the program.
//
// spawn_thread(options, body) starts an operating-system thread that
//   1. carries the requested name (the system keeps at most 15 bytes; the full name stays
//      available to logs through current_thread_name()),
//   2. applies the priority request, if any; a failure is logged once at error level as
//      "Failed to set thread priority: " with the failure, and the thread goes on,
//   3. runs `body` (a callable that owns everything it needs) inside a fatal-error frame:
//      a fatal error (quenda::base::fatal) ends only this thread, is logged, and is reported
//      through the join handle while the process goes on,
//   4. releases what the body owned when it returns (channel ends close for their peers).
//
// A thread that needs asynchronous code builds its own runtime inside the body and runs one
// top-level task on it with Runtime::block_on (see runtime.hpp).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/rt/join.hpp>

namespace quenda::rt {

enum class ThreadPriority {
    Highest,       // raised above normal (encode workers, the capture service's runtime)
    TimeCritical,  // the highest the system grants (playback renderers)
};

// Designated initializers read best: {.name = "encode-worker-" + id, .priority = ThreadPriority::Highest}.
struct ThreadOptions {
    std::string name;
    // Stack size in bytes; without one a thread gets 2 MiB.
    std::optional<std::size_t> stack_size = std::nullopt;
    std::optional<ThreadPriority> priority = std::nullopt;
};

inline constexpr std::size_t kDefaultThreadStackSize = 2 * 1024 * 1024;

// The full name of the calling thread: the name given to spawn_thread (or to a runtime's
// workers), else the name the system holds for it.
std::string current_thread_name();

// Applies a priority to the calling thread, best effort; the error tells why it failed.
base::Status set_current_thread_priority(ThreadPriority priority);

namespace detail {

struct ThreadRecord;

// Starts the frame; `run` publishes into the join slot.
base::Result<std::shared_ptr<ThreadRecord>> start_thread(ThreadOptions options, std::move_only_function<void()> run);
void join_thread(ThreadRecord& record);
void release_thread(ThreadRecord& record);
// Logs the fatal error that ended the calling named thread.
void log_thread_fatal(const std::string& message);

}  // namespace detail

// The end of a named thread. join() waits for it on a plain thread; the handle can also be
// awaited in a task (it completes when the body has finished). Dropping the handle without
// joining leaves the thread running detached.
template <class T>
class ThreadJoinHandle : public FutureBase<ThreadJoinHandle<T>> {
public:
    ThreadJoinHandle(std::shared_ptr<detail::ThreadRecord> record, std::shared_ptr<detail::JoinSlot<T>> slot,
                     std::string name)
        : record_(std::move(record)), slot_(std::move(slot)), name_(std::move(name)) {}
    ThreadJoinHandle(ThreadJoinHandle&&) noexcept = default;
    ThreadJoinHandle& operator=(ThreadJoinHandle&& other) noexcept {
        if (this != &other) {
            if (record_) detail::release_thread(*record_);
            record_ = std::move(other.record_);
            slot_ = std::move(other.slot_);
            name_ = std::move(other.name_);
        }
        return *this;
    }
    ~ThreadJoinHandle() {
        if (record_) detail::release_thread(*record_);
    }

    [[nodiscard]] const std::string& name() const { return name_; }
    // Whether the body has returned or ended with a fatal error.
    [[nodiscard]] bool is_finished() const { return slot_->finished(); }

    // Waits for the thread to end (on a plain thread) and returns the body's value or the
    // fatal error that ended it.
    JoinResult<T> join() {
        detail::join_thread(*record_);
        return slot_->take();
    }

    bool poll(const Waker& waker) { return slot_->poll_finished(waker); }
    JoinResult<T> take() { return slot_->take(); }

private:
    std::shared_ptr<detail::ThreadRecord> record_;
    std::shared_ptr<detail::JoinSlot<T>> slot_;
    std::string name_;
};

// Starts a named thread running `body`; returns its join handle or the system's error.
template <class F>
base::Result<ThreadJoinHandle<std::invoke_result_t<F&>>> spawn_thread(ThreadOptions options, F body) {
    using R = std::invoke_result_t<F&>;
    auto slot = std::make_shared<detail::JoinSlot<R>>();
    std::string name = options.name;
    auto record = detail::start_thread(std::move(options), [slot, body = std::move(body)]() mutable {
        detail::run_into_slot(*slot, body, &detail::log_thread_fatal);
    });
    if (!record) return std::unexpected(std::move(record.error()));
    return ThreadJoinHandle<R>(std::move(*record), std::move(slot), std::move(name));
}

}  // namespace quenda::rt
