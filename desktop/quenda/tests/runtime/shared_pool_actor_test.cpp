// The shared pool actor over a real producer and consumer pool, on a runtime whose manual
// clock (shared with both pools) moves on by itself whenever every task waits.

#include "process/main/runtime/actors/shared_pool/shared_pool_actor.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/producer.hpp>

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

TEST(SharedPoolActor, UnmapsIdleSectionsEveryTwoSeconds) {
    const pool::testing::PoolScope where;
    const rt::ManualClock clock;
    auto producer = pool::SharedMemoryProducerPool::create({.scope = where.scope(), .clock = clock});
    auto consumer = pool::ConsumerPool::create(clock);
    auto buffer = producer->allocate(32);
    ASSERT_TRUE(buffer) << buffer.error().message();
    const pool::SharedBufferRef ref = (*buffer)->shared_ref();
    {
        auto view = consumer->open(ref);
        ASSERT_TRUE(view && *view);
    }

    rt::RuntimeOptions options;
    options.clock = clock;
    options.auto_advance = true;
    auto runtime = rt::Runtime::build(std::move(options));
    ASSERT_TRUE(runtime);
    runtime->block_on(start(consumer));
    runtime->block_on(pause(1500ms));
    EXPECT_TRUE(consumer->keeps_mapping(ref));  // idle for 1.5 s, but no collection since
    runtime->block_on(pause(1s));
    EXPECT_FALSE(consumer->keeps_mapping(ref));  // the collection at 2 s found it idle
}

}  // namespace
}  // namespace quenda::process::main::runtime::actors::shared_pool
