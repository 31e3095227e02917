/*
 * Carries byte streams over Unix domain sockets for tasks on the project's runtime. Descriptors
 * are non-blocking, registered with the reactor and owned by a Socket object. The read, write and
 * accept futures share one pattern: finish a wait left from before, try the system call, and on
 * EAGAIN start a wait for readiness and go round again. Connect sleeps on a timer instead, since a
 * full backlog is retried with a new socket. Accepted and connected descriptors both become
 * streams through adopt.
 */
#include <quenda/pipelink/local_socket.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <quenda/rt/time.hpp>

namespace quenda::pipelink {
namespace {

// A listener whose backlog stays full this long is reported busy ("timed out"); until then
// the connection is tried again often, as a listener that accepts at all soon makes room.
constexpr auto kBusyTimeout = std::chrono::seconds(5);
constexpr auto kBusyRetry = std::chrono::milliseconds(5);

base::Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its NUL: with the 108 bytes Linux gives it, a path of 107
    // bytes fits and one of 108 is refused. The copy below takes size() + 1 bytes for that NUL.
    if (path.native().size() >= sizeof addr.sun_path) return base::fail("socket path too long: " + path.string());
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    return addr;
}

base::Result<int> new_socket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(base::last_os_error());
    return fd;
}

// The socket owns the descriptor only once it is registered: on failure it stays the
// caller's to close.
base::Result<std::shared_ptr<detail::Socket>> register_socket(int fd) {
    auto async = rt::AsyncFd::create(fd);
    if (!async) return std::unexpected(std::move(async.error()));
    auto socket = std::make_shared<detail::Socket>();
    socket->async.emplace(std::move(*async));
    socket->fd = fd;
    return socket;
}

// Whether a listener answers on the path right now.
bool answers(const sockaddr_un& addr) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // A full backlog still means somebody listens.
    return rc == 0 || err == EAGAIN;
}

// The wait an operation started on EAGAIN: Pending while it lasts, then Retry, or Failed
// with the wait's error in `error`.
enum class WaitState { Pending, Retry, Failed };

// With no wait under way this says Retry, so a future's first poll goes straight to its system
// call. A finished wait is taken and cleared, because readiness is only a hint: the call may meet
// EAGAIN again, and then a new wait takes its place.
WaitState poll_wait(std::optional<rt::ReadinessFuture>& wait, const rt::Waker& waker, base::Error& error) {
    if (!wait) return WaitState::Retry;
    if (!wait->poll(waker)) return WaitState::Pending;
    auto status = wait->take();
    wait.reset();
    if (status) return WaitState::Retry;
    error = std::move(status.error());
    return WaitState::Failed;
}

}  // namespace

detail::Socket::~Socket() {
    async.reset();  // leave the reactor before the descriptor goes
    if (fd >= 0) ::close(fd);
}

bool ReadFuture::poll(const rt::Waker& waker) {
    for (;;) {
        base::Error error;
        switch (poll_wait(wait_, waker, error)) {
            case WaitState::Pending: return false;
            case WaitState::Failed: result_ = std::unexpected(std::move(error)); return true;
            case WaitState::Retry: break;
        }
        const ssize_t n = ::recv(socket_->fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n >= 0) {
            result_ = static_cast<std::size_t>(n);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Going round again polls the new wait at once, which hands it the waker. Returning
            // false from here would leave nothing to wake the task.
            wait_.emplace(socket_->async->readable());
            continue;
        }
        // A peer that reset the connection has gone: that is the end of the stream.
        if (errno == ECONNRESET) {
            result_ = 0;
        } else {
            result_ = std::unexpected(base::last_os_error());
        }
        return true;
    }
}

// Sends both buffers with one gathering call; the result is the number of bytes the kernel took
// from the two together. It may be less than their sum: with 10 and 90 bytes, a result of 40 means
// the first buffer and 30 bytes of the second. Sending the rest is up to the caller.
bool WriteFuture::poll(const rt::Waker& waker) {
    for (;;) {
        base::Error error;
        switch (poll_wait(wait_, waker, error)) {
            case WaitState::Pending: return false;
            case WaitState::Failed: result_ = std::unexpected(std::move(error)); return true;
            case WaitState::Retry: break;
        }
        iovec parts[2] = {{const_cast<std::byte*>(first_.data()), first_.size()},
                          {const_cast<std::byte*>(second_.data()), second_.size()}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = second_.empty() ? 1 : 2;
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would end the
        // process by default.
        const ssize_t n = ::sendmsg(socket_->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0 || (n == 0 && first_.empty() && second_.empty())) {
            result_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            result_ = base::fail("failed to write whole buffer");
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_.emplace(socket_->async->writable());
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            result_ = base::fail("Broken pipe (os error " + std::to_string(EPIPE) + ")");
        } else {
            result_ = std::unexpected(base::last_os_error());
        }
        return true;
    }
}

// Takes ownership of the descriptor at once: it is closed on each failure here, so a caller must
// not close it after the call, whatever the result.
base::Result<Stream> Stream::adopt(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        auto error = base::last_os_error();
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    auto socket = register_socket(fd);
    if (!socket) {
        ::close(fd);
        return std::unexpected(std::move(socket.error()));
    }
    return Stream(std::move(*socket));
}

rt::Task<base::Result<Stream>> Stream::connect(LocalSocketName name) {
    auto addr = address_of(name.path());
    if (!addr) co_return std::unexpected(std::move(addr.error()));
    const rt::Clock clock = rt::current_clock();
    std::optional<rt::Instant> busy_until;
    for (;;) {
        auto fd = new_socket();
        if (!fd) co_return std::unexpected(std::move(fd.error()));
        if (::connect(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
            co_return adopt(*fd);
        }
        const int err = errno;
        ::close(*fd);
        if (err != EAGAIN) co_return std::unexpected(base::os_error(err));
        // The listener's backlog is full: it is busy, not gone. Wait for room, but not forever.
        const rt::Instant now = clock.now();
        // The deadline is set at the first full backlog and not moved by later ones. If that is at
        // 0 s, the last sleep is cut to end at 5 s, connect is tried once more there, and only its
        // failure gives ETIMEDOUT.
        if (!busy_until) busy_until = now + kBusyTimeout;
        if (now >= *busy_until) co_return std::unexpected(base::os_error(ETIMEDOUT));
        auto pause = rt::sleep(std::min<rt::Duration>(kBusyRetry, *busy_until - now), clock);
        co_await pause;
    }
}

// Both halves are built from the same shared socket, and the stream itself is left without one.
std::pair<RecvHalf, SendHalf> Stream::split() && {
    auto socket = std::move(socket_);
    return {RecvHalf(socket), SendHalf(socket)};
}

bool AcceptFuture::poll(const rt::Waker& waker) {
    // A moved-from listener has no socket, so the listener must stay where it is while an accept
    // is pending.
    const auto& socket = *listener_->socket_;
    for (;;) {
        base::Error error;
        switch (poll_wait(wait_, waker, error)) {
            case WaitState::Pending: return false;
            case WaitState::Failed: result_.emplace(std::unexpected(std::move(error))); return true;
            case WaitState::Retry: break;
        }
        // Linux does not pass the listener's O_NONBLOCK on to accepted sockets, so both flags are
        // asked for here.
        const int fd = ::accept4(socket.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_.emplace(socket.async->readable());
                continue;
            }
            const int err = errno;
            out_of_resources_ = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
            result_.emplace(std::unexpected(base::os_error(err)));
            return true;
        }
        // The folder is private to the user, but a socket opened to others must still only
        // serve processes of the same user.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
            auto error = base::last_os_error();
            ::close(fd);
            result_.emplace(std::unexpected(error.context("Failed to identify the connecting process")));
            return true;
        }
        // The refusal ends this accept with an error, but only the one connection is closed; the
        // listener goes on listening.
        if (peer.uid != ::geteuid()) {
            ::close(fd);
            result_.emplace(base::fail("connection refused: the connecting process (pid " + std::to_string(peer.pid) +
                                       ") runs as user " + std::to_string(peer.uid) + ", not as user " +
                                       std::to_string(::geteuid())));
            return true;
        }
        result_.emplace(Stream::adopt(fd));
        return true;
    }
}

base::Result<Listener> Listener::bind(LocalSocketName name) {
    auto path = name.path();
    auto addr = address_of(path);
    if (!addr) return std::unexpected(std::move(addr.error()));
    auto fd = new_socket();
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (::bind(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        const int err = errno;
        // A socket file nobody answers on is left over from a process that ended without
        // removing it: take its place. One that answers belongs to a live listener.
        struct stat st {};
        // The order matters: the file is removed only after it has proved to be a socket and the
        // probe got no answer. lstat keeps a symbolic link from counting as the socket it points
        // to. If a step fails, the error of the first bind is reported, not that of the later
        // step.
        if (err != EADDRINUSE || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || answers(*addr) ||
            ::unlink(path.c_str()) != 0 ||
            ::bind(*fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
            ::close(*fd);
            return std::unexpected(base::os_error(err));
        }
    }
    if (::listen(*fd, SOMAXCONN) != 0) {
        auto error = base::last_os_error();
        ::close(*fd);
        ::unlink(path.c_str());
        return std::unexpected(std::move(error));
    }
    struct stat st {};
    // Zero stands for an inode that could not be read; the destructor then leaves the file alone.
    const unsigned long inode = ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    auto socket = std::make_unique<detail::Socket>();
    // From here the Socket owns the descriptor, so a failed registration below closes it just by
    // returning.
    socket->fd = *fd;
    auto async = rt::AsyncFd::create(*fd);
    if (!async) {
        ::unlink(path.c_str());
        return std::unexpected(std::move(async.error()));
    }
    socket->async.emplace(std::move(*async));
    return Listener(std::move(path), std::move(socket), inode);
}

// The moved-from listener is left without a socket, so its destructor returns early and does not
// remove the file the new owner serves.
Listener::Listener(Listener&& other) noexcept
    : path_(std::move(other.path_)), socket_(std::move(other.socket_)), inode_(std::exchange(other.inode_, 0)) {}

Listener::~Listener() {
    if (!socket_) return;
    socket_.reset();
    // Remove the file only while it is still ours.
    struct stat st {};
    if (inode_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

}  // namespace quenda::pipelink
