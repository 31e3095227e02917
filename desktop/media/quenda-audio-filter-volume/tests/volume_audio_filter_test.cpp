/*
 * Puts the filter on top of an in-memory source and compares the buffer with the source's samples.
 * Sentinel values in the buffer show which samples a read has touched, both beyond the frames
 * delivered and when the inner node reports an error or its end.
 */
#include <quenda/audio_filter_testing/memory_source.hpp>
#include <quenda/audio_filter_volume/volume_audio_filter.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using quenda::audio_filter::AudioData;
using quenda::audio_filter::EndOfStream;
using quenda::audio_filter_testing::MemorySource;
using quenda::audio_filter_testing::ramp;
using quenda::audio_filter_volume::VolumeAudioFilter;

TEST(VolumeAudioFilter, LevelsScaleTheSamples) {
    // The small levels sit on both sides of the unity window: 10^(0.004/10) is about 1.00092 and
    // inside it, while 10^(0.005/10) is about 1.00115 and outside.
    const struct {
        float level;
        float factor;      // expected gain factor
        bool multiplied;   // whether samples change
    } cases[] = {
        {0.0F, 1.0F, false},
        {10.0F, 10.0F, true},
        {-10.0F, 0.1F, true},
        {-60.0F, 0.000001F, true},
        {0.004F, 1.00092F, false},  // inside the unity window
        {0.005F, 1.00115F, true},
        {-0.004F, 0.99908F, false},
        {-0.005F, 0.99885F, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const auto samples = ramp(2 * 300, 0.001F);
        // The source holds 300 stereo frames but hands out at most 256 per read, so one read gives
        // 512 samples.
        auto source = std::make_shared<MemorySource>(samples, 2, 256);
        VolumeAudioFilter filter(source);
        filter.set_gain(c.level);
        // The tolerance scales with the factor; a fixed one of 1e-5 would accept almost anything
        // for the expected 0.000001.
        EXPECT_NEAR(filter.gain(), c.factor, c.factor * 1e-5F);

        std::vector<float> buffer(2 * 1024, -7.0F);
        auto r = filter.read(2, buffer);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(std::get<AudioData>(*r), (AudioData{0, 256}));
        for (std::size_t i = 0; i < 512; ++i) {
            if (c.multiplied) {
                // Compares with the filter's own factor and not the rounded one from the table, so
                // only the multiplication is checked here.
                ASSERT_FLOAT_EQ(buffer[i], samples[i] * filter.gain()) << i;
            } else {
                // Exact equality: inside the window the samples must not be multiplied at all, not
                // even by a factor close to one.
                ASSERT_EQ(buffer[i], samples[i]) << i;
            }
        }
        // Samples beyond what was read are not touched.
        EXPECT_EQ(buffer[512], -7.0F);
    }
}

TEST(VolumeAudioFilter, NotANumberGainIsApplied) {
    auto source = std::make_shared<MemorySource>(ramp(10), 1);
    VolumeAudioFilter filter(source);
    filter.set_gain(std::numeric_limits<float>::quiet_NaN());
    std::vector<float> buffer(10);
    ASSERT_TRUE(filter.read(1, buffer).has_value());
    // A product with NaN is NaN, so a single sample is enough to show that the multiplication took
    // place.
    EXPECT_TRUE(std::isnan(buffer[3]));
}

TEST(VolumeAudioFilter, EndAndErrorsPassThroughUntouched) {
    auto source = std::make_shared<MemorySource>(ramp(100), 1);
    VolumeAudioFilter filter(source);
    // Level 10 means a factor of ten, so scaling the buffer by mistake would turn the 3s below
    // into 30s.
    filter.set_gain(10.0F);
    std::vector<float> buffer(1024, 3.0F);

    source->fail_next_read("inner failed");
    auto r = filter.read(1, buffer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "inner failed");
    EXPECT_EQ(buffer[0], 3.0F);

    // Takes all 100 frames, so that the next read meets the end of the stream.
    ASSERT_TRUE(filter.read(1, buffer).has_value());
    std::fill(buffer.begin(), buffer.end(), 3.0F);
    r = filter.read(1, buffer);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(*r));
    EXPECT_EQ(buffer[0], 3.0F);
}

TEST(VolumeAudioFilter, SeekGoesToTheInnerNode) {
    auto source = std::make_shared<MemorySource>(ramp(100), 1);
    VolumeAudioFilter filter(source);
    ASSERT_TRUE(filter.seek(42).has_value());
    EXPECT_EQ(source->position(), 42u);
    // A failed seek must come back with the inner node's own message.
    source->fail_next_seek("no seeking");
    auto s = filter.seek(1);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "no seeking");
}

}  // namespace
