// The IPC manager at its limits: no descriptors left to accept with, and channels released
// before their service ever connected.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <quenda/rt/rt.hpp>
#include <quenda/testing/child_process.hpp>

#include "ipc/manager.hpp"
#include "manager_fixture.hpp"

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
using quenda::log::Level;
using quenda::testing::LogCapture;

namespace {

constexpr const char* kSocket = "limits-quenda_main.sock";

class ManagerLimits : public ipc::testing::IpcFolder {};

// The accept loop of a manager whose process has no descriptor left, in a child process of its
// own (QUENDA_IPC_ACCEPT_PEER) with a lowered descriptor limit.
TEST_F(ManagerLimits, AcceptsWithoutDescriptorsBackOffAndLogOncePerPause) {
#if defined(__SANITIZE_ADDRESS__)
    // Without a free descriptor the dynamic-type check of this build cannot open the pipe it
    // probes memory with, and ends the process on the first object it looks at.
    GTEST_SKIP() << "needs a build without the address and undefined-behaviour sanitizers";
#endif
    auto child = quenda::testing::run_child({QUENDA_IPC_ACCEPT_PEER, kSocket});
    EXPECT_EQ(child.status, 0) << child.err;
    // Each failure is logged once, then waited out: 100 ms, doubling up to 1 s. The retry
    // after the seventh pause accepts the waiting connection; the next connection's failure
    // (the eighth) is waited out from 100 ms again.
    EXPECT_EQ(child.out, "1:100 2:200 3:400 4:800 5:1000 6:1000 | 7:1000 8:100") << child.err;
}

class ReleasedChannels : public ipc::testing::ManagerOnRuntime {
protected:
    LogCapture logs;
};

TEST_F(ReleasedChannels, AChannelReleasedBeforeItsServiceConnectedIsForgottenWithItsQueue) {
    std::uint32_t id = 0;
    {
        auto channel = manager->create_channel();
        ASSERT_TRUE(channel);
        id = channel->id();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt::blocking_wait(channel->send(ipc::main_payload(i))));
    }
    auto late = peer(id);
    late->write_line("register " + std::to_string(id));
    // The peer's command answer and its reader's end come in either order.
    std::multiset<std::string> lines;
    for (int i = 0; i < 2; ++i) lines.insert(late->read_line().value_or("<none>"));
    EXPECT_EQ(lines, (std::multiset<std::string>{"closed", "ok"})) << "nothing queued for the channel arrives";
    EXPECT_TRUE(logs.contains(Level::Error, "quenda::ipc::manager",
                              "There was an error with an IPC connection: IPC channel with ID " + std::to_string(id) +
                                  " does not exist"));
}

TEST_F(ReleasedChannels, AChannelWhoseOwnerStillSendsWaitsForItsService) {
    auto channel = manager->create_channel();
    ASSERT_TRUE(channel);
    auto [sender, receiver] = std::move(*channel).split();
    { auto dropped = std::move(receiver); }
    ASSERT_TRUE(rt::blocking_wait(sender.send(ipc::main_payload("kept"))));
    ASSERT_TRUE(manager->create_channel());  // forgets what can be forgotten
    auto child = peer(sender.id());
    command(*child, "register " + std::to_string(sender.id()));
    EXPECT_EQ(child->read_line(), R"(recv {"Payload":"kept"})");
}

}  // namespace
