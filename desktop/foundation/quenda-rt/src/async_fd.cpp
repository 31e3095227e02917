/*
 * Lets a task wait until a file descriptor can be read or written, by tying the descriptor to a
 * runtime's io context. An AsyncFd holds the registration and a ReadinessFuture is one wait; both
 * share an AsyncFdImpl, so a pending future may outlive its AsyncFd and then completes with an
 * error. A wait links a node into its direction's list; the reactor's callback or a detach wakes
 * that list, and the woken tasks poll again to learn the outcome. The descriptor itself is left
 * open for the caller.
 */
#include <quenda/rt/async_fd.hpp>

#include <poll.h>

#include <mutex>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <quenda/rt/detail/wait_list.hpp>

#include "context.hpp"

namespace quenda::rt::detail {

class AsyncFdImpl final : public IoRegistration, public std::enable_shared_from_this<AsyncFdImpl> {
public:
    AsyncFdImpl(std::shared_ptr<RuntimeCore> core, int fd) : core_(std::move(core)), fd_(fd) {}

    base::Status open() {
        // Registered before taking the own lock: the runtime's shutdown holds its registry lock
        // while it detaches each registration, which takes the own lock.
        if (!add_io_registration(*core_, this)) return base::fail("the runtime has shut down");
        registered_ = true;
        std::lock_guard lock(mutex_);
        if (detached_) return base::fail("the runtime has shut down");  // shut down meanwhile
        asio::error_code ec;
        descriptor_.emplace(core_io(*core_));
        descriptor_->assign(fd_, ec);
        if (ec) {
            descriptor_.reset();
            detached_ = true;
            return base::fail("Failed to register a descriptor with the runtime", base::os_error(ec.value()));
        }
        return {};
    }

    // The owner is done with the descriptor.
    void close() {
        // Runs before mutex_ is taken, keeping the lock order described in open(): registry first,
        // own lock second.
        if (registered_) remove_io_registration(*core_, this);
        detach();
    }

    // Reached from close() and from the runtime's shutdown, in either order; detached_ turns the
    // second call into a no-op.
    void detach() noexcept override {
        std::lock_guard lock(mutex_);
        if (detached_) return;
        detached_ = true;
        if (descriptor_) {
            (void)descriptor_->release();  // cancels the waits, leaves the descriptor open
            descriptor_.reset();
        }
        for (auto& direction : directions_) direction.waiters.wake_all();
    }

    [[nodiscard]] int fd() const { return fd_; }

    // One poll of a readiness future: true once ready (or detached).
    bool poll(Interest interest, WaitNode& node, bool first, const Waker& waker, bool& detached) {
        auto& direction = directions_[static_cast<int>(interest)];
        {
            std::lock_guard lock(mutex_);
            // Tested before the link: detach also unlinks nodes through wake_all, so the next test
            // alone would report plain readiness.
            if (detached_) {
                detached = true;
                direction.waiters.remove(node);
                return true;
            }
            if (!first && !node.is_linked()) return true;  // woken by the reactor
            register_waker(node.waker, waker);
            if (!node.is_linked()) direction.waiters.push_back(node);
            // One reactor wait serves all waiters of a direction. It stays armed when they leave
            // early, and a later poll reuses it.
            if (!direction.armed) {
                direction.armed = true;
                descriptor_->async_wait(interest == Interest::Readable ? asio::posix::descriptor_base::wait_read
                                                                       : asio::posix::descriptor_base::wait_write,
                                        [self = shared_from_this(), interest](const asio::error_code&) {
                                            self->fired(interest);
                                        });
            }
        }
        if (!first) return false;
        // The reactor reports edges: readiness that came before the wait was armed shows only
        // here.
        pollfd p{fd_, static_cast<short>(interest == Interest::Readable ? POLLIN : POLLOUT), 0};
        // A zero timeout makes this a look without blocking. An error or hang-up also sets revents
        // and counts as ready, so the caller meets it in its own read or write.
        if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
            std::lock_guard lock(mutex_);
            direction.waiters.remove(node);
            return true;
        }
        return false;
    }

    void forget(Interest interest, WaitNode& node) {
        if (!node.is_linked()) return;
        std::lock_guard lock(mutex_);
        directions_[static_cast<int>(interest)].waiters.remove(node);
    }

private:
    struct Direction {
        bool armed = false;
        WaitList waiters;
    };

    void fired(Interest interest) {
        std::lock_guard lock(mutex_);
        auto& direction = directions_[static_cast<int>(interest)];
        direction.armed = false;
        direction.waiters.wake_all();
    }

    std::shared_ptr<RuntimeCore> core_;
    int fd_;
    std::mutex mutex_;
    bool registered_ = false;
    bool detached_ = false;
    // Engaged from a successful open() until detach, so code that finds detached_ false under the
    // lock may use it.
    std::optional<asio::posix::stream_descriptor> descriptor_;
    Direction directions_[2];
};

}  // namespace quenda::rt::detail

namespace quenda::rt {

ReadinessFuture::ReadinessFuture(std::shared_ptr<detail::AsyncFdImpl> impl, Interest interest)
    : impl_(std::move(impl)), interest_(interest) {}

ReadinessFuture::~ReadinessFuture() {
    if (impl_ && node_) impl_->forget(interest_, *node_);
}

bool ReadinessFuture::poll(const Waker& waker) {
    const bool first = !node_;
    // On the heap, so the node keeps its address in the wait list when the future is moved.
    if (first) node_ = std::make_unique<detail::WaitNode>();
    bool detached = false;
    const bool ready = impl_->poll(interest_, *node_, first, waker, detached);
    if (detached) result_ = base::fail("the descriptor is no longer registered with a runtime");
    return ready;
}

base::Result<AsyncFd> AsyncFd::create(int fd) { return create(fd, Handle::current()); }

base::Result<AsyncFd> AsyncFd::create(int fd, const Handle& runtime) {
    auto impl = std::make_shared<detail::AsyncFdImpl>(runtime.core(), fd);
    auto opened = impl->open();
    if (!opened) {
        impl->close();
        return std::unexpected(std::move(opened.error()));
    }
    return AsyncFd(std::move(impl));
}

AsyncFd::AsyncFd(AsyncFd&&) noexcept = default;

AsyncFd& AsyncFd::operator=(AsyncFd&& other) noexcept {
    if (this != &other) {
        // Dropping the pointer would not be enough: pending futures and callbacks may still share
        // the old object, and their waits end only through close().
        if (impl_) impl_->close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

AsyncFd::~AsyncFd() {
    if (impl_) impl_->close();
}

int AsyncFd::fd() const { return impl_->fd(); }

}  // namespace quenda::rt
