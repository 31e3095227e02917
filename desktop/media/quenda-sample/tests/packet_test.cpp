/*
 * Follows packets in owned and shared form from sample to packet and back, with their JSON text,
 * and checks the errors for planes that do not fit. The fixture holds a producer and a consumer
 * pool on one manual clock, so a single process plays both sender and receiver. Captured logs and
 * the consumer's counter show which path a packet took. The table test at the end works without a
 * pool.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/sample/memory_sample.hpp>
#include <quenda/sample/serialization.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/log_capture.hpp>

namespace {

using namespace quenda::sample;
using namespace std::chrono_literals;
using quenda::log::Level;
using quenda::shared_pool::ConsumerPool;
using quenda::shared_pool::SharedBufferRef;
using quenda::shared_pool::SharedMemoryProducerPool;
using quenda::shared_pool::testing::PoolScope;
using quenda::testing::LogCapture;
using quenda::time::Time;

// The target and the message must match those used by into_sample word for word, because the tests
// look log entries up by them.
constexpr const char* kTarget = "quenda_sample::video::serialization";
constexpr const char* kOwnedWarning = "Using inefficient owned data deserialization";

using Planes = quenda::sample::testing::MemoryPlanes;

using quenda::sample::testing::MemorySample;

// Consecutive values make a misplaced byte visible; they wrap after 255. nv12_frame gets luma 0 to
// 31 and chroma 100 to 115, so swapped planes or a wrong offset cannot compare equal.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
    return v;
}

// A 6 by 4 NV12 frame with a stride of 8: luma 32 bytes, chroma 16.
VideoSampleRef nv12_frame() {
    return std::make_shared<MemorySample>(6, 4, Time{2, 30}, VideoSampleFormat::NV12,
                                          Planes{{counting(32, 0), 8}, {counting(16, 100), 8}});
}

// Copies the planes with their padding, so samples backed by different memory can be compared by
// content.
std::vector<std::vector<std::uint8_t>> plane_bytes(const NativeVideoSample& sample) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& p : sample.data()->planes().planes) out.emplace_back(p.data.begin(), p.data.end());
    return out;
}

// Members are built in the order declared, and the producer takes its scope and clock from the two
// above it, so `where` and `clock` must stay first. Teardown runs the other way round, pools
// before clock and scope.
class PacketTest : public ::testing::Test {
protected:
    PoolScope where;
    quenda::rt::ManualClock clock;
    std::shared_ptr<SharedMemoryProducerPool> producer =
        SharedMemoryProducerPool::create({.scope = where.scope(), .clock = clock});
    std::shared_ptr<ConsumerPool> consumer = ConsumerPool::create(clock);
    LogCapture logs;
};

TEST_F(PacketTest, AnOwnedPacketCopiesThePlanesAndNeedsNoPool) {
    const auto bgra = std::make_shared<MemorySample>(2, 1, Time{0, 1}, VideoSampleFormat::BGRA,
                                                     Planes{{counting(8, 1), 8}});
    const VideoSamplePacket packet = from_sample(*bgra);
    EXPECT_EQ(quenda::json::to_text(quenda::json::to_value(packet.data)),
              R"({"Owned":{"format":"BGRA","planes":[{"bytes_per_row":8,"data":[1,2,3,4,5,6,7,8]}]}})");
    // into_sample takes its packet by value, so passing this one copies it and it can be decoded
    // twice. The warning comes with every decode, not just the first, hence the count of i.
    for (int i = 1; i <= 2; ++i) {
        auto sample = into_sample(packet, nullptr);
        ASSERT_TRUE(sample) << sample.error().message();
        EXPECT_EQ(plane_bytes(**sample), plane_bytes(*bgra));
        // Without a view there is nothing to refer to, so such a sample would be copied again when
        // sent on.
        EXPECT_FALSE((*sample)->data()->shared_data());
        EXPECT_EQ(logs.matching(kOwnedWarning).size(), static_cast<std::size_t>(i));
    }
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget, kOwnedWarning));
    // The fixture's consumer was never handed over, so it must have opened nothing.
    EXPECT_EQ(consumer->sections_opened(), 0u);
}

TEST_F(PacketTest, ASharedFrameIsReadInPlaceAndSentOnUnderTheSameBuffer) {
    auto shared = into_shared_video_sample(nv12_frame(), *producer);
    ASSERT_TRUE(shared) << shared.error().message();
    const VideoSamplePacket packet = from_sample(**shared);
    const auto& data = std::get<SharedSampleData>(packet.data.value);
    EXPECT_EQ(data, *(*shared)->data()->shared_data());
    // The size is luma 32 plus chroma 16; a new pool's first buffer has index 0 and version 0.
    EXPECT_EQ(data.shared_ref, (SharedBufferRef{where.scope(), 48, 0, 0}));
    // Chroma starts at 32, right where luma ends.
    EXPECT_EQ((std::vector<VideoSamplePacketSharedDataPlane>{{0, 32, 8}, {32, 16, 8}}), data.planes);
    EXPECT_EQ(quenda::json::to_text(packet),
              R"({"width":6,"height":4,"time":{"value":2,"timescale":30},"data":{"Shared":{"format":"NV12",)"
              R"("shared_ref":{"scope":")" + where.scope() + R"(","size":48,"index":0,"version":0},)"
              R"("planes":[{"offset":0,"size":32,"bytes_per_row":8},{"offset":32,"size":16,"bytes_per_row":8}]}}})");
    // The packet is a description and keeps no sample alive, so the receiver must manage to open
    // the buffer after the sender's handle is gone.
    shared->reset();  // a service drops its frame once it is sent

    auto received = into_sample(packet, consumer);
    ASSERT_TRUE(received) << received.error().message();
    EXPECT_EQ(plane_bytes(**received), plane_bytes(*nv12_frame()));
    EXPECT_EQ((*received)->width(), 6u);
    EXPECT_EQ((*received)->time(), (Time{2, 30}));
    const VideoSamplePacket onward = from_sample(**received);
    // Scope, size, index and version must come back from the open view unchanged, or a third
    // process would look for another buffer.
    EXPECT_EQ(onward, packet);
    EXPECT_TRUE(logs.matching(kOwnedWarning).empty());

    // While the frame is held, the same buffer cannot be opened twice.
    auto twice = into_sample(packet, consumer);
    ASSERT_FALSE(twice);
    // The buffer's name in the message is made of scope, size 48 and index 0. `received` is still
    // alive here and keeps the buffer in use.
    EXPECT_EQ(twice.error().message(), "Buffer " + where.scope() + "_48_0 is already in use");
}

TEST_F(PacketTest, APacketOfAReusedOrMissingBufferFindsNothing) {
    auto shared = into_shared_video_sample(nv12_frame(), *producer);
    ASSERT_TRUE(shared);
    const VideoSamplePacket old_packet = from_sample(**shared);
    shared->reset();
    // The frame is released and the clock moved on before the next one is shared, so that the pool
    // gives out the same buffer again.
    clock.advance(1s);
    auto newer = into_shared_video_sample(nv12_frame(), *producer);
    ASSERT_TRUE(newer);
    // Reuse raises the version from 0 to 1. The old packet still says 0, and this mismatch is what
    // keeps a late receiver from reading the newer frame as the old one.
    EXPECT_EQ(std::get<SharedSampleData>(from_sample(**newer).data.value).shared_ref.version, 1u);
    auto stale = into_sample(old_packet, consumer);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "Shared buffer not found");

    VideoSamplePacket missing = old_packet;
    // No buffer with index 9 was made in this scope. The caller sees the same message as for a
    // stale packet, but here the failed mapping is logged as well.
    std::get<SharedSampleData>(missing.data.value).shared_ref.index = 9;
    auto none = into_sample(missing, consumer);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Shared buffer not found");
    EXPECT_FALSE(logs.matching("Failed to open shared memory: Failed to open shared memory mapping ").empty());
}

TEST(PacketShapes, PlanesThatDoNotFitTheirFrameAreRefused) {
    using quenda::shared_pool::OwnedSampleData;
    // Builds zeroed planes from pairs of size and stride; the checks look at sizes, so the
    // contents do not matter.
    const auto owned = [](std::uint32_t w, std::uint32_t h, VideoSampleFormat f,
                          std::vector<std::pair<std::size_t, std::uint32_t>> planes) {
        OwnedSampleData data{f, {}};
        for (auto [size, stride] : planes) data.planes.push_back({std::vector<std::uint8_t>(size), stride});
        return VideoSamplePacket{w, h, Time{}, {std::move(data)}};
    };
    // Scope "s" needs no real buffer behind it, because check_packet compares the stated numbers
    // alone.
    const auto shared = [](std::uint32_t w, std::uint32_t h, VideoSampleFormat f, std::uint64_t buffer,
                           std::vector<VideoSamplePacketSharedDataPlane> planes) {
        return VideoSamplePacket{w, h, Time{}, {SharedSampleData{f, {"s", buffer, 0, 0}, std::move(planes)}}};
    };
    const std::string bad = "Invalid video sample packet: ";
    // An empty `error` marks a packet that must be accepted.
    struct Case {
        const char* what;
        VideoSamplePacket packet;
        std::string error;
    };
    // The sizes sit on the limits. In the padded RGBA case two rows at stride 12 need 12 + 8 = 20
    // bytes, not 24. In the last case the 64-byte buffer has ample room, yet the plane itself
    // states 8 bytes where two rows of 8 are needed, so buffer bounds and row sizes are tested
    // apart.
    const Case cases[] = {
        {"bgra", owned(2, 2, VideoSampleFormat::BGRA, {{16, 8}}), ""},
        {"padded rows, last row short", owned(2, 2, VideoSampleFormat::RGBA, {{20, 12}}), ""},
        {"nv12 odd size", owned(3, 3, VideoSampleFormat::NV12, {{9, 3}, {8, 4}}), ""},
        {"empty frame", owned(0, 0, VideoSampleFormat::BGRA, {{0, 0}}), ""},
        {"nv12 with one plane", owned(2, 2, VideoSampleFormat::NV12, {{4, 2}}), bad + "NV12 takes 2 planes, not 1"},
        {"bgra with two planes", owned(1, 1, VideoSampleFormat::BGRA, {{4, 4}, {4, 4}}), bad + "BGRA takes 1 plane, not 2"},
        {"row longer than stride", owned(4, 1, VideoSampleFormat::BGRA, {{16, 8}}),
         bad + "plane 0 has rows of 16 bytes but 8 bytes per row"},
        {"too few rows", owned(2, 3, VideoSampleFormat::BGRA, {{16, 8}}),
         bad + "plane 0 holds 16 bytes where 3 rows need 24"},
        {"short chroma", owned(4, 4, VideoSampleFormat::NV12, {{16, 4}, {4, 4}}),
         bad + "plane 1 holds 4 bytes where 2 rows need 8"},
        {"shared fits", shared(2, 2, VideoSampleFormat::NV12, 6, {{0, 4, 2}, {4, 2, 2}}), ""},
        {"shared past the end", shared(2, 2, VideoSampleFormat::NV12, 6, {{0, 4, 2}, {4, 4, 2}}),
         bad + "plane 1 (bytes 4 to 8) runs past the end of its buffer of 6 bytes"},
        {"shared offset past the end", shared(1, 1, VideoSampleFormat::BGRA, 16, {{4294967295u, 4, 4}}),
         bad + "plane 0 (bytes 4294967295 to 4294967299) runs past the end of its buffer of 16 bytes"},
        {"shared too short for its rows", shared(2, 2, VideoSampleFormat::BGRA, 64, {{0, 8, 8}}),
         bad + "plane 0 holds 8 bytes where 2 rows need 16"},
    };
    for (const Case& c : cases) {
        auto checked = check_packet(c.packet);
        EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << c.what;
        // Accepted cases stop here: a shared packet that passes would go on to use the pool, which
        // is null below. Refused ones must give the same error from into_sample as from
        // check_packet.
        if (c.error.empty()) continue;
        // Refused before any pool is asked.
        auto sample = into_sample(c.packet, nullptr);
        ASSERT_FALSE(sample) << c.what;
        EXPECT_EQ(sample.error().message(), c.error);
    }
}

}  // namespace
