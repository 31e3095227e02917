// The pool across processes: a child producer lends frames over an IPC channel and this
// process reads them in place, as the main process does with its services.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace sp = quenda::shared_pool;
using quenda::sample::VideoSamplePacket;
using quenda::testing::PipedChild;

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_manager(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

class CrossProcessPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = rt::Runtime::multi_thread(2, "pool-test");
        ASSERT_TRUE(built);
        runtime.emplace(std::move(*built));
        auto started = runtime->block_on(start_manager(ipc::IpcAddress::name("test-quenda_main.sock")));
        ASSERT_TRUE(started) << started.error().detailed();
        manager.emplace(std::move(*started));
        auto made = manager->create_channel();
        ASSERT_TRUE(made);
        channel.emplace(std::move(*made));
        const std::string port = "N:::test-quenda_main.sock:::" + std::to_string(channel->id());
        // No reuse delay: whether a slot comes back is decided by the consumer lock alone.
        producer = std::make_unique<PipedChild>(std::vector<std::string>{
            QUENDA_POOL_PEER, "--ipc", port, "--scope", where.scope(), "--reuse-delay-ms", "0"});
        ASSERT_EQ(producer->read_line(), "connected") << producer->err();
        command("register " + std::to_string(channel->id()));  // binds the connection; not forwarded
    }
    void TearDown() override {
        producer.reset();
        channel.reset();
        manager.reset();
        runtime.reset();
    }

    void command(const std::string& line, const std::string& answer = "ok") {
        producer->write_line(line);
        EXPECT_EQ(producer->read_line(), answer) << line;
    }

    // Has the child lend the frame of `seed` and returns the packet that arrived.
    VideoSamplePacket lend(std::uint32_t seed) {
        command("lend " + std::to_string(seed));
        auto envelope = channel->receiver().blocking_recv();
        EXPECT_TRUE(envelope && envelope->index() == ipc::ServiceToMainEnvelope::kPayload);
        if (!envelope || envelope->index() != ipc::ServiceToMainEnvelope::kPayload) return {};
        auto packet = quenda::json::from_value<VideoSamplePacket>(
            std::move(std::get<ipc::ServiceToMainEnvelope::kPayload>(envelope->value)));
        EXPECT_TRUE(packet) << packet.error().message();
        return packet ? *packet : VideoSamplePacket{};
    }

    // Waits until no process holds a section of the scope. The kernel may drop the open files
    // of a killed process with many threads a little after the parent has reaped it, so the
    // producer's holds can outlive the wait for its exit.
    void wait_until_sections_are_released() const {
        for (const std::string& section : where.sections()) {
            const int fd = ::shm_open(("/" + section).c_str(), O_RDONLY | O_CLOEXEC, 0);
            ASSERT_GE(fd, 0) << section;
            int rc = 0;
            do {
                rc = ::flock(fd, LOCK_EX);
            } while (rc != 0 && errno == EINTR);
            EXPECT_EQ(rc, 0) << section;
            ::close(fd);
        }
    }

    static const sp::SharedBufferRef& ref_of(const VideoSamplePacket& packet) {
        return std::get<sp::SharedSampleData>(packet.data.value).shared_ref;
    }

    static void expect_frame(const quenda::sample::NativeVideoSample& sample, std::uint32_t seed) {
        const auto planes = sample.data()->planes();
        ASSERT_EQ(planes.planes.size(), 2u);
        EXPECT_EQ(planes.format, quenda::sample::VideoSampleFormat::NV12);
        for (std::size_t i = 0; i < 2; ++i) {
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

TEST_F(CrossProcessPoolTest, FramesAreReadInPlaceAndAHeldBufferIsNotLentAgain) {
    const VideoSamplePacket first = lend(1);
    EXPECT_EQ(ref_of(first), (sp::SharedBufferRef{where.scope(), 3072, 0, 0}));
    auto held = quenda::sample::into_sample(first, consumer);
    ASSERT_TRUE(held) << held.error().message();
    expect_frame(**held, 1);

    // The view holds the consumer lock of slot 0: the child makes slot 1.
    const VideoSamplePacket second = lend(2);
    EXPECT_EQ(ref_of(second), (sp::SharedBufferRef{where.scope(), 3072, 1, 0}));
    {
        auto sample = quenda::sample::into_sample(second, consumer);
        ASSERT_TRUE(sample) << sample.error().message();
        expect_frame(**sample, 2);
    }

    // Once let go, slot 0 is lent again with a newer version, and the old packet finds nothing.
    held->reset();
    const VideoSamplePacket third = lend(3);
    EXPECT_EQ(ref_of(third), (sp::SharedBufferRef{where.scope(), 3072, 0, 1}));
    auto stale = quenda::sample::into_sample(first, consumer);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "Shared buffer not found");
    auto current = quenda::sample::into_sample(third, consumer);
    ASSERT_TRUE(current) << current.error().message();
    expect_frame(**current, 3);

    // A received frame sent on names the same buffer.
    EXPECT_EQ(quenda::sample::from_sample(**current), third);

    current->reset();
    command("exit", "bye");
    EXPECT_EQ(producer->wait(), 0);
    consumer.reset();
    EXPECT_TRUE(where.sections().empty());
}

TEST_F(CrossProcessPoolTest, AConsumerLockHeldByAnotherProcessRefusesTheBuffer) {
    const VideoSamplePacket packet = lend(4);
    command("hold-lock " + quenda::json::to_text(ref_of(packet)));
    auto sample = quenda::sample::into_sample(packet, consumer);
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().message(), "Consumer lock is already held by another process");
    command("exit", "bye");
    EXPECT_EQ(producer->wait(), 0);
}

TEST_F(CrossProcessPoolTest, WhatAKilledProducerLeftGoesWhenItsScopeStartsAgain) {
    const VideoSamplePacket first = lend(5);
    auto held = quenda::sample::into_sample(first, consumer);
    ASSERT_TRUE(held);
    (void)lend(6);  // a second slot while the first is held
    producer->kill(SIGKILL);
    producer->wait();
    EXPECT_EQ(where.sections().size(), 2u);
    wait_until_sections_are_released();
    // The frame still reads: its mapping outlives its producer.
    expect_frame(**held, 5);
    held->reset();

    // A successor of its own scope in the same family cleans up, lock files included.
    EXPECT_FALSE(where.lock_files().empty());
    auto successor = sp::SharedMemoryProducerPool::create({.scope = sp::own_scope(where.scope())});
    EXPECT_TRUE(where.sections().empty());
    EXPECT_TRUE(where.lock_files().empty());
    successor.reset();
}

}  // namespace
