// The shared pool's collector on a manual clock: when it collects, what it unmaps, and how it
// clears what a killed producer left in shared memory while a live producer's sections stay.

#include "process/main/runtime/actors/shared_pool/shared_pool_actor.hpp"

#include "peer_fixture.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/sample/serialization.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace quenda::process::main::runtime::actors::shared_pool {
namespace {

using namespace std::chrono_literals;
namespace pool = quenda::shared_pool;

rt::Task<void> start(std::shared_ptr<pool::ConsumerPool> consumer) {
    init_shared_pool_actor(std::move(consumer));
    co_return;
}

rt::Task<void> pause(rt::Duration duration) {
    auto sleeping = rt::sleep(duration);
    co_await std::move(sleeping);
}

// A runtime whose manual clock moves on by itself whenever every task waits.
rt::Runtime collector_runtime(const rt::ManualClock& clock) {
    rt::RuntimeOptions options;
    options.clock = clock;
    options.auto_advance = true;
    auto runtime = rt::Runtime::build(std::move(options));
    if (!runtime) quenda::base::fatal("no runtime");
    return std::move(*runtime);
}

struct Buffers {
    explicit Buffers(const rt::ManualClock& clock)
        : producer(pool::SharedMemoryProducerPool::create({.scope = where.scope(), .clock = clock})),
          consumer(pool::ConsumerPool::create(clock)) {}

    // A new buffer of the producer, opened by the consumer; the view is its use.
    std::unique_ptr<pool::SharedBufferView> open(pool::SharedBufferRef& ref) {
        auto buffer = producer->allocate(32);
        EXPECT_TRUE(buffer);
        if (!buffer) return nullptr;
        ref = (*buffer)->shared_ref();
        buffers.push_back(std::move(*buffer));
        auto view = consumer->open(ref);
        EXPECT_TRUE(view && *view);
        return view ? std::move(*view) : nullptr;
    }

    pool::testing::PoolScope where;
    std::shared_ptr<pool::SharedMemoryProducerPool> producer;
    std::shared_ptr<pool::ConsumerPool> consumer;
    std::vector<std::unique_ptr<pool::SharedBuffer>> buffers;
};

TEST(SharedPoolCollector, FirstCollectsTwoSecondsAfterTheStart) {
    const rt::ManualClock clock;
    Buffers buffers(clock);
    pool::SharedBufferRef ref;
    buffers.open(ref).reset();
    clock.advance(10s);  // long idle before the collector starts

    auto runtime = collector_runtime(clock);
    runtime.block_on(start(buffers.consumer));
    runtime.block_on(pause(1900ms));
    EXPECT_TRUE(buffers.consumer->keeps_mapping(ref));
    runtime.block_on(pause(600ms));
    EXPECT_FALSE(buffers.consumer->keeps_mapping(ref));
}

TEST(SharedPoolCollector, UnmapsOnlyWhatWasReleasedMoreThanASecondBefore) {
    const rt::ManualClock clock;
    Buffers buffers(clock);
    pool::SharedBufferRef early;
    pool::SharedBufferRef late;
    pool::SharedBufferRef used;
    auto early_view = buffers.open(early);
    auto late_view = buffers.open(late);
    auto used_view = buffers.open(used);

    auto runtime = collector_runtime(clock);
    runtime.block_on(start(buffers.consumer));
    runtime.block_on(pause(500ms));
    early_view.reset();  // 1.5 s before the collection at 2 s
    runtime.block_on(pause(1000ms));
    late_view.reset();  // 500 ms before it
    runtime.block_on(pause(1000ms));
    EXPECT_FALSE(buffers.consumer->keeps_mapping(early));
    EXPECT_TRUE(buffers.consumer->keeps_mapping(late));
    runtime.block_on(pause(20s));
    EXPECT_FALSE(buffers.consumer->keeps_mapping(late));
    // In use, however old: the view kept its mapping through every collection and gives it
    // back to the pool.
    used_view.reset();
    EXPECT_TRUE(buffers.consumer->keeps_mapping(used));
}

class SharedPoolCollectorPeer : public pool_peer::PoolPeerTest {};

TEST_F(SharedPoolCollectorPeer, AKilledProducersSectionsGoAtTheNextCollection) {
    const auto packet = lend(7);
    auto held = quenda::sample::into_sample(packet, consumer);
    ASSERT_TRUE(held) << held.error().message();
    // A live producer of another scope, in this process.
    const pool::testing::PoolScope other;
    auto live = pool::SharedMemoryProducerPool::create({.scope = other.scope()});
    auto buffer = live->allocate(64);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(other.sections().size(), 1u);

    // Pinned until this test's own collector starts: other tests' processes sweep too.
    pool::testing::SectionPins pins(where);
    ASSERT_GT(pins.size(), 0u);
    producer->kill(SIGKILL);
    producer->wait();
    ASSERT_TRUE(pins.wait_until_sole_holder()) << "the killed producer's hold on its sections";
    ASSERT_FALSE(where.sections().empty());
    pins.release();

    const rt::ManualClock clock;
    auto collector = collector_runtime(clock);
    collector.block_on(start(consumer));
    collector.block_on(pause(2500ms));
    EXPECT_TRUE(where.sections().empty());
    EXPECT_EQ(other.sections().size(), 1u);
    // The view of a removed section still reads its bytes.
    expect_frame(**held, 7);
    held->reset();
    buffer->reset();
    live.reset();
    EXPECT_TRUE(other.sections().empty());
}

}  // namespace
}  // namespace quenda::process::main::runtime::actors::shared_pool
