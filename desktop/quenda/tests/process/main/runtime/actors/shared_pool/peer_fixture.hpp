/*
 * Runs a child process in step with the test. SetUp builds the runtime, the IPC manager, a channel
 * and then the child, each needing the one before it, and TearDown drops them in reverse. Control
 * goes through the child's standard input and output, one answer line per command, while frames
 * arrive as packets on the channel. A test opens such a packet through `consumer` and compares the
 * planes with the bytes that the same seed gives.
 */
#pragma once

// A child producer (the quenda_pool_peer program) that lends frames over an IPC channel to
// this process, which reads them in place, as the main process does with its services.

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/sample/serialization.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/piped_child.hpp>

#include "frames.hpp"
#include "ipc/manager.hpp"

namespace pool_peer {

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace sp = quenda::shared_pool;
using quenda::sample::VideoSamplePacket;
using quenda::testing::PipedChild;

// Wrapped in a coroutine so that the manager is started from within the runtime that block_on
// drives.
inline rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_manager(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

class PoolPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = rt::Runtime::multi_thread(2, "pool-test");
        ASSERT_TRUE(built);
        runtime.emplace(std::move(*built));
        // One name per process: test programs run side by side.
        const std::string socket = "test-quenda_main-" + std::to_string(::getpid()) + ".sock";
        auto started = runtime->block_on(start_manager(ipc::IpcAddress::name(socket)));
        ASSERT_TRUE(started) << started.error().detailed();
        manager.emplace(std::move(*started));
        auto made = manager->create_channel();
        ASSERT_TRUE(made);
        channel.emplace(std::move(*made));
        const std::string port = "N:::" + socket + ":::" + std::to_string(channel->id());
        // No reuse delay: whether a slot comes back is decided by the consumer lock alone.
        producer = std::make_unique<PipedChild>(std::vector<std::string>{
            QUENDA_POOL_PEER, "--ipc", port, "--scope", where.scope(), "--reuse-delay-ms", "0"});
        // The child says this only after it has connected and created its pool, so no command is
        // written before it can be served.
        ASSERT_EQ(producer->read_line(), "connected") << producer->err();
        command("register " + std::to_string(channel->id()));  // binds the connection; not forwarded
    }
    // Also runs when an ASSERT ended SetUp early; resetting a member that was never filled does
    // nothing.
    void TearDown() override {
        producer.reset();
        channel.reset();
        manager.reset();
        runtime.reset();
    }

    // Reading the answer before returning keeps both sides in step, since a line left unread would
    // be taken for the answer to the next command. "exit" is answered with "bye" instead of "ok".
    void command(const std::string& line, const std::string& answer = "ok") {
        producer->write_line(line);
        EXPECT_EQ(producer->read_line(), answer) << line;
    }

    // Has the child lend the frame of `seed` and returns the packet that arrived.
    VideoSamplePacket lend(std::uint32_t seed) {
        command("lend " + std::to_string(seed));
        auto envelope = channel->receiver().blocking_recv();
        EXPECT_TRUE(envelope && envelope->index() == ipc::ServiceToMainEnvelope::kPayload);
        // EXPECT does not stop the function, so this keeps std::get from throwing on another kind
        // of envelope.
        if (!envelope || envelope->index() != ipc::ServiceToMainEnvelope::kPayload) return {};
        auto packet = quenda::json::from_value<VideoSamplePacket>(
            std::move(std::get<ipc::ServiceToMainEnvelope::kPayload>(envelope->value)));
        EXPECT_TRUE(packet) << packet.error().message();
        return packet ? *packet : VideoSamplePacket{};
    }

    // The reference points into `packet` and is valid only as long as it. std::get throws if the
    // packet's data is not of the shared kind.
    static const sp::SharedBufferRef& ref_of(const VideoSamplePacket& packet) {
        return std::get<sp::SharedSampleData>(packet.data.value).shared_ref;
    }

    static void expect_frame(const quenda::sample::NativeVideoSample& sample, std::uint32_t seed) {
        const auto planes = sample.data()->planes();
        // Guards the indexing below, which takes exactly two planes.
        ASSERT_EQ(planes.planes.size(), 2u);
        EXPECT_EQ(planes.format, quenda::sample::VideoSampleFormat::NV12);
        for (std::size_t i = 0; i < 2; ++i) {
            // Compares lengths as well as bytes: 64 * 32 = 2048 for plane 0 and half of that,
            // 1024, for plane 1.
            EXPECT_EQ(std::vector<std::uint8_t>(planes.planes[i].data.begin(), planes.planes[i].data.end()),
                      sp::testing::frame_plane(seed, i))
                << "plane " << i << " of frame " << seed;
        }
    }

    sp::testing::PoolScope where;
    std::optional<rt::Runtime> runtime;
    std::optional<ipc::IpcManagerHandle> manager;
    std::optional<ipc::IpcChannel> channel;
    std::unique_ptr<PipedChild> producer;
    std::shared_ptr<sp::ConsumerPool> consumer = sp::ConsumerPool::create();
};

}  // namespace pool_peer
