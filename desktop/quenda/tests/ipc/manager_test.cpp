/*
 * Runs a real manager on its own runtime and Unix socket, and checks what both ends of a
 * connection see. Peers are either child processes told what to send line by line, or RawClient
 * connections that write hand-made frames a proper client would not send. The first envelope on a
 * connection decides its fate: Register with a waiting channel's id binds it to that channel,
 * Register with 0 makes it an external client, and anything else ends it. The test thread then
 * reads the channel, the peer's output and the captured log. Each case gets a fresh manager, so
 * the first channel it creates has id 1, which is why many registrations are written as a plain 1.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <optional>
#include <string>

#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/piped_child.hpp>

#include "ipc/manager.hpp"
#include "manager_fixture.hpp"

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
using ipc::testing::frame;
using ipc::testing::RawClient;
using ipc::testing::wait_for_log;
using quenda::log::Level;
using quenda::testing::LogCapture;
using quenda::testing::PipedChild;

namespace {

constexpr const char* kManagerTarget = "quenda::ipc::manager";

// The shared manager fixture, with the manager's log lines and the peer's unordered lines.
class IpcManagerTest : public ipc::testing::ManagerOnRuntime {
protected:
    // Two lines that the peer's two threads print in either order.
    static void expect_lines(PipedChild& child, std::multiset<std::string> expected) {
        std::multiset<std::string> got;
        for (std::size_t i = 0; i < expected.size(); ++i) got.insert(child.read_line().value_or("<none>"));
        EXPECT_EQ(got, expected);
    }

    // Blocks until an envelope arrives or the channel ends. The result is the debug form, such as
    // Payload(Number(1)), not the JSON that the peer process prints, and "closed" stands for the
    // end of the channel.
    static std::string recv_text(ipc::IpcChannel& channel) {
        auto got = channel.receiver().blocking_recv();
        return got ? ipc::debug_text(*got) : "closed";
    }

    // As a member it exists before SetUp starts the manager and is destroyed only after TearDown
    // has dropped it.
    LogCapture logs;
};

// Each channel is released at the end of its loop pass, so the ids 1, 2, 3 also show that a
// released id is not handed out again.
TEST_F(IpcManagerTest, ChannelIdsStartAtOne) {
    for (std::uint32_t expected = 1; expected <= 3; ++expected) {
        auto channel = manager->create_channel();
        ASSERT_TRUE(channel);
        EXPECT_EQ(channel->id(), expected);
        EXPECT_EQ(manager->port_of(*channel).to_string(),
                  "N:::test-quenda_main.sock:::" + std::to_string(expected));
    }
}

TEST_F(IpcManagerTest, EnvelopesTravelBothWaysInOrder) {
    auto channel = manager->create_channel();
    ASSERT_TRUE(channel);
    // Sent before any service exists: the envelope waits in the channel's queue and must reach the
    // peer once it has registered.
    ASSERT_TRUE(rt::blocking_wait(channel->send(ipc::args_envelope(quenda::json::Object{}))));
    auto child = peer(channel->id());
    command(*child, "register " + std::to_string(channel->id()));
    EXPECT_EQ(child->read_line(), R"(recv {"Args":{}})");
    command(*child, "ready");
    command(*child, R"(payload {"n":1})");
    command(*child, "register 7");  // forwarded like any other
    // Only the first Register picks a channel. The later Register(7) comes out of this channel as
    // ordinary content, in the order it was sent.
    EXPECT_EQ(recv_text(*channel), "Ready");
    EXPECT_EQ(recv_text(*channel), R"(Payload(Object {"n": Number(1)}))");
    EXPECT_EQ(recv_text(*channel), "Register(7)");
    ASSERT_TRUE(rt::blocking_wait(channel->send(ipc::main_payload("RequestRescan"))));
    ASSERT_TRUE(rt::blocking_wait(channel->send(ipc::exit_envelope())));
    EXPECT_EQ(child->read_line(), R"(recv {"Payload":"RequestRescan"})");
    EXPECT_EQ(child->read_line(), R"(recv "Exit")");
    EXPECT_TRUE(logs.contains(Level::Debug, kManagerTarget, "Service connected with IPC channel ID 1"));
    // The peer answers "exit" with "bye" and then ends with status 0, which the wait checks.
    command(*child, "exit", "bye");
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(IpcManagerTest, The33rdSendWaitsUntilTheServiceConnects) {
    auto channel = manager->create_channel();
    ASSERT_TRUE(channel);
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(rt::blocking_wait(channel->send(ipc::main_payload(i))));
    // Sends 0 to 31 complete with nobody connected and fill the queue. The next one stays a
    // pending future that has to be kept, because it still holds payload 32.
    auto waiting = channel->send(ipc::main_payload(32));
    // One poll with a waker that wakes nobody shows that the send is still waiting, without
    // blocking the test thread.
    EXPECT_FALSE(waiting.poll(rt::Waker::noop()));
    auto child = peer(channel->id());
    command(*child, "register 1");
    // Registration lets the manager drain the queue, which makes room for the pending send.
    // Payload 32 therefore arrives last, after 0 to 31.
    EXPECT_TRUE(rt::blocking_wait(std::move(waiting)));
    for (int i = 0; i <= 32; ++i) EXPECT_EQ(child->read_line(), "recv {\"Payload\":" + std::to_string(i) + "}");
}

TEST_F(IpcManagerTest, RegistrationsThatNameNoWaitingChannelEndOnlyThatConnection) {
    auto channel = manager->create_channel();
    ASSERT_TRUE(channel);
    auto first = peer(channel->id());
    command(*first, "register 1");
    command(*first, "ready");
    EXPECT_EQ(recv_text(*channel), "Ready");

    // Id 9 was never created and id 1 is already taken by the first peer. Both are reported in the
    // same way, as a channel that does not exist.
    for (std::uint32_t id : {9u, 1u}) {
        auto other = peer(id);
        // Written without the command helper, which would insist on "ok" as the next line, while
        // "closed" from the peer's reader thread may come first.
        other->write_line("register " + std::to_string(id));
        expect_lines(*other, {"ok", "closed"});
        EXPECT_TRUE(logs.contains(Level::Error, kManagerTarget,
                                  "There was an error with an IPC connection: IPC channel with ID " +
                                      std::to_string(id) + " does not exist"));
    }
    // The first connection is untouched.
    ASSERT_TRUE(rt::blocking_wait(channel->send(ipc::main_payload("still"))));
    EXPECT_EQ(first->read_line(), R"(recv {"Payload":"still"})");
    command(*first, R"(payload "here")");
    EXPECT_EQ(recv_text(*channel), R"(Payload(String("here")))");
}

TEST_F(IpcManagerTest, AFirstEnvelopeThatIsNoRegistrationEndsTheConnection) {
    // No channel has been created here, yet the peer connects: the id only matters once a Register
    // envelope arrives.
    auto child = peer(1);
    child->write_line("ready");
    expect_lines(*child, {"ok", "closed"});
    EXPECT_TRUE(logs.contains(Level::Error, kManagerTarget,
                              "There was an error with an IPC connection: Expected a connect message, got Ready"));
}

TEST_F(IpcManagerTest, ABadFrameEndsOnlyItsConnection) {
    auto channel = manager->create_channel();
    ASSERT_TRUE(channel);
    auto good = peer(channel->id());
    command(*good, "register 1");

    RawClient bad(socket_path());
    ASSERT_TRUE(bad.connected());
    // A header announcing a length of zero, sent before any registration, so the failure is logged
    // as a connection error.
    ASSERT_TRUE(bad.send(ipc::testing::header(0)));
    // Returns once the manager has closed the connection. The empty text shows that it sent
    // nothing back first.
    EXPECT_EQ(ipc::testing::read_to_end(bad.fd()), "");
    EXPECT_TRUE(wait_for_log(logs, "There was an error with an IPC connection: Invalid read IPC message size: 0"));

    // A registered service whose frame is bad loses its own connection only.
    auto second = manager->create_channel();
    ASSERT_TRUE(second);
    RawClient service(socket_path());
    // Three pieces in one write, which the manager has to split by their headers. The last is a
    // header alone: 0x20000000 is 536870912, the size named in the log line below, and no body
    // follows, so the size is refused from the header itself. Ready, which came before it, is
    // still delivered.
    ASSERT_TRUE(service.send(frame(R"({"Register":2})") + frame(R"("Ready")") + ipc::testing::header(0x20000000)));
    EXPECT_EQ(recv_text(*second), "Ready");
    EXPECT_EQ(ipc::testing::read_to_end(service.fd()), "");
    EXPECT_TRUE(wait_for_log(logs, "IPC connection closed for channel 2"));
    // After registration a bad frame counts as the service going away, so it is logged at Debug
    // and not as a connection error.
    EXPECT_TRUE(logs.contains(Level::Debug, kManagerTarget,
                              "Failed to read incoming IPC message, service is probably closed. Terminating: Read IPC "
                              "Message size too large: 536870912"));

    command(*good, "ready");
    EXPECT_EQ(recv_text(*channel), "Ready");
}

TEST_F(IpcManagerTest, AfterTheServiceLeavesQueuedEnvelopesStayAndSendsFail) {
    auto channel = manager->create_channel();
    ASSERT_TRUE(channel);
    {
        RawClient service(socket_path());
        ASSERT_TRUE(service.send(frame(R"({"Register":1})") + frame(R"("Ready")") + frame(R"({"Payload":1})") +
                                 frame(R"({"Payload":2})")));
    }
    // The wait fixes the order: the envelopes below are read after the connection has ended, which
    // proves that they stayed queued. Without it the send further down could still find the
    // connection open.
    ASSERT_TRUE(wait_for_log(logs, "IPC connection closed for channel 1"));
    EXPECT_EQ(recv_text(*channel), "Ready");
    EXPECT_EQ(recv_text(*channel), "Payload(Number(1))");
    EXPECT_EQ(recv_text(*channel), "Payload(Number(2))");
    auto sent = rt::blocking_wait(channel->send(ipc::exit_envelope()));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Failed to send IPC message: channel closed");
    // Nothing of the finished channel stays behind once its owner lets go.
    { auto released = std::move(*channel); }
    auto next = manager->create_channel();
    ASSERT_TRUE(next);
    // The new channel gets 2, as the count goes on after a release.
    EXPECT_EQ(next->id(), 2u);
}

TEST_F(IpcManagerTest, ExternalMessagesReachEverySubscriber) {
    // Both subscriptions have to exist before the peer sends, since a message that finds no
    // subscriber ends its connection.
    auto first = manager->subscribe_external();
    auto second = manager->subscribe_external();
    // A send-only peer has no reader thread, so its output holds nothing but the answers to
    // commands.
    auto child = peer(0, {"--send-only"});
    command(*child, "register 0");
    command(*child, "ready");
    command(*child, R"(payload {"RequestOpenProject":{"project_path":"/p/one"}})");
    command(*child, R"(payload {"Nope":1})");
    command(*child, R"(payload {"RequestOpenDeepLink":{"deep_link":"quenda://open"}})");
    // Of the envelopes sent after the registration, only the two valid messages come out, in order
    // and once for each subscriber. The deep link follows the payload that cannot be parsed, so
    // its arrival shows that such a payload does not end the connection.
    for (auto* rx : {&first, &second}) {
        auto a = rx->blocking_recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(ipc::debug_text(**a), R"(RequestOpenProject { project_path: "/p/one" })");
        auto b = rx->blocking_recv();
        ASSERT_TRUE(b);
        EXPECT_EQ(ipc::external_message_value(**b), quenda::json::parse(R"({"RequestOpenDeepLink":{"deep_link":"quenda://open"}})").value());
    }
    EXPECT_TRUE(logs.contains(Level::Debug, kManagerTarget, "External client connected"));
    EXPECT_EQ(logs.matching("Failed to parse external message: ").size(), 1u);
}

TEST_F(IpcManagerTest, AnExternalMessageWithoutSubscriberEndsItsConnection) {
    RawClient client(socket_path());
    ASSERT_TRUE(client.send(frame(R"({"Register":0})") +
                            frame(R"({"Payload":{"RequestOpenProject":{"project_path":"/x"}}})") +
                            frame(R"({"Payload":{"RequestOpenProject":{"project_path":"/y"}}})")));
    // Nobody has subscribed, so forwarding "/x" fails and the manager closes the connection.
    EXPECT_EQ(ipc::testing::read_to_end(client.fd()), "");
    EXPECT_TRUE(wait_for_log(logs, "Failed to send IPC message from external client: channel closed"));
    // A single failure is logged although two payloads were sent: "/y" is no longer forwarded.
    EXPECT_EQ(logs.matching("Failed to send IPC message from external client").size(), 1u);
}

// A coroutine, so that the manager starts inside the runtime that block_on drives. The address is
// taken by value and so lives in the coroutine's own frame.
rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_second(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

TEST_F(IpcManagerTest, ASecondManagerOnTheNameFailsAndTheFirstGoesOn) {
    auto second = runtime->block_on(start_second(ipc::IpcAddress::name("test-quenda_main.sock")));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Failed to create the IPC listener.");
    // The system's reason sits in the list of causes, while message() gives only the outermost
    // text. 98 is the Linux number for an address in use.
    EXPECT_EQ(second.error().causes(), std::vector<std::string>{"Address already in use (os error 98)"});
    // A name with a slash already fails when the address is worked out, hence a different message
    // from the one for a taken name.
    auto bad = runtime->block_on(start_second(ipc::IpcAddress::name("a/b")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Failed to obtain the IPC server address name.");
    // The first manager must still be reachable under its name after both failed starts.
    auto channel = manager->create_channel();
    ASSERT_TRUE(channel);
    auto child = peer(channel->id());
    command(*child, "register 1");
    command(*child, "ready");
    EXPECT_EQ(recv_text(*channel), "Ready");
}

TEST_F(IpcManagerTest, ALeftoverSocketFileIsReplaced) {
    // What a main process that ended without cleaning up leaves: a socket file nobody answers.
    const auto leftover = folder() / "left-quenda_main.sock";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the path stays terminated.
        std::strncpy(addr.sun_path, leftover.c_str(), sizeof addr.sun_path - 1);
        // Binding creates the file and closing the descriptor does not remove it. With no listener
        // behind it, a connection is refused, yet a plain bind to the same path would fail as in
        // use.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto second = runtime->block_on(start_second(ipc::IpcAddress::name("left-quenda_main.sock")));
    ASSERT_TRUE(second) << second.error().detailed();
    auto channel = second->create_channel();
    ASSERT_TRUE(channel);
    RawClient service(leftover);
    ASSERT_TRUE(service.connected());
    // This manager counts its channels separately from the fixture's, so its first one is 1 as
    // well.
    ASSERT_TRUE(service.send(frame(R"({"Register":1})") + frame(R"("Ready")")));
    EXPECT_EQ(recv_text(*channel), "Ready");
}

TEST_F(IpcManagerTest, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
    // Open the folder and the socket to other users for this case only: the user check is
    // what stands between them and the manager.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(folder().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket_path().c_str(), 0777), 0);
    // Started directly because the peer helper builds a port by name. Here the socket is given by
    // its full path, and the peer switches user before it connects.
    PipedChild child({QUENDA_IPC_PEER, "--as-user", "65534", "--ipc", "F:::" + socket_path().string() + ":::0"});
    // Connecting succeeds even for a refused user, because the manager checks the peer only after
    // the system has set up the connection.
    EXPECT_EQ(child.read_line(), "connected") << child.err();
    // The answer is not read: whether this send still succeeds depends on how soon the manager
    // closes the connection.
    child.write_line("register 0");
    EXPECT_TRUE(wait_for_log(logs, "There was an error with an incoming IPC connection: connection refused: "));
    auto refused = logs.matching("There was an error with an incoming IPC connection: ");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, Level::Error);
    EXPECT_NE(refused[0].text.find("runs as user 65534"), std::string::npos) << refused[0].text;
    // The refusal comes before any envelope is handled, so the registration for 0 has no effect.
    EXPECT_TRUE(logs.matching("External client connected").empty());
    ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
}

}  // namespace
