/*
 * Checks the segment rules on hand-written probabilities, then the detector with the model that
 * the QUENDA_VAD_MODEL macro points to. The state tests compare separately made detectors, since
 * one that has run no longer starts from zeros. The last part builds a recording from synthesized
 * phrases with faint noise around them, measures where each phrase is audible, and holds the
 * segments against those times.
 */
#include <quenda/vad/silero.hpp>

#include <quenda/testing/temp_dir.hpp>

#include "speech_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using quenda::vad::RecurrentState;
using quenda::vad::SegmentBuilder;
using quenda::vad::SileroVad;
using quenda::vad::VadSegment;
using Segments = std::vector<VadSegment>;

constexpr int kRate = 16000;
const RecurrentState kZeroState{};

SileroVad make_vad() {
    auto vad = SileroVad::create(QUENDA_VAD_MODEL);
    if (!vad) ADD_FAILURE() << vad.error().message();
    return std::move(*vad);
}

// Repeatable noise: the 32-bit seed wraps around as it is stepped, so equal seeds give equal
// samples. Its upper 24 bits, which a float holds exactly, are scaled to [-1, 1) and then by the
// amplitude; a shifted seed of 2^23 gives 0.
std::vector<float> noise(std::size_t n, float amplitude, std::uint32_t seed) {
    std::vector<float> out(n);
    for (auto& x : out) {
        seed = seed * 1664525u + 1013904223u;
        x = amplitude * (static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) - 0.5f) * 2.0f;
    }
    return out;
}

// --- segments from probabilities -------------------------------------------------------------

struct ProbabilityCase {
    // Also becomes the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    std::string name;
    std::vector<float> probabilities;
    Segments expected;
};

void PrintTo(const ProbabilityCase& c, std::ostream* os) { *os << c.name; }

class Segmenting : public ::testing::TestWithParam<ProbabilityCase> {};

TEST_P(Segmenting, FromFrameProbabilities) {
    SegmentBuilder builder;
    for (std::size_t i = 0; i < GetParam().probabilities.size(); ++i) builder.add_frame(i, GetParam().probabilities[i]);
    EXPECT_EQ(builder.finish(), GetParam().expected);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Frame i covers ticks 300 * i to 300 * (i + 1). In the last case the speech frames are 0 and 1,
// then 3, then 6, which gives {0, 600}, {900, 1200} and {1800, 2100}; 0.3 counts as speech because
// the threshold is 0.2.
INSTANTIATE_TEST_SUITE_P(
    Table, Segmenting,
    ::testing::Values(ProbabilityCase{"none", {}, {}},
                      ProbabilityCase{"speech_silence_speech", {0.9f, 0.1f, 0.9f}, {{0, 300}, {600, 900}}},
                      ProbabilityCase{"exactly_the_threshold_is_not_speech", {0.2f, 0.2f}, {}},
                      ProbabilityCase{"just_above_the_threshold", {0.2001f}, {{0, 300}}},
                      ProbabilityCase{"nan_is_not_speech", {0.9f, kNaN, 0.9f}, {{0, 300}, {600, 900}}},
                      ProbabilityCase{"run_to_the_last_frame_is_closed", {0.1f, 0.5f, 0.7f}, {{300, 900}}},
                      ProbabilityCase{"three_seconds_of_speech",
                                      std::vector<float>(100, 0.9f), {{0, 30000}}},
                      ProbabilityCase{"one_frame_gaps_split", {0.9f, 0.9f, 0.0f, 0.9f, 0.0f, 0.0f, 0.3f},
                                      {{0, 600}, {900, 1200}, {1800, 2100}}}),
    [](const auto& info) { return info.param.name; });

// The indexes need not start at 0: frame 1000 starts at 1000 * 480 / 16000 = 30 s and frame 1001
// ends at 30.06 s, so the run is 300000 to 300600 ticks.
TEST(SegmentingTimes, LaterFramesKeepTheirTicks) {
    SegmentBuilder builder;
    builder.add_frame(1000, 0.9f);  // 30 s
    builder.add_frame(1001, 0.9f);
    EXPECT_EQ(builder.finish(), (Segments{{300000, 300600}}));
}

// --- the detector ----------------------------------------------------------------------------------

TEST(SileroVadCreate, MissingModelFile) {
    quenda::testing::TempDir dir;
    const auto vad = SileroVad::create(dir / "none.onnx");
    ASSERT_FALSE(vad.has_value());
    EXPECT_EQ(vad.error().message(), "Model path does not exist: " + (dir / "none.onnx").string());
}

TEST(SileroVadCreate, FileThatIsNoModelFailsWithTheRuntimesError) {
    quenda::testing::TempDir dir;
    // The temporary stream closes at the end of the statement, so the text is written before
    // create() opens the file.
    std::ofstream(dir / "bad.onnx") << "not a model";
    const auto vad = SileroVad::create(dir / "bad.onnx");
    ASSERT_FALSE(vad.has_value());
    EXPECT_FALSE(vad.error().message().empty());
    // The file exists, so the failure has to come from loading it; the runtime's wording is left
    // open.
    EXPECT_EQ(vad.error().message().find("Model path does not exist"), std::string::npos);
}

TEST(SileroVadDetect, EmptyInputRunsNothing) {
    auto vad = make_vad();
    EXPECT_EQ(vad.h(), kZeroState);
    const auto segments = vad.detect({});
    ASSERT_TRUE(segments.has_value()) << segments.error().message();
    EXPECT_TRUE(segments->empty());
    EXPECT_EQ(vad.h(), kZeroState);
    EXPECT_EQ(vad.c(), kZeroState);
}

TEST(SileroVadDetect, ShortLastFrameIsPaddedWithZeros) {
    const auto samples = noise(1000, 0.3f, 7);  // two full frames and 40 samples
    auto padded = samples;
    padded.resize(1440, 0.0f);  // the same three frames, written out

    auto short_vad = make_vad();
    auto padded_vad = make_vad();
    const auto a = short_vad.detect(samples);
    const auto b = padded_vad.detect(padded);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(short_vad.h(), padded_vad.h());
    EXPECT_EQ(short_vad.c(), padded_vad.c());
    // Without this the comparisons above would also hold if neither state had ever changed.
    EXPECT_NE(short_vad.h(), kZeroState);
}

TEST(SileroVadDetect, StateCarriesOverBetweenCalls) {
    const auto samples = noise(4800, 0.3f, 11);
    auto used = make_vad();
    auto fresh = make_vad();
    ASSERT_TRUE(used.detect(samples).has_value());
    ASSERT_TRUE(fresh.detect(samples).has_value());
    // Equal after the same input, so the difference found below comes from the second call alone.
    EXPECT_EQ(used.h(), fresh.h());
    ASSERT_TRUE(used.detect(samples).has_value());
    // The second call started from the first call's state, not from zeros.
    EXPECT_NE(used.h(), fresh.h());
}

// espeak-ng speech placed between stretches of near-silence.
class SileroVadSpeech : public ::testing::Test {
protected:
    struct Placed {
        double onset;   // seconds, from the waveform
        double offset;
    };

    // Lays out noise, phrase, noise, phrase, noise in samples_ and notes where each phrase is
    // heard. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        const std::vector<std::string> phrases{"The quick brown fox jumps over the lazy dog.",
                                               "Recording a tutorial for the team, one take at a time."};
        // One stretch before the first phrase and one after each, so this list needs one entry
        // more than phrases.
        const std::vector<double> silences{2.0, 3.0, 2.5};
        samples_ = noise(static_cast<std::size_t>(silences[0] * kRate), 0.001f, 1);
        for (std::size_t i = 0; i < phrases.size(); ++i) {
            auto speech = quenda::vad::testing::speak(phrases[i], dir_.path());
            ASSERT_TRUE(speech.has_value()) << speech.error().message();
            const auto extent = quenda::vad::testing::audible_extent(*speech, 0.02f);
            ASSERT_TRUE(extent.has_value());
            // Taken before the phrase is appended, so extent indexes become positions in the whole
            // recording: a first sound at sample 800 of the first phrase lies at (32000 + 800) /
            // 16000 = 2.05 s.
            const std::size_t base = samples_.size();
            placed_.push_back({static_cast<double>(base + extent->first) / kRate,
                               static_cast<double>(base + extent->last) / kRate});
            samples_.insert(samples_.end(), speech->begin(), speech->end());
            const auto gap = noise(static_cast<std::size_t>(silences[i + 1] * kRate), 0.001f, 2 + i);
            samples_.insert(samples_.end(), gap.begin(), gap.end());
        }
    }

    quenda::testing::TempDir dir_;
    std::vector<float> samples_;
    std::vector<Placed> placed_;
};

TEST_F(SileroVadSpeech, FindsTheSpeechAndNothingInTheSilences) {
    auto vad = make_vad();
    const auto segments = vad.detect(samples_);
    ASSERT_TRUE(segments.has_value()) << segments.error().message();
    ASSERT_FALSE(segments->empty());
    // Every segment lies on one phrase: from just before its onset to the model's short
    // hangover after its last sound. Nothing is found in the silences.
    for (const auto& s : *segments) {
        const double start = static_cast<double>(s.start) / 10000.0;
        const double end = static_cast<double>(s.end) / 10000.0;
        bool on_speech = false;
        // Start and end have to fit the same phrase, so one segment bridging the 3 s gap fails as
        // well.
        for (const auto& p : placed_) on_speech |= start >= p.onset - 0.2 && end <= p.offset + 0.5;
        EXPECT_TRUE(on_speech) << "segment " << start << "-" << end << " reaches into silence";
    }
    // Each phrase is found, starting within 0.2 s of its onset.
    for (const auto& p : placed_) {
        // The loop above would pass with one phrase missed, so each phrase is looked for here.
        bool found = false;
        for (const auto& s : *segments) {
            const double start = static_cast<double>(s.start) / 10000.0;
            if (std::fabs(start - p.onset) <= 0.2) found = true;
        }
        EXPECT_TRUE(found) << "no segment starts near the speech at " << p.onset << " s";
    }
}

}  // namespace
