// Every message kind of every service through a real channel: the main side sends it in a
// Payload, a peer process echoes each Payload back, and what returns reads as the same
// message.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "manager_fixture.hpp"
#include <quenda/store/testing/service_samples.hpp>

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;

namespace {

using ServiceMessagesEcho = ipc::testing::ManagerOnRuntime;

TEST_F(ServiceMessagesEcho, EveryMessageKindComesBackEqual) {
    auto channel = manager->create_channel();
    ASSERT_TRUE(channel);
    auto peer = this->peer(channel->id(), {"--echo"});
    command(*peer, "register " + std::to_string(channel->id()));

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
        EXPECT_EQ(peer->read_line(), "echo");
    }
    command(*peer, "exit", "bye");
    EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
