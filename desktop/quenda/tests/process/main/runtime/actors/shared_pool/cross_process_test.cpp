// The pool across processes: a child producer lends frames over an IPC channel and this
// process reads them in place, as the main process does with its services.

#include "peer_fixture.hpp"

namespace {

using namespace pool_peer;

class CrossProcessPoolTest : public PoolPeerTest {};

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
    // Pinned until the successor starts: other tests' processes sweep too.
    sp::testing::SectionPins pins(where);
    producer->kill(SIGKILL);
    producer->wait();
    EXPECT_EQ(where.sections().size(), 2u);
    ASSERT_TRUE(pins.wait_until_sole_holder()) << "the killed producer's hold on its sections";
    // The frame still reads: its mapping outlives its producer.
    expect_frame(**held, 5);
    held->reset();

    // A successor of its own scope in the same family cleans up, lock files included.
    EXPECT_FALSE(where.lock_files().empty());
    pins.release();
    auto successor = sp::SharedMemoryProducerPool::create({.scope = sp::own_scope(where.scope())});
    EXPECT_TRUE(where.sections().empty());
    EXPECT_TRUE(where.lock_files().empty());
    successor.reset();
}

}  // namespace
