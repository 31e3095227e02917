/*
 * Tests waiting for readiness on non-blocking sockets through AsyncFd, on single- and
 * multi-threaded runtimes. Most tests make a SocketPair and run a coroutine on one end while the
 * other end is written, drained or closed. read_bytes is the shared reader: it reads first and
 * waits only when nothing is there. Some tests poll a wait by hand with a no-op waker to check
 * whether it is pending or complete at a given moment.
 */
#include <quenda/rt/async_fd.hpp>
#include <quenda/rt/rt.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

namespace rt = quenda::rt;

namespace {

// A connected pair of non-blocking stream sockets, closed at the end of the test.
struct SocketPair {
    // -1 marks an end the destructor must not close; a test that closes one itself has to reset
    // it.
    int a = -1;
    int b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

// Reads whatever arrives on `fd`, waiting for readability on each EAGAIN, until `want`
// bytes are in.
rt::Task<std::string> read_bytes(int fd, std::size_t want) {
    auto registered = rt::AsyncFd::create(fd);
    // Errors come back as the text, so a failed comparison in the test shows the cause.
    if (!registered) co_return "register failed: " + registered.error().message();
    std::string got;
    while (got.size() < want) {
        std::array<char, 64> buf{};
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            got.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        // Zero means the peer closed; the bytes gathered so far are returned even if fewer than
        // want.
        if (n == 0) break;
        auto ready = registered->readable();
        auto status = co_await ready;
        if (!status) co_return "wait failed: " + status.error().message();
    }
    co_return got;
}

rt::Task<void> write_later(int fd, std::string text) {
    // Yielding twice before the write gives the reader turns to find the socket empty and start
    // waiting.
    co_await rt::yield_now();
    co_await rt::yield_now();
    (void)::write(fd, text.data(), text.size());
}

rt::Task<std::string> read_while_writing(int reader, int writer) {
    auto writing = rt::spawn(write_later(writer, "hello"));
    auto reading = read_bytes(reader, 5);
    // The reader runs inside this task while the writer is a task of its own, so suspending here
    // lets the writer run.
    std::string got = co_await std::move(reading);
    (void)co_await writing;
    co_return got;
}

TEST(AsyncFd, ReadableCompletesWhenDataArrivesOnACurrentThreadRuntime) {
    SocketPair pair;
    auto runtime = rt::Runtime::current_thread();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->block_on(read_while_writing(pair.a, pair.b)), "hello");
}

TEST(AsyncFd, ReadableCompletesWhenAPlainThreadWritesOnAMultiThreadRuntime) {
    // Declared before the runtime, so the sockets are closed only after the runtime is destroyed.
    SocketPair pair;
    auto runtime = rt::Runtime::multi_thread(2);
    ASSERT_TRUE(runtime);
    auto reading = runtime->spawn(read_bytes(pair.a, 6));
    auto writer = rt::spawn_thread({.name = "fd-writer"}, [fd = pair.b] {
        (void)::write(fd, "abc", 3);
        (void)::write(fd, "def", 3);
    });
    ASSERT_TRUE(writer);
    (void)writer->join();
    // The two writes may arrive as one read or two; read_bytes loops until all 6 bytes are in. The
    // test thread is outside the runtime, so it blocks for the result.
    auto got = rt::blocking_wait(std::move(reading));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "abcdef");
}

TEST(AsyncFd, DataQueuedBeforeTheWaitIsSeenAtOnce) {
    SocketPair pair;
    ASSERT_EQ(::write(pair.b, "xy", 2), 2);
    EXPECT_EQ(rt::block_on(read_bytes(pair.a, 2)), "xy");
}

TEST(AsyncFd, EndOfStreamWakesTheReader) {
    SocketPair pair;
    ::close(pair.b);
    pair.b = -1;
    EXPECT_EQ(rt::block_on(read_bytes(pair.a, 10)), "");
}

// Fills the socket's send buffer, then waits for writability while the peer drains it.
rt::Task<bool> wait_writable_after_fill(int fd, int peer) {
    auto registered = rt::AsyncFd::create(fd);
    if (!registered) co_return false;
    std::array<char, 4096> chunk{};
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // The loop above ended because a write no longer succeeded, so this wait starts with a full
    // buffer.
    auto blocked = registered->writable();
    // Nothing drains yet: the first poll finds no room.
    const bool ready_at_once = blocked.poll(rt::Waker::noop());
    if (ready_at_once) co_return false;
    while (::read(peer, chunk.data(), chunk.size()) > 0) {
    }
    // Awaits the same future that was polled by hand, which now gets this task's waker in place of
    // the no-op one.
    auto status = co_await blocked;
    co_return status.has_value();
}

TEST(AsyncFd, WritableCompletesOnceThePeerDrains) {
    SocketPair pair;
    EXPECT_TRUE(rt::block_on(wait_writable_after_fill(pair.a, pair.b)));
}

rt::Task<bool> drop_a_pending_wait(int fd, int peer) {
    auto registered = rt::AsyncFd::create(fd);
    if (!registered) co_return false;
    {
        // The poll leaves the wait pending, and the end of the block destroys it in that state.
        auto dropped = registered->readable();
        if (dropped.poll(rt::Waker::noop())) co_return false;
    }
    // A task waiting on the descriptor is dropped at its suspension point.
    auto waiting = rt::spawn(read_bytes(fd, 1));
    // Gives the spawned reader a turn to reach its wait before it is aborted.
    co_await rt::yield_now();
    // The abort is awaited before the byte is written, so the dropped reader cannot consume the
    // 'z' that the last check reads.
    waiting.abort();
    (void)co_await waiting;
    (void)::write(peer, "z", 1);
    auto again = registered->readable();
    auto status = co_await again;
    char c = 0;
    co_return status.has_value() && ::read(fd, &c, 1) == 1 && c == 'z';
}

TEST(AsyncFd, DroppedWaitsLeaveTheDescriptorUsable) {
    SocketPair pair;
    EXPECT_TRUE(rt::block_on(drop_a_pending_wait(pair.a, pair.b)));
}


TEST(AsyncFd, AWaitOutlivingItsRuntimeFailsInsteadOfHanging) {
    SocketPair pair;
    // Lives outside the block so that it survives the runtime, which is destroyed at the closing
    // brace.
    std::optional<rt::AsyncFd> registered;
    {
        auto runtime = rt::Runtime::current_thread();
        ASSERT_TRUE(runtime);
        auto made = rt::AsyncFd::create(pair.a, runtime->handle());
        ASSERT_TRUE(made);
        registered.emplace(std::move(*made));
    }
    auto wait = registered->readable();
    // The first poll must already report completion, and take() must then hold an error; a pending
    // result here would mean a wait nobody could wake.
    EXPECT_TRUE(wait.poll(rt::Waker::noop()));
    EXPECT_FALSE(wait.take());
}

}  // namespace
