#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <quenda/rt/clock.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/log_capture.hpp>

namespace {

using namespace quenda::shared_pool;
using namespace std::chrono_literals;
using quenda::log::Level;
using quenda::shared_pool::testing::PoolScope;
using quenda::testing::LogCapture;

constexpr const char* kPoolTarget = "quenda_shared_pool::producer::pool";

// A pool on a manual clock, of a scope of its own.
class ProducerPoolTest : public ::testing::Test {
protected:
    std::shared_ptr<SharedMemoryProducerPool> make_pool(bool delay_drop = false) {
        return SharedMemoryProducerPool::create({.scope = where.scope(), .delay_drop = delay_drop, .clock = clock});
    }

    // The version header of a buffer as a consumer finds it.
    std::uint32_t header_of(std::uint64_t size, std::uint64_t index) const {
        auto opened = open_shared_memory(section_name(buffer_name(where.scope(), size, index)), size + kHeaderSize,
                                         SectionAccess::ReadOnly);
        EXPECT_TRUE(opened) << opened.error().message();
        return opened ? opened->header() : 0xFFFFFFFF;
    }

    PoolScope where;
    quenda::rt::ManualClock clock;
};

TEST_F(ProducerPoolTest, SlotsComeBackOnlyAfterTheReuseDelayWithTheirVersionRaised) {
    auto pool = make_pool();
    auto first = pool->allocate(64);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)->shared_ref(), (SharedBufferRef{where.scope(), 64, 0, 0}));
    EXPECT_EQ((*first)->bytes().size(), 64u);
    EXPECT_EQ(header_of(64, 0), 0u);
    first->reset();

    clock.advance(999ms);
    auto second = pool->allocate(64);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->shared_ref(), (SharedBufferRef{where.scope(), 64, 1, 0}));
    second->reset();

    clock.advance(1ms);
    auto third = pool->allocate(64);
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)->shared_ref(), (SharedBufferRef{where.scope(), 64, 0, 1}));
    EXPECT_EQ(header_of(64, 0), 1u);
    EXPECT_EQ(pool->slot_count(64), 2u);
    EXPECT_EQ(pool->allocations(), 3u);
}

TEST_F(ProducerPoolTest, SizesNeverShareSlots) {
    auto pool = make_pool();
    auto a = pool->allocate(16);  // kept lent, so its size stays
    auto b = pool->allocate(32);
    ASSERT_TRUE(a && b);
    b->reset();
    clock.advance(5s);
    auto c = pool->allocate(32);
    auto d = pool->allocate(48);
    ASSERT_TRUE(c && d);
    EXPECT_EQ((*c)->shared_ref(), (SharedBufferRef{where.scope(), 32, 0, 1}));
    EXPECT_EQ((*d)->shared_ref(), (SharedBufferRef{where.scope(), 48, 0, 0}));
    EXPECT_EQ(pool->slot_count(16), 1u);
}

// A buffer held longer than the delay (a frame that waited to be shown) is given back as it
// is sent: its consumer has yet to open it, so neither the next frame of its size nor a frame
// of another size may take it or free its section before a delay after its return.
TEST_F(ProducerPoolTest, ABufferHeldPastTheDelayStaysForItsConsumerTheDelayAfterItsReturn) {
    auto pool = make_pool();
    auto consumer = ConsumerPool::create(clock);
    auto held = pool->allocate(8);
    ASSERT_TRUE(held);
    clock.advance(2s);
    auto other = pool->allocate(8);  // slot 0 is still lent
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->shared_ref().index, 1u);
    EXPECT_EQ(pool->lent_buffers(), 2u);
    const SharedBufferRef sent = (*held)->shared_ref();
    held->reset();

    clock.advance(999ms);
    auto next = pool->allocate(8);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->shared_ref().index, 2u);
    other->reset();
    next->reset();
    ASSERT_TRUE(pool->allocate(16));
    EXPECT_EQ(pool->slot_count(8), 3u);
    auto view = consumer->open(sent);
    ASSERT_TRUE(view);
    ASSERT_NE(*view, nullptr) << "the frame sent is still there for its consumer";
    view->reset();

    clock.advance(1ms);
    auto again = pool->allocate(8);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->shared_ref(), (SharedBufferRef{where.scope(), 8, 0, 1}));
}

TEST_F(ProducerPoolTest, ASlotWhoseConsumerLockIsHeldIsSkipped) {
    auto pool = make_pool();
    auto consumer = ConsumerPool::create(clock);
    auto lent = pool->allocate(8);
    ASSERT_TRUE(lent);
    const SharedBufferRef ref = (*lent)->shared_ref();
    lent->reset();
    auto view = consumer->open(ref);
    ASSERT_TRUE(view && *view);
    clock.advance(2s);
    auto next = pool->allocate(8);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->shared_ref().index, 1u);
    view->reset();
    next->reset();
    clock.advance(2s);
    auto reused = pool->allocate(8);
    ASSERT_TRUE(reused);
    EXPECT_EQ((*reused)->shared_ref(), (SharedBufferRef{where.scope(), 8, 0, 1}));
}

TEST_F(ProducerPoolTest, SizesNoLongerAskedForAreFreedWithTheirLockFilesOnceIdlePastTheDelay) {
    // A window resized step by step: five frames of each width, 100 ms apart.
    auto pool = make_pool();
    const auto size_of = [](int step) { return std::uint64_t(4000 + 8 * step); };
    // Each frame is given back 100 ms after it was asked for, as the next is asked for.
    for (int step = 0; step < 20; ++step) {
        for (int frame = 0; frame < 5; ++frame) {
            auto buffer = pool->allocate(size_of(step));
            ASSERT_TRUE(buffer) << buffer.error().message();
            clock.advance(100ms);
        }
    }
    // Each frame came back just as the next was asked for, so each size has five slots. The
    // last allocation was at 9.9 s: the sizes whose last buffer came back 1 s or longer before
    // it went (step 16's at 8.5 s); step 17's came back at 9.0 s and stays.
    EXPECT_EQ(pool->slot_count(size_of(16)), 0u);
    EXPECT_EQ(pool->slot_count(size_of(17)), 5u);
    EXPECT_EQ(pool->slot_count(size_of(18)), 5u);
    EXPECT_EQ(pool->slot_count(size_of(19)), 5u);
    EXPECT_EQ(where.sections().size(), 15u);
    EXPECT_EQ(where.lock_files().size(), 15u);
    EXPECT_EQ(pool->allocations(), 100u);
}

TEST_F(ProducerPoolTest, ASizeStaysWhileOneOfItsBuffersIsLentOrReadAndComesBackWithNewerVersions) {
    auto pool = make_pool();
    auto consumer = ConsumerPool::create(clock);
    auto read = pool->allocate(8);
    auto lent = pool->allocate(8);
    ASSERT_TRUE(lent && read);
    const SharedBufferRef read_ref = (*read)->shared_ref();
    read->reset();
    auto view = consumer->open(read_ref);
    ASSERT_TRUE(view && *view);
    clock.advance(2s);

    ASSERT_TRUE(pool->allocate(16));
    EXPECT_EQ(pool->slot_count(8), 2u) << "a lent buffer keeps its size";
    lent->reset();
    ASSERT_TRUE(pool->allocate(16));
    EXPECT_EQ(pool->slot_count(8), 2u) << "a buffer just given back keeps its size";
    clock.advance(1s);
    ASSERT_TRUE(pool->allocate(16));
    EXPECT_EQ(pool->slot_count(8), 2u) << "a buffer being read keeps its size";
    view->reset();
    ASSERT_TRUE(pool->allocate(16));
    EXPECT_EQ(pool->slot_count(8), 0u);
    // Left: the two slots of size 16 made at 2 s, the second while the first was back for
    // less than the delay; a second later each was taken again in turn.
    EXPECT_EQ(pool->slot_count(16), 2u);
    EXPECT_EQ(where.sections().size(), 2u);
    EXPECT_EQ(where.lock_files().size(), 2u);

    // Made again under the same names, the buffers carry versions no freed one had: a late
    // reader of a freed buffer finds nothing instead of a newer frame.
    auto again = pool->allocate(8);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->shared_ref(), (SharedBufferRef{where.scope(), 8, 0, 1}));
    auto stale = consumer->open(read_ref);
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale, nullptr);
}

TEST_F(ProducerPoolTest, EachProducerHasAScopeOfItsOwnAndCleansUpItsWholeFamily) {
    // What a killed member of the family left: a section no producer holds and its lock file.
    const SharedBufferRef left{where.scope() + ".1-0", 8, 0, 0};
    const std::string object = section_object_name(section_name(buffer_name(left)));
    const int fd = ::shm_open(object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(create_consumer_lock(left, false));
    ASSERT_EQ(where.lock_files().size(), 1u);
    // A scope that merely starts like the family's is no member of it.
    const std::string other_object =
        section_object_name(section_name(buffer_name(where.scope() + "x", 8, 0)));
    const int other = ::shm_open(other_object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(other, 0);
    ::close(other);

    auto first = SharedMemoryProducerPool::create({.scope = own_scope(where.scope()), .clock = clock});
    EXPECT_TRUE(where.sections().empty());
    EXPECT_TRUE(where.lock_files().empty());
    EXPECT_EQ(::shm_unlink(other_object.c_str()), 0) << "another scope's section stays";

    auto second = SharedMemoryProducerPool::create({.scope = own_scope(where.scope()), .clock = clock});
    EXPECT_NE(first->scope(), second->scope());
    EXPECT_TRUE(first->scope().starts_with(where.scope() + "." + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(check_scope(first->scope()));
    auto a = first->allocate(8);
    auto b = second->allocate(8);
    ASSERT_TRUE(a && b);
    EXPECT_NE(buffer_name((*a)->shared_ref()), buffer_name((*b)->shared_ref()));
    EXPECT_EQ(where.sections().size(), 2u);
    // A new member leaves the sections of live ones alone.
    auto third = SharedMemoryProducerPool::create({.scope = own_scope(where.scope()), .clock = clock});
    EXPECT_EQ(where.sections().size(), 2u);
    a->reset();
    b->reset();
    first.reset();
    second.reset();
    EXPECT_TRUE(where.sections().empty());
    EXPECT_TRUE(where.lock_files().empty());
}

TEST_F(ProducerPoolTest, BadScopesAndSizeZeroFailEveryAllocation) {
    struct Case {
        std::string scope;
        std::uint64_t size;
        std::string error;
    };
    for (const Case& c : {Case{"a_b", 8, "Scope cannot contain '_'"}, Case{"a_b:c", 8, "Scope cannot contain ':'"},
                          Case{where.scope(), 0, "Size must be greater than 0"}}) {
        auto pool = SharedMemoryProducerPool::create({.scope = c.scope, .clock = clock});
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto buffer = pool->allocate(c.size);
            ASSERT_FALSE(buffer) << c.scope;
            EXPECT_EQ(buffer.error().message(), c.error);
        }
        EXPECT_EQ(pool->allocations(), 0u);
    }
    EXPECT_TRUE(where.sections().empty());
}

TEST_F(ProducerPoolTest, TeardownRemovesEverySectionAtOnceWithoutDelayDrop) {
    LogCapture logs;
    auto pool = make_pool();
    auto a = pool->allocate(8);
    auto b = pool->allocate(8);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(where.sections().size(), 2u);
    a->reset();
    b->reset();
    EXPECT_EQ(where.lock_files().size(), 2u);
    pool.reset();
    EXPECT_TRUE(where.sections().empty());
    EXPECT_TRUE(where.lock_files().empty());
    EXPECT_TRUE(logs.matching("Delaying shared memory drop").empty());
}

TEST_F(ProducerPoolTest, DelayedTeardownWaitsForTheYoungestSlotsDelay) {
    LogCapture logs;
    auto pool = make_pool(true);
    auto a = pool->allocate(8);
    ASSERT_TRUE(a);
    a->reset();
    clock.advance(300ms);
    std::thread dropper([p = std::move(pool)]() mutable { p.reset(); });
    clock.wait_for_armed_timers(1);
    EXPECT_TRUE(logs.contains(Level::Info, kPoolTarget, "Delaying shared memory drop for 700 ms"));
    EXPECT_EQ(where.sections().size(), 1u);  // still there while it waits
    clock.advance(700ms);
    dropper.join();
    EXPECT_TRUE(where.sections().empty());
}

TEST_F(ProducerPoolTest, ANewPoolRemovesWhatAnAbandonedOneLeft) {
    auto first = make_pool();
    auto lent = first->allocate(8);
    ASSERT_TRUE(lent);
    // A second pool of the scope while the first lives: its sections are held, so they stay.
    auto second = make_pool();
    EXPECT_EQ(where.sections().size(), 1u);
    // The successor shares the section of the same buffer instead of failing.
    clock.advance(2s);
    auto shared = second->allocate(8);
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ((*shared)->shared_ref().index, 0u);
    lent->reset();
    first.reset();
    EXPECT_EQ(where.sections().size(), 1u);  // the successor still holds it
    shared->reset();
    second.reset();
    EXPECT_TRUE(where.sections().empty());
}

}  // namespace
