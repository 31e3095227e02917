/*
 * Runs the IPC client against a socket that the test serves by hand, so that each test decides
 * when the peer accepts, reads, writes or goes away. The client hands outgoing envelopes to a
 * bounded queue that its own thread writes to the socket; the full client also returns a queue of
 * incoming envelopes. Tests that follow the end of that thread take its handle first, then destroy
 * the client, then join. Those about timing use a manual clock, so no real time has to pass.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <quenda/rt/rt.hpp>

#include "ipc/client.hpp"
#include "ipc/frame.hpp"
#include "support.hpp"

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
using ipc::testing::frame;
using quenda::log::Level;
using quenda::testing::LogCapture;

namespace {

constexpr const char* kTarget = "quenda::ipc::client";

// A listening socket the test accepts on by hand (or never).
class RawListener {
public:
    // The socket listens as soon as the constructor returns, so a client can connect before accept
    // is called: the kernel holds the connection in the backlog. The address is zeroed first,
    // which keeps the path terminated after strncpy.
    explicit RawListener(const std::filesystem::path& path) : path_(path) {
        std::filesystem::create_directories(path.parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~RawListener() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Blocks until a connection is there; the caller owns the descriptor it gets and has to close
    // it.
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

class IpcClientTest : public ipc::testing::IpcFolder {
protected:
    // The name given here must resolve to the path that socket_path builds, as the listener binds
    // to that path while the client looks the name up.
    ipc::IpcPort port(std::uint32_t channel = 1) const {
        return ipc::IpcPort{ipc::IpcAddress::name("client.sock"), channel};
    }
    std::filesystem::path socket_path() const { return folder() / "client.sock"; }
    LogCapture logs;
};

TEST_F(IpcClientTest, NoListenerFailsWithTheCause) {
    std::filesystem::create_directories(folder());
    auto client = ipc::IpcClient::connect(port());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "Failed to connect to IPC: No such file or directory (os error 2)");
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, "Failed to connect to IPC: No such file or directory (os error 2)"));
    // Both ways of connecting return the same message; only the logged line tells the send-only
    // one apart.
    auto send_only = ipc::IpcClient::connect_send_only(port(0));
    ASSERT_FALSE(send_only);
    EXPECT_EQ(send_only.error().message(), "Failed to connect to IPC: No such file or directory (os error 2)");
    EXPECT_TRUE(logs.contains(Level::Error, kTarget,
                              "Failed to connect to IPC (send only): No such file or directory (os error 2)"));
}

TEST_F(IpcClientTest, APathThatIsNoSocketEndsTheClient) {
    // The path exists but is a regular file, and the expected message differs from the one for a
    // missing socket.
    std::ofstream(dir / "plain") << "x";
    auto client = ipc::IpcClient::connect(ipc::IpcPort{ipc::IpcAddress::path(dir / "plain"), 1});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "IPC client terminated");
}

TEST_F(IpcClientTest, EnvelopesArriveInOrderAndTheMainSidesEndClosesTheQueue) {
    RawListener listener(socket_path());
    auto client = ipc::IpcClient::connect(port());
    ASSERT_TRUE(client) << client.error().message();
    auto& [ipc_client, incoming] = *client;
    const int server = listener.accept();
    ASSERT_GE(server, 0);
    ASSERT_TRUE(rt::blocking_wait(ipc_client.send(ipc::register_envelope(1))));
    ASSERT_TRUE(ipc_client.try_send(ipc::ready_envelope()).value());
    // Both frames go out in one write, so the client has to find the boundary between them itself.
    ASSERT_TRUE(ipc::testing::write_all(server, frame(R"({"Args":[1]})") + frame(R"("Exit")")));
    EXPECT_EQ(ipc::debug_text(incoming.blocking_recv().value()), "Args(Array [Number(1)])");
    EXPECT_EQ(ipc::debug_text(incoming.blocking_recv().value()), "Exit");
    std::string expected = frame(R"({"Register":1})") + frame(R"("Ready")");
    std::string got(expected.size(), '\0');
    std::size_t done = 0;
    // A stream read may return fewer bytes than asked for, so the loop collects until the expected
    // length is there. An early end of stream gives 0 and fails the test instead of looping
    // forever.
    while (done < got.size()) {
        const ssize_t n = ::read(server, got.data() + done, got.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, expected);
    ::close(server);
    EXPECT_FALSE(incoming.blocking_recv().has_value()) << "the reader closes the queue at the end of the stream";
}

TEST_F(IpcClientTest, WithAStalledPeerTrySendReportsAFullQueueAndSendWaits) {
    RawListener listener(socket_path());
    auto client = ipc::IpcClient::connect_send_only(port());
    ASSERT_TRUE(client) << client.error().message();
    // Nobody reads: the socket fills, then the queue.
    const ipc::ServiceToMainEnvelope big = ipc::service_payload(std::string(4096, 'b'));
    std::size_t taken = 0;
    for (;;) {
        auto sent = client->try_send(big);
        // The outer result fails only if the channel is closed; the inner false means the queue is
        // full. The cap on the count below turns a queue that never fills into a failure rather
        // than an endless loop.
        ASSERT_TRUE(sent);
        if (!*sent) break;
        ++taken;
        ASSERT_LT(taken, 1000000u);
    }
    EXPECT_GE(taken, ipc::kClientQueueCapacity);
    EXPECT_FALSE(client->try_send(big).value());
    // Polling once with a waker that does nothing shows that the send is pending without blocking
    // this thread.
    auto waiting = client->send(ipc::ready_envelope());
    EXPECT_FALSE(waiting.poll(rt::Waker::noop()));
    // Once the peer reads, the waiting send gets its place.
    const int server = listener.accept();
    ASSERT_GE(server, 0);
    // Reading needs its own thread, since this one blocks on the waiting send until the drained
    // socket lets the client's writer free a place in the queue.
    std::thread drain([server] { (void)ipc::testing::read_to_end(server); });
    EXPECT_TRUE(rt::blocking_wait(std::move(waiting)));
    ::shutdown(server, SHUT_RDWR);
    // The shutdown above makes a blocked read return, so the join can finish. The descriptor is
    // closed only after that, when no thread uses it any more.
    drain.join();
    ::close(server);
    // The client thread still writes what is queued, and logs the broken pipe; it ends
    // here, not during a later test that counts those lines.
    auto thread = client->take_thread();
    ASSERT_TRUE(thread);
    { auto released = std::move(*client); }
    EXPECT_TRUE(thread->join());
}

TEST_F(IpcClientTest, AfterTheWriterEndsSendsFail) {
    RawListener listener(socket_path());
    auto client = ipc::IpcClient::connect_send_only(port(0));
    ASSERT_TRUE(client);
    ::close(listener.accept());
    // Writes fail once the peer is gone; the writer then ends and the queue closes.
    std::optional<quenda::base::Error> failed;
    // The first sends may succeed, as they only need a place in the queue; the error shows once
    // the writer has hit the closed socket and ended.
    for (int i = 0; i < 100000 && !failed; ++i) {
        auto sent = rt::blocking_wait(client->send(ipc::ready_envelope()));
        if (!sent) failed = sent.error();
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message(), "channel closed");
    auto tried = client->try_send(ipc::ready_envelope());
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().message(), "Service IPC channel closed");
    // One line, however many envelopes were sent: the writer stops at its first failed write.
    EXPECT_EQ(logs.matching("Failed to send IPC message: ").size(), 1u);
}

TEST_F(IpcClientTest, TheClientThreadEndsAfterTheGracefulTerminationPeriod) {
    RawListener listener(socket_path());
    rt::ManualClock clock;
    auto client = ipc::IpcClient::connect(port(), {.graceful_termination = std::chrono::seconds(1), .clock = clock});
    ASSERT_TRUE(client);
    auto thread = client->first.take_thread();
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->name(), "ipc-client");
    { auto released = std::move(client->first); }
    // The timer must be armed before the clock moves. If the 999 ms passed first, the deadline
    // would fall at 1999 ms and the join below would wait for good.
    clock.wait_for_armed_timers(1);
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(thread->is_finished());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(thread->join());
}

TEST_F(IpcClientTest, WithoutAPeriodTheClientThreadEndsAtOnce) {
    RawListener listener(socket_path());
    rt::ManualClock clock;
    auto client = ipc::IpcClient::connect_send_only(port(0), {.clock = clock});
    ASSERT_TRUE(client);
    auto thread = client->take_thread();
    ASSERT_TRUE(thread);
    { auto released = std::move(*client); }
    // Nothing advances the clock here, so a thread that waited on a timer would hang this join.
    EXPECT_TRUE(thread->join());
    EXPECT_EQ(clock.armed_timers(), 0u);
}

}  // namespace
