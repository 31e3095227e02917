#pragma once

// Local sockets: the transport under every IPC conversation.
//
// A name is a Unix stream socket in the per-user runtime folder (or, given as a path, an
// existing socket file). A Listener accepts connections from processes of the same user
// only; a Stream is one connection, split into a read half and a write half that two tasks
// may use at once. The last half to go closes the connection: bytes written before that stay
// readable by the peer, which then reads the end of the stream.
//
// Listeners and streams are bound to the runtime that made them (their waits run on its
// reactor); make and use them inside tasks of one runtime.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/rt/async_fd.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::pipelink {

class LocalSocketName {
public:
    // A plain name: a socket of that file name in the per-user runtime folder. A NUL in the
    // name is refused with its position in the whole socket path.
    static base::Result<LocalSocketName> namespaced(std::string_view name);
    // A path that must name an existing socket ("not a named pipe path" otherwise).
    static base::Result<LocalSocketName> from_path(const std::filesystem::path& path);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit LocalSocketName(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

namespace detail {

// One connected socket, shared by the halves of a stream.
struct Socket {
    int fd = -1;
    std::optional<rt::AsyncFd> async;
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();
};

}  // namespace detail

// Yields the bytes read: 0 is the end of the stream (also when the peer reset it).
class ReadFuture : public rt::FutureBase<ReadFuture> {
public:
    ReadFuture(detail::Socket* socket, std::span<std::byte> buffer) : socket_(socket), buffer_(buffer) {}
    bool poll(const rt::Waker& waker);
    base::Result<std::size_t> take() { return std::move(result_); }

private:
    detail::Socket* socket_;
    std::span<std::byte> buffer_;
    std::optional<rt::ReadinessFuture> wait_;
    base::Result<std::size_t> result_{0};
};

// Yields the bytes taken from the front of `first` then `second` (at least one, unless an
// error): a gathered write, so a header and its body need one system call.
class WriteFuture : public rt::FutureBase<WriteFuture> {
public:
    WriteFuture(detail::Socket* socket, std::span<const std::byte> first, std::span<const std::byte> second)
        : socket_(socket), first_(first), second_(second) {}
    bool poll(const rt::Waker& waker);
    base::Result<std::size_t> take() { return std::move(result_); }

private:
    detail::Socket* socket_;
    std::span<const std::byte> first_;
    std::span<const std::byte> second_;
    std::optional<rt::ReadinessFuture> wait_;
    base::Result<std::size_t> result_{0};
};

class RecvHalf {
public:
    explicit RecvHalf(std::shared_ptr<detail::Socket> socket) : socket_(std::move(socket)) {}
    // The half must outlive the future.
    [[nodiscard]] ReadFuture read(std::span<std::byte> buffer) const { return ReadFuture(socket_.get(), buffer); }

private:
    std::shared_ptr<detail::Socket> socket_;
};

class SendHalf {
public:
    explicit SendHalf(std::shared_ptr<detail::Socket> socket) : socket_(std::move(socket)) {}
    // The half must outlive the future. A peer that is gone is a broken pipe.
    [[nodiscard]] WriteFuture write(std::span<const std::byte> first, std::span<const std::byte> second = {}) const {
        return WriteFuture(socket_.get(), first, second);
    }

private:
    std::shared_ptr<detail::Socket> socket_;
};

class Stream {
public:
    // Connects to a listener. No socket or a refused connection fails at once; a full
    // backlog is waited out on the runtime's clock and tried again, for at most 5 s
    // ("Connection timed out" then).
    static rt::Task<base::Result<Stream>> connect(LocalSocketName name);
    // Takes over a connected socket descriptor (made non-blocking here); on failure the
    // descriptor is closed.
    static base::Result<Stream> adopt(int fd);

    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept = default;

    [[nodiscard]] std::pair<RecvHalf, SendHalf> split() &&;
    [[nodiscard]] RecvHalf recv_half() const { return RecvHalf(socket_); }
    [[nodiscard]] SendHalf send_half() const { return SendHalf(socket_); }

private:
    explicit Stream(std::shared_ptr<detail::Socket> socket) : socket_(std::move(socket)) {}
    std::shared_ptr<detail::Socket> socket_;
};

class Listener;

// Yields the next connection of a process of the same user; any other peer is closed at
// once and reported as this accept's error.
class AcceptFuture : public rt::FutureBase<AcceptFuture> {
public:
    explicit AcceptFuture(const Listener* listener) : listener_(listener) {}
    bool poll(const rt::Waker& waker);
    base::Result<Stream> take() { return std::move(*result_); }
    // Whether the accept failed for want of descriptors or memory: the connection then
    // stays queued, and accepting again at once fails the same way.
    [[nodiscard]] bool out_of_resources() const { return out_of_resources_; }

private:
    const Listener* listener_;
    std::optional<rt::ReadinessFuture> wait_;
    std::optional<base::Result<Stream>> result_;
    bool out_of_resources_ = false;
};

class Listener {
public:
    // Fails while another listener answers on the name; a leftover socket file that refuses
    // connections is replaced.
    static base::Result<Listener> bind(LocalSocketName name);

    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    ~Listener();  // removes the socket file

    // The listener must outlive the future.
    [[nodiscard]] AcceptFuture accept() const { return AcceptFuture(this); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    friend class AcceptFuture;
    Listener(std::filesystem::path path, std::unique_ptr<detail::Socket> socket, unsigned long inode)
        : path_(std::move(path)), socket_(std::move(socket)), inode_(inode) {}
    std::filesystem::path path_;
    std::unique_ptr<detail::Socket> socket_;
    unsigned long inode_ = 0;  // of our socket file, so a replaced file is left alone
};

}  // namespace quenda::pipelink
