// Range mixing over real float WAV files: media mapping, track sums, 20 ms fades that carry
// across ranges, gaps, and a timeline without audio.

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/render/audio_range.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace quenda::render {
namespace {

// Times are in seconds: `start` and `end` on the timeline, `media_start` in the file. The gain is
// left neutral so that the tests can compare the output with the file's own samples.
json::Shared<AudioSegment> segment(std::filesystem::path path, double start, double end, double media_start = 0) {
    AudioSegment s;
    s.path = std::move(path);
    s.segment_start_time = start;
    s.segment_end_time = end;
    s.media_start_time = media_start;
    s.filters.volume = 0.0F;  // unity gain
    return s;
}

class AudioRangeTest : public ::testing::Test {
protected:
    // Mixes the frames from `from` up to but not including `to`, counted at 48 kHz. A failure is
    // recorded without ending the test and gives an empty vector, so a caller that indexes the
    // result relies on the range having rendered. `sources` and `timeline` persist between calls,
    // which lets a test render adjoining ranges as playback would.
    std::vector<float> mix(std::int64_t from, std::int64_t to) {
        const auto got = render_audio_range({.sources = &sources}, {from, 48000}, {to, 48000}, timeline);
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().detailed());
        return got ? std::vector<float>(got->samples().begin(), got->samples().end()) : std::vector<float>{};
    }
    // The file name is fixed, so a test that needs the file twice calls this once and reuses the
    // path.
    std::filesystem::path ones(double seconds) {
        return media.float_wav("ones.wav", std::vector<float>(static_cast<std::size_t>(seconds * 48000), 1.0F), 48000);
    }

    // Declared before the sources so that the sources are destroyed first, while the files still
    // exist.
    media_testing::MediaFixtures media;
    AudioSourceManager sources{{}};
    Timeline timeline;
};

TEST_F(AudioRangeTest, WithoutAudioTracksTheRangeIsSilent) {
    EXPECT_EQ(mix(0, 1024), std::vector<float>(1024, 0.0F));
}

TEST_F(AudioRangeTest, TheSegmentShiftMapsTimelineFramesToMediaFrames) {
    // The segment starts at 10 s of media, frame 480000, so the file must run a little past that.
    // The ramp repeats every 1000 frames, and the 32 compared ones, 960 to 991 within a period,
    // are all different, so a mapping that is off by one frame fails.
    std::vector<float> values(481000);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k % 1000) / 1000.0F;
    const auto file = media.float_wav("ramp.wav", values, 48000);
    timeline.audio.push_back(AudioTrack{"mic", {segment(file, 2.0, 4.0, 10.0)}});
    // Past the fade-in: timeline frame 96000 + 960 reads media frame 480000 + 960.
    const auto got = mix(96960, 96960 + 32);
    ASSERT_EQ(got.size(), 32U);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], values[480960 + i]) << i;
}

TEST_F(AudioRangeTest, TracksAreSummedWithoutLimiting) {
    const auto file = ones(0.5);
    timeline.audio.push_back(AudioTrack{"a", {segment(file, 0, 0.5)}});
    timeline.audio.push_back(AudioTrack{"b", {segment(file, 0, 0.5)}});
    // Frame 4800 is 0.1 s in, past the fade-in and well before the fade-out at 0.48 s, so both
    // tracks are at full level and add up to 2.
    EXPECT_EQ(mix(4800, 4864), std::vector<float>(64, 2.0F));
}

TEST_F(AudioRangeTest, FadesRunLinearlyOverTwentyMillisecondsAcrossRanges) {
    // The file is longer than the segment, so the fade-out has to follow the segment's end at 0.1
    // s, not the end of the file.
    timeline.audio.push_back(AudioTrack{"a", {segment(ones(0.2), 0, 0.1)}});
    // The split at frame 512 falls inside the 960-frame fade-in. The second range must go on from
    // 512 / 960 = 0.533; a fade restarted for each range would drop to 0 there.
    auto both = mix(0, 512);
    const auto second = mix(512, 1024);
    both.insert(both.end(), second.begin(), second.end());
    for (std::size_t k = 0; k < 1024; ++k) {
        const float expected = k <= 960 ? static_cast<float>((k / 48000.0) / 0.02) : 1.0F;
        EXPECT_NEAR(both[k], expected, 1e-6) << k;
    }
    // The fade-out runs from frame 3840 (0.08 s) to 4800 (0.1 s), so this range holds 40 frames at
    // full level first. Halfway, at frame 4320, the level is 1 - 0.01 / 0.02 = 0.5.
    const auto tail = mix(3800, 4800);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const double t = (3800.0 + static_cast<double>(i)) / 48000.0;
        const float expected = t < 0.08 ? 1.0F : static_cast<float>(1.0 - (t - 0.08) / 0.02);
        EXPECT_NEAR(tail[i], expected, 1e-5) << i;
    }
}

TEST_F(AudioRangeTest, AGapBetweenSegmentsStaysSilent) {
    const auto file = ones(0.2);
    // The first segment ends at frame 480 and the second starts at 2400. Frame 3000 is 600 frames
    // into the second one's fade, 600 / 960 = 0.625; frame 3500 lies after that fade and before
    // the fade-out that starts at 3840.
    timeline.audio.push_back(AudioTrack{"a", {segment(file, 0, 0.01), segment(file, 0.05, 0.1)}});
    const auto got = mix(0, 4800);
    for (std::size_t k = 480; k < 2400; ++k) ASSERT_EQ(got[k], 0.0F) << k;
    EXPECT_NEAR(got[3000], 0.625F, 1e-6);  // 12.5 ms into the second segment's fade-in
    EXPECT_EQ(got[3500], 1.0F);
}

TEST_F(AudioRangeTest, AnUnopenableSegmentFailsTheRange) {
    timeline.audio.push_back(AudioTrack{"a", {segment(media.dir() / "missing.wav", 0, 1)}});
    // The second pass shows that a failed open is reported again and does not turn into silence on
    // a retry. The range is rendered directly because `mix` would count the error as a test
    // failure.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(render_audio_range({.sources = &sources}, {0, 48000}, {1024, 48000}, timeline).has_value());
    }
}

}  // namespace
}  // namespace quenda::render
