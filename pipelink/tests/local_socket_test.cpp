/*
 * Checks the names, listeners and streams of local sockets against the real kernel, in a temporary
 * runtime folder. The connection tests are coroutines that return a string or a flag, which
 * block_on hands back to the test body, so a failure inside shows up as the wrong value. Client
 * and server run in one process, so a side that could wait for the other is spawned as a task of
 * its own.
 */
#include <quenda/pipelink/local_socket.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <quenda/rt/rt.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace pl = quenda::pipelink;
namespace rt = quenda::rt;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

namespace {

class LocalSocket : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir because its value comes from dir's path, and members are initialised in
    // the order of declaration.
    ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", dir.path().c_str()};
    std::filesystem::path folder() const { return dir.path() / "quenda"; }
};

// Only a view: the string has to outlive the write that uses it.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST_F(LocalSocket, NamesBecomeSocketsInTheRuntimeFolder) {
    auto name = pl::LocalSocketName::namespaced("prod-quenda_main.sock");
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(name->path(), folder() / "prod-quenda_main.sock");
}

TEST_F(LocalSocket, ANulInANameIsRefusedWithItsPositionInTheWholePath) {
    auto name = pl::LocalSocketName::namespaced(std::string("ab\0c", 4));
    ASSERT_FALSE(name);
    // One for the separator and two for the NUL's index in the name: a folder of 20 bytes gives
    // 23.
    const auto index = folder().native().size() + 1 + 2;
    EXPECT_EQ(name.error().message(),
              "invalid named pipe path: invalid nul value found at position " + std::to_string(index));
}

TEST_F(LocalSocket, OtherBadNamesKeepTheFolderRules) {
    for (const char* bad : {"", ".", "..", "a/b"}) {
        auto name = pl::LocalSocketName::namespaced(bad);
        ASSERT_FALSE(name) << bad;
        EXPECT_EQ(name.error().message(), std::string("Invalid local socket name: ") + bad);
    }
}

TEST_F(LocalSocket, APathMustNameAnExistingSocket) {
    std::ofstream(dir / "plain") << "x";
    for (const auto& path : {dir / "plain", dir / "missing", dir.path()}) {
        auto name = pl::LocalSocketName::from_path(path);
        ASSERT_FALSE(name) << path;
        EXPECT_EQ(name.error().message(), "not a named pipe path");
    }
    // The NUL is found before the file system is asked, so nothing needs to exist at the path.
    // "/tmp/a" fills positions 0 to 5.
    auto nul = pl::LocalSocketName::from_path(std::string("/tmp/a\0b", 8));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "invalid named pipe path: invalid nul value found at position 6");
}

rt::Task<std::string> bind_twice(pl::LocalSocketName name) {
    auto first = pl::Listener::bind(name);
    if (!first) co_return "first: " + first.error().message();
    // This bind probes the first listener by connecting to it. That short connection is queued
    // ahead of the one spawned below, so the single accept takes the probe's; the spawned connect
    // succeeds by entering the backlog, without being accepted.
    auto second = pl::Listener::bind(name);
    if (second) co_return "second bind succeeded";
    // The first still serves.
    auto connecting = rt::spawn(pl::Stream::connect(name));
    auto accepted = co_await first->accept();
    auto connected = co_await connecting;
    if (!accepted || !connected || !*connected) co_return "first listener no longer accepts";
    co_return second.error().message();
}

TEST_F(LocalSocket, ASecondListenerOnABoundNameFailsAndTheFirstKeepsWorking) {
    auto name = pl::LocalSocketName::namespaced("busy.sock");
    ASSERT_TRUE(name);
    EXPECT_EQ(rt::block_on(bind_twice(*name)), "Address already in use (os error 98)");
    EXPECT_FALSE(std::filesystem::exists(name->path())) << "the listener removes its file when it goes";
}

rt::Task<bool> bind_over_leftover(pl::LocalSocketName name) {
    auto listener = pl::Listener::bind(name);
    co_return listener.has_value();
}

TEST_F(LocalSocket, ALeftoverSocketFileIsReplaced) {
    auto name = pl::LocalSocketName::namespaced("left.sock");
    ASSERT_TRUE(name);
    // A socket bound and closed without removing its file: nobody answers on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, name->path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(name->path()));
    // The listener lives inside the coroutine, so it has gone by the time block_on returns, and
    // its file with it.
    EXPECT_TRUE(rt::block_on(bind_over_leftover(*name)));
    EXPECT_FALSE(std::filesystem::exists(name->path()));
}

rt::Task<std::string> connect_to(pl::LocalSocketName name) {
    auto stream = co_await pl::Stream::connect(name);
    co_return stream ? "connected" : stream.error().message();
}

TEST_F(LocalSocket, ConnectingWithoutAListenerFailsAtOnce) {
    std::filesystem::create_directories(folder());
    auto name = pl::LocalSocketName::namespaced("nobody.sock");
    ASSERT_TRUE(name);
    // Only a full backlog is retried; a missing file ends connect on the first try.
    EXPECT_EQ(rt::block_on(connect_to(*name)), "No such file or directory (os error 2)");
}

// Stream and message are taken by value so that the spawned task owns them for as long as it runs.
// Returning destroys both halves, which ends the server's side of the connection.
rt::Task<std::string> write_all_and_drop(pl::Stream stream, std::string message) {
    auto [rx, tx] = std::move(stream).split();
    std::size_t done = 0;
    while (done < message.size()) {
        // A write may take just part of the bytes, so each round sends what is left from done on.
        auto wrote = co_await tx.write(bytes(message).subspan(done));
        if (!wrote) co_return wrote.error().message();
        done += *wrote;
    }
    co_return "";
}

// The server writes and drops its stream at once; the client still reads everything.
rt::Task<std::string> written_then_dropped(pl::LocalSocketName name, std::string message) {
    auto listener = pl::Listener::bind(name);
    if (!listener) co_return listener.error().message();
    auto connecting = rt::spawn(pl::Stream::connect(name));
    auto accepted = co_await listener->accept();
    auto connected = co_await connecting;
    if (!accepted || !connected || !*connected) co_return "no connection";
    // Spawned, since the message is larger than the socket buffers: awaited here, the writer would
    // wait for a reader that had not started.
    auto writing = rt::spawn(write_all_and_drop(std::move(*accepted), message));
    auto [rx, tx] = std::move(**connected).split();
    std::string got;
    for (;;) {
        std::array<std::byte, 4096> buf{};
        auto n = co_await rx.read(buf);
        if (!n) co_return n.error().message();
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto written = co_await writing;
    // An empty string is the writer's success; other text is its error.
    if (!written || !written->empty()) co_return "writer failed";
    // Writing to a peer that is gone is a broken pipe.
    const std::string more = "more";
    auto wrote = co_await tx.write(bytes(more));
    // Tried again only if the first write was still taken; the test needs one of the two to fail.
    if (wrote) wrote = co_await tx.write(bytes(more));
    co_return got.size() == message.size() && got == message && !wrote ? wrote.error().message() : "mismatch";
}

TEST_F(LocalSocket, BytesWrittenBeforeTheWriterGoesAreReadWholeThenTheEnd) {
    auto name = pl::LocalSocketName::namespaced("limbo.sock");
    ASSERT_TRUE(name);
    std::string message(300000, 'q');  // more than the socket buffers hold
    EXPECT_EQ(rt::block_on(written_then_dropped(*name, message)), "Broken pipe (os error 32)");
}

}  // namespace
