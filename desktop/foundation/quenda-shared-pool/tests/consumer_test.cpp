/*
 * Runs a producer pool and a consumer pool against real shared memory in one process and checks
 * when the consumer keeps, reuses or drops its mappings. The fixture's lend makes a buffer, fills
 * it and gives it back, and the tests then open the returned reference from the consumer's side.
 * Both pools take the same manual clock, so idle times are exact and no test sleeps. An open has
 * three outcomes here: a view, an error, or a success that holds a null pointer.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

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

// The log target under which the consumer's warnings are looked up.
constexpr const char* kTarget = "quenda_shared_pool::consumer::pool";

class ConsumerPoolTest : public ::testing::Test {
protected:
    // A buffer lent and given back by the producer, as a service does once it sent a frame.
    SharedBufferRef lend(std::uint64_t size, std::uint8_t fill) {
        // The buffer handle dies when this function returns, which gives the buffer back; the
        // reference returned is plain data and still names it.
        auto buffer = producer->allocate(size);
        EXPECT_TRUE(buffer) << buffer.error().message();
        for (auto& byte : (*buffer)->bytes_mut()) byte = fill;
        return (*buffer)->shared_ref();
    }

    // Declared first because the producer's scope comes from it, and destroyed last, so the
    // runtime folder and its environment variable outlast both pools.
    PoolScope where;
    quenda::rt::ManualClock clock;
    std::shared_ptr<SharedMemoryProducerPool> producer =
        SharedMemoryProducerPool::create({.scope = where.scope(), .clock = clock});
    std::shared_ptr<ConsumerPool> consumer = ConsumerPool::create(clock);
    LogCapture logs;
};

TEST_F(ConsumerPoolTest, AViewReadsTheProducersBytesAndOneBufferOpensOnce) {
    const auto ref = lend(32, 0x5A);
    auto view = consumer->open(ref);
    // Two checks are needed: the first is for an error, the second for a null view inside a
    // success.
    ASSERT_TRUE(view) << view.error().message();
    ASSERT_TRUE(*view);
    EXPECT_EQ((*view)->shared_ref(), ref);
    ASSERT_EQ((*view)->bytes().size(), 32u);
    EXPECT_EQ((*view)->bytes()[31], 0x5A);
    auto again = consumer->open(ref);
    ASSERT_FALSE(again);
    // The name is scope, size and index: 32 bytes, and the first buffer of that size has index 0.
    EXPECT_EQ(again.error().message(), "Buffer " + where.scope() + "_32_0 is already in use");
}

TEST_F(ConsumerPoolTest, AReopenWithinASecondMapsNothingAnew) {
    const auto ref = lend(32, 1);
    { auto view = consumer->open(ref); ASSERT_TRUE(view && *view); }
    EXPECT_TRUE(consumer->keeps_mapping(ref));
    clock.advance(900ms);
    ASSERT_TRUE(consumer->collect_garbage());
    auto view = consumer->open(ref);
    ASSERT_TRUE(view && *view);
    // Still 1 after two opens: 900 ms is under the limit, so the second open used the kept
    // mapping.
    EXPECT_EQ(consumer->sections_opened(), 1u);
}

TEST_F(ConsumerPoolTest, CollectionsUnmapWhatIsIdleForMoreThanASecond) {
    const auto ref = lend(32, 1);
    { auto view = consumer->open(ref); ASSERT_TRUE(view && *view); }
    clock.advance(1000ms);
    ASSERT_TRUE(consumer->collect_garbage());
    EXPECT_TRUE(consumer->keeps_mapping(ref));  // exactly one second is not more than one
    // The idle time goes on from 1000 ms to 1500, 2000 and 2500 ms, past the limit.
    for (int i = 0; i < 3; ++i) {
        clock.advance(500ms);
        ASSERT_TRUE(consumer->collect_garbage());
    }
    EXPECT_FALSE(consumer->keeps_mapping(ref));
    auto view = consumer->open(ref);
    ASSERT_TRUE(view && *view);
    EXPECT_EQ(consumer->sections_opened(), 2u);
}

TEST_F(ConsumerPoolTest, ABufferLentAgainAnswersNone) {
    const auto old_ref = lend(32, 1);
    { auto view = consumer->open(old_ref); ASSERT_TRUE(view && *view); }
    clock.advance(1s);
    auto newer = producer->allocate(32);
    ASSERT_TRUE(newer);
    // The same size gets the same buffer again with a raised version, so old_ref now names a lend
    // that is over.
    EXPECT_EQ((*newer)->shared_ref().version, 1u);
    auto stale = consumer->open(old_ref);
    // A stale reference is no error: the result succeeds and its pointer is null.
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale, nullptr);
    EXPECT_FALSE(consumer->keeps_mapping(old_ref));
    auto current = consumer->open((*newer)->shared_ref());
    ASSERT_TRUE(current && *current);
}

TEST_F(ConsumerPoolTest, AKeptMappingOfARemovedSectionIsNotReused) {
    const auto ref = lend(32, 1);
    { auto view = consumer->open(ref); ASSERT_TRUE(view && *view); }
    // The service restarts: its old pool removes the section, the new one makes it again.
    producer.reset();
    // The old pool has to be gone before this: assignment alone would create the new pool first
    // and destroy the old one, with its sections, afterwards.
    producer = SharedMemoryProducerPool::create({.scope = where.scope(), .clock = clock});
    // The new reference equals the old one in all its fields, so only the fill byte 2 and the
    // second section opened show that the old mapping was not used.
    EXPECT_EQ(lend(32, 2), ref);
    auto view = consumer->open(ref);
    ASSERT_TRUE(view && *view);
    EXPECT_EQ((*view)->bytes()[0], 2);
    EXPECT_EQ(consumer->sections_opened(), 2u);
}

TEST_F(ConsumerPoolTest, CollectionsForgetIdleBuffersAndThoseOfRemovedSections) {
    const auto idle = lend(16, 1);
    { auto view = consumer->open(idle); ASSERT_TRUE(view && *view); }
    clock.advance(1500ms);
    const auto removed = lend(32, 2);
    { auto view = consumer->open(removed); ASSERT_TRUE(view && *view); }
    const auto kept = lend(48, 3);
    { auto view = consumer->open(kept); ASSERT_TRUE(view && *view); }
    const auto open = lend(64, 4);
    auto view = consumer->open(open);
    ASSERT_TRUE(view && *view);
    EXPECT_EQ(consumer->entry_count(), 4u);

    // The producer frees the size no longer asked for; the consumer forgets it at once.
    clock.advance(1s);
    // At this point the 16-byte buffer has been idle for 2500 ms, the 32- and 48-byte ones for
    // exactly 1000 ms. Asking for 48 again keeps that size alive at the producer.
    ASSERT_TRUE(producer->allocate(48));
    ASSERT_TRUE(consumer->collect_garbage());
    EXPECT_FALSE(consumer->keeps_mapping(idle));
    // Idle for exactly one second, which is not enough to drop it; it goes because its section is
    // gone.
    EXPECT_FALSE(consumer->keeps_mapping(removed));
    EXPECT_TRUE(consumer->keeps_mapping(kept));
    EXPECT_EQ(consumer->entry_count(), 2u);  // the kept buffer and the open one

    // Resets the pointer held in the result, which closes the view; from here the 64-byte buffer
    // is idle too.
    view->reset();
    clock.advance(1001ms);
    ASSERT_TRUE(consumer->collect_garbage());
    EXPECT_EQ(consumer->entry_count(), 0u);
}

TEST_F(ConsumerPoolTest, SectionsThatCannotBeOpenedAnswerNoneWithAWarning) {
    struct Case {
        const char* what;
        SharedBufferRef ref;
        std::string warning;
    };
    const std::string missing = "Failed to open shared memory: Failed to open shared memory mapping ";
    // A section of the right name but shorter than the buffer, made by hand.
    const SharedBufferRef short_ref{where.scope(), 4096, 0, 0};
    // Built through the same three naming steps as a real section, so the consumer finds this
    // object under the reference's name.
    const std::string short_object = section_object_name(section_name(buffer_name(short_ref)));
    const int fd = ::shm_open(short_object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // 100 bytes cannot hold the 4096 of the buffer and its header, so the length check refuses the
    // object with EINVAL.
    ASSERT_EQ(::ftruncate(fd, 100), 0);
    ::close(fd);
    // Index 5 was not made by anyone, hence ENOENT. The last case is the largest 64-bit size, to
    // which a header cannot be added without wrapping round.
    for (const Case& c : {Case{"missing", {where.scope(), 32, 5, 0}, missing + std::to_string(ENOENT)},
                          Case{"too short", short_ref, missing + std::to_string(EINVAL)},
                          Case{"size 0", {where.scope(), 0, 0, 0}, "Failed to open shared memory: Size must be greater than 0"},
                          Case{"too large", {where.scope(), ~std::uint64_t{0}, 0, 0}, missing + std::to_string(EINVAL)}}) {
        // Without this, the warning of an earlier case could satisfy a later one.
        logs.clear();
        auto view = consumer->open(c.ref);
        ASSERT_TRUE(view) << c.what;
        EXPECT_EQ(*view, nullptr) << c.what;
        EXPECT_TRUE(logs.contains(Level::Warn, kTarget, c.warning)) << c.what;
    }
    ::shm_unlink(short_object.c_str());
    // Failed opens do not count as opened sections.
    EXPECT_EQ(consumer->sections_opened(), 0u);
}

}  // namespace
