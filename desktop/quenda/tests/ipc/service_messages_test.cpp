// Every message kind of every service through a real channel: the main side sends it in a
// Payload, a peer process echoes each Payload back, and what returns reads as the same
// message.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <quenda/rt/rt.hpp>
#include <quenda/testing/piped_child.hpp>

#include "ipc/manager.hpp"
#include "service_messages/service_samples.hpp"
#include "support.hpp"

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
using quenda::testing::PipedChild;

namespace {

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_manager(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

class ServiceMessagesEcho : public ipc::testing::IpcFolder {
protected:
    void SetUp() override {
        auto built = rt::Runtime::multi_thread(2, "echo-test");
        ASSERT_TRUE(built);
        runtime.emplace(std::move(*built));
        auto started = runtime->block_on(start_manager(ipc::IpcAddress::name("test-quenda_main.sock")));
        ASSERT_TRUE(started) << started.error().detailed();
        manager.emplace(std::move(*started));
    }
    void TearDown() override {
        manager.reset();
        runtime.reset();
    }

    std::optional<rt::Runtime> runtime;
    std::optional<ipc::IpcManagerHandle> manager;
};

TEST_F(ServiceMessagesEcho, EveryMessageKindComesBackEqual) {
    auto channel = manager->create_channel();
    ASSERT_TRUE(channel);
    const std::string port = "N:::test-quenda_main.sock:::" + std::to_string(channel->id());
    PipedChild peer({QUENDA_IPC_PEER, "--ipc", port, "--echo"});
    ASSERT_EQ(peer.read_line(), "connected") << peer.err();
    peer.write_line("register " + std::to_string(channel->id()));
    ASSERT_EQ(peer.read_line(), "ok");

    const auto samples = service_samples::all();
    for (const auto& sample : samples) {
        ASSERT_TRUE(rt::blocking_wait(channel->send(ipc::main_payload(sample.value))));
    }
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.name);
        auto back = channel->receiver().blocking_recv();
        ASSERT_TRUE(back.has_value());
        const auto* payload = std::get_if<ipc::ServiceToMainEnvelope::kPayload>(&back->value);
        ASSERT_NE(payload, nullptr) << ipc::debug_text(*back);
        EXPECT_TRUE(sample.round_trips(*payload)) << quenda::json::to_text(*payload);
        EXPECT_EQ(peer.read_line(), "echo");
    }
    peer.write_line("exit");
    EXPECT_EQ(peer.read_line(), "bye");
    EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
