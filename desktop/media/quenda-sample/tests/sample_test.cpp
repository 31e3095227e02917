/*
 * Tests moving frames into a shared pool, the text form of a sample, retiming of video and audio,
 * and channel layouts by count. The pool tests each make their own pool, by default in one scope
 * common to the program, and fill it from samples in ordinary memory. Pool counters show whether a
 * frame was newly placed, passed through or given back.
 */
#include <quenda/sample/audio.hpp>
#include <quenda/sample/memory_sample.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/producer.hpp>

#include <gtest/gtest.h>

namespace {

using namespace quenda::sample;
using quenda::shared_pool::ProducerPoolConfig;
using quenda::shared_pool::SharedMemoryProducerPool;
using quenda::time::Time;

using quenda::sample::testing::MemorySample;

// Built on first use and kept until the program ends, so pools made by different tests can take
// their scope from it.
quenda::shared_pool::testing::PoolScope& pool_scope() {
    static quenda::shared_pool::testing::PoolScope scope("sample");
    return scope;
}

// The default argument is evaluated at each call; a test of a bad scope passes its own.
std::shared_ptr<SharedMemoryProducerPool> make_pool(std::string scope = pool_scope().scope()) {
    return SharedMemoryProducerPool::create(ProducerPoolConfig{.scope = std::move(scope)});
}

// Marks the first luma byte with 1 and the last chroma byte with 2, so a test can tell that both
// ends of the buffer arrived. The height should be even and at least 2 and the stride nonzero,
// since h / 2 chroma rows are made and both vectors must hold a byte.
VideoSampleRef nv12(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
    std::vector<std::uint8_t> y(stride * h, 0x10), uv(stride * (h / 2), 0x80);
    y[0] = 1;
    uv.back() = 2;
    return std::make_shared<MemorySample>(w, h, Time{3, 30}, VideoSampleFormat::NV12,
                                          quenda::sample::testing::MemoryPlanes{
                                              {std::move(y), stride}, {std::move(uv), stride}});
}

TEST(SharedVideoSample, Nv12PlanesGoBackToBackIntoOneBuffer) {
    auto pool = make_pool();
    const auto source = nv12(60, 40, 64);
    auto shared = into_shared_video_sample(source, *pool);
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(pool->allocations(), 1u);
    const auto data = (*shared)->data();
    const auto sd = data->shared_data();
    ASSERT_TRUE(sd);
    // Luma takes 64 * 40 = 2560 bytes and chroma 64 * 20 = 1280, so chroma starts at 2560 and the
    // buffer holds 3840. The width is 60, so these numbers also show that the stride and its
    // padding are kept.
    const std::uint32_t L = 64 * 40, C = 64 * 20;
    EXPECT_EQ(sd->planes, (std::vector<VideoSamplePacketSharedDataPlane>{{0, L, 64}, {L, C, 64}}));
    EXPECT_EQ(sd->shared_ref.size, L + C);
    EXPECT_EQ(sd->format, VideoSampleFormat::NV12);
    const auto planes = data->planes();
    ASSERT_EQ(planes.planes.size(), 2u);
    EXPECT_EQ(planes.planes[0].data[0], 1);
    EXPECT_EQ(planes.planes[1].data.back(), 2);
    EXPECT_EQ((*shared)->width(), 60u);
    EXPECT_EQ((*shared)->time(), (Time{3, 30}));
}

TEST(SharedVideoSample, ASampleAlreadyInThePoolIsPassedThrough) {
    auto pool = make_pool();
    auto shared = into_shared_video_sample(nv12(16, 16, 16), *pool);
    ASSERT_TRUE(shared);
    auto again = into_shared_video_sample(*shared, *pool);
    ASSERT_TRUE(again);
    // The very same object comes back, and the allocation count stays at 1, so nothing was copied.
    EXPECT_EQ(again->get(), shared->get());
    EXPECT_EQ(pool->allocations(), 1u);
}

TEST(SharedVideoSample, FailuresComeFromThePool) {
    auto pool = make_pool();
    // One plane without bytes adds up to a buffer of size 0, which the pool refuses.
    const auto empty = std::make_shared<MemorySample>(
        0, 0, Time{}, VideoSampleFormat::BGRA,
        quenda::sample::testing::MemoryPlanes{{{}, 0}});
    auto r = into_shared_video_sample(empty, *pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Size must be greater than 0");
    // Creating a pool with this scope goes through; the error appears when a frame is to be placed
    // in it.
    auto bad = make_pool("bad_scope");
    r = into_shared_video_sample(nv12(16, 16, 16), *bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Scope cannot contain '_'");
}

TEST(SharedVideoSample, TheBufferGoesBackWithTheLastReference) {
    auto pool = make_pool();
    auto shared = into_shared_video_sample(nv12(16, 16, 16), *pool);
    ASSERT_TRUE(shared);
    EXPECT_EQ(pool->lent_buffers(), 1u);
    shared->reset();
    // `shared` held the sole reference, so resetting it returns the buffer at once, with no wait
    // and no further call to the pool.
    EXPECT_EQ(pool->lent_buffers(), 0u);
}

TEST(VideoSampleText, OnePlaneBgra) {
    const auto s = std::make_shared<MemorySample>(
        4, 2, Time{7, 30}, VideoSampleFormat::BGRA,
        quenda::sample::testing::MemoryPlanes{{std::vector<std::uint8_t>(32), 16}});
    const std::string expected =
        "VideoSample: width=4, height=2, time=Time { value: 7, timescale: 30 }, format=BGRA, "
        "planes=[VideoSamplePlane { data.len(): 32, bytes_per_row: 16 }]\n";
    EXPECT_EQ(sample_text(*s), expected);
    ::testing::internal::CaptureStdout();
    // print must write exactly what sample_text returns, including the newline at the end.
    s->print();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
}

TEST(RetimedSamples, TheOuterTimeWinsAndTheDataIsTheInnermost) {
    const auto base = nv12(8, 8, 8);
    const auto once = retime_video_sample(base, Time{1, 10});
    const auto twice = retime_video_sample(once, Time{5, 10});
    EXPECT_EQ(twice->time(), (Time{5, 10}));
    EXPECT_EQ(twice->width(), 8u);
    // Compares addresses, not contents: the memory sample hands out views of its own vectors, so
    // equal pointers prove that two layers of retiming copied nothing.
    EXPECT_EQ(twice->data()->planes().planes[0].data.data(), base->data()->planes().planes[0].data.data());
    ::testing::internal::CaptureStdout();
    // print is inherited by the wrapper and asks for the time through the virtual call, so the
    // text shows the outer time.
    twice->print();
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("time=Time { value: 5, timescale: 10 }, format=NV12"),
              std::string::npos);
}

// Interleaved stereo from a vector of floats, so the frame count is half the number of values. It
// counts calls to prepare, which is const, hence the mutable counter.
class FloatSample : public NativeAudioSample {
public:
    explicit FloatSample(std::vector<float> v) : v_(std::move(v)) {}
    void prepare() const override { ++prepared; }
    std::uint32_t sample_rate() const override { return 48000; }
    ChannelLayout channel_layout() const override { return ChannelLayout::stereo(); }
    Time time() const override { return {0, 48000}; }
    std::uint64_t frame_count() const override { return v_.size() / 2; }
    std::unique_ptr<AudioSampleData> data() const override { return std::make_unique<SliceAudioSampleData>(v_); }
    mutable int prepared = 0;

private:
    std::vector<float> v_;
};

TEST(RetimedSamples, AudioForwardsEverythingButTheTime) {
    const auto inner = std::make_shared<FloatSample>(std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f});
    const auto outer = retime_audio_sample(inner, Time{960, 48000});
    outer->prepare();
    // The call on the wrapper must reach the inner sample exactly once.
    EXPECT_EQ(inner->prepared, 1);
    // The inner sample reports time 0, so 960 can come only from the wrapper.
    EXPECT_EQ(outer->time(), (Time{960, 48000}));
    // Four values in two channels make two frames.
    EXPECT_EQ(outer->frame_count(), 2u);
    EXPECT_EQ(outer->channel_layout(), ChannelLayout::stereo());
    EXPECT_EQ(outer->data()->samples()[3], -0.25f);
}

TEST(ChannelLayouts, FromCountNamesOneAndTwoChannels) {
    EXPECT_EQ(ChannelLayout::from_count(1), ChannelLayout::mono());
    EXPECT_EQ(ChannelLayout::from_count(2), ChannelLayout::stereo());
    // Counts other than one and two keep their number in `other`, and zero is treated the same way
    // instead of being an error.
    EXPECT_EQ(ChannelLayout::from_count(6), ChannelLayout::other(6));
    EXPECT_EQ(ChannelLayout::from_count(0), ChannelLayout::other(0));
}

}  // namespace
