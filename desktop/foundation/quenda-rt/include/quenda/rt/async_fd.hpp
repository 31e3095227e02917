#pragma once

// Readiness of a file descriptor on a runtime's reactor.
//
// An AsyncFd registers a non-blocking descriptor (owned by the caller, who closes it after
// the AsyncFd is gone) with one runtime. readable() and writable() are futures that
// complete once the descriptor is worth reading or writing again (also on hang-up or an
// error condition, which the next read or write reports). The usual loop: try the
// operation, and on EAGAIN await the matching readiness, then try again.
//
// - Works on both runtime kinds; waits for the two directions may run in two tasks at once.
// - Dropping a pending readiness future (a select that chose another branch, a dropped
//   task) removes its registration and leaves the descriptor as it was.
// - The registration ends when the AsyncFd is destroyed or its runtime stops; a wait after
//   that completes with an error.

#include <memory>

#include <quenda/base/error.hpp>
#include <quenda/rt/detail/wait_list.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/runtime.hpp>

namespace quenda::rt {

namespace detail {
class AsyncFdImpl;
}  // namespace detail

enum class Interest { Readable, Writable };

class ReadinessFuture : public FutureBase<ReadinessFuture> {
public:
    ReadinessFuture(std::shared_ptr<detail::AsyncFdImpl> impl, Interest interest);
    ReadinessFuture(ReadinessFuture&&) noexcept = default;
    ReadinessFuture& operator=(ReadinessFuture&&) = delete;
    ReadinessFuture(const ReadinessFuture&) = delete;
    ~ReadinessFuture();

    bool poll(const Waker& waker);
    base::Status take() { return std::move(result_); }

private:
    std::shared_ptr<detail::AsyncFdImpl> impl_;
    Interest interest_;
    // Allocated at the first poll: a linked node must not move.
    std::unique_ptr<detail::WaitNode> node_;
    base::Status result_;
};

class AsyncFd {
public:
    // Registers `fd` with the runtime running the calling task (or the given one).
    static base::Result<AsyncFd> create(int fd);
    static base::Result<AsyncFd> create(int fd, const Handle& runtime);

    AsyncFd(AsyncFd&&) noexcept;
    AsyncFd& operator=(AsyncFd&&) noexcept;
    AsyncFd(const AsyncFd&) = delete;
    AsyncFd& operator=(const AsyncFd&) = delete;
    ~AsyncFd();

    [[nodiscard]] int fd() const;
    // The AsyncFd must outlive the future.
    [[nodiscard]] ReadinessFuture readable() const { return ReadinessFuture(impl_, Interest::Readable); }
    [[nodiscard]] ReadinessFuture writable() const { return ReadinessFuture(impl_, Interest::Writable); }

private:
    explicit AsyncFd(std::shared_ptr<detail::AsyncFdImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<detail::AsyncFdImpl> impl_;
};

}  // namespace quenda::rt
