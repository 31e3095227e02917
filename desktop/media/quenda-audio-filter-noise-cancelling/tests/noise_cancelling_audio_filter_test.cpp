/*
 * Runs the noise cancelling filter over in-memory audio and checks which of its two paths a read
 * takes. The frame count tells them apart: 1024 frames for pass-through, 480 for processed audio.
 * Strength, channel count and chosen model pick the path, and the recurrent weights are written to
 * a temporary directory just when a test needs them. The tests also pin error texts, log lines and
 * how far the source has been read after a failure.
 */
#include <quenda/audio_filter_noise_cancelling/noise_cancelling_audio_filter.hpp>
#include <quenda/audio_filter_testing/memory_source.hpp>
#include <quenda/recurrent_denoiser_testing/weights_file.hpp>

#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace quenda::audio_filter_noise_cancelling;
using quenda::audio_filter::AudioData;
using quenda::audio_filter_testing::MemorySource;
using quenda::audio_filter_testing::ramp;
using quenda::audio_filter_testing::sine;
using quenda::log::Level;
namespace rdt = quenda::recurrent_denoiser_testing;

constexpr std::string_view kTarget = "quenda_audio_filter_noise_cancelling";

void write_weights(const std::filesystem::path& path) { rdt::write_weights_file(path, rdt::random_weights(31)); }

// Member order matters: rnn and models are built from dir, so dir must be declared first, and it
// is destroyed last. No file is written here, so a test starts with both model paths missing until
// it calls write_weights.
struct ModelFiles {
    quenda::testing::TempDir dir;
    std::filesystem::path rnn = dir / "nnnoiseless.rnn";
    NoiseCancellingModels models = NoiseCancellingModels::create(dir / "deepfilternet.tar.gz", rnn);
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed read is
// reported with its message and gives a default AudioData, so the caller's comparison still runs
// instead of dereferencing an error.
AudioData data_of(const quenda::audio_filter::ReadResult& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::get<AudioData>(*r) : AudioData{};
}

TEST(NoiseCancellingModels, PathsAndLogLines) {
    // The capture has to start before create, which writes the two lines checked below.
    quenda::testing::LogCapture logs;
    const auto defaults = NoiseCancellingModels::create(std::nullopt, std::nullopt);
    EXPECT_EQ(defaults.deepfilternet.path(),
              std::filesystem::path("desktop/media/quenda-audio-filter-noise-cancelling/models/deepfilternet.tar.gz"));
    EXPECT_EQ(defaults.lullnet.path(),
              std::filesystem::path("desktop/media/quenda-audio-filter-noise-cancelling/models/nnnoiseless.rnn"));
    // Taken before the second create call, whose own log lines would otherwise upset the count of
    // two.
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "Loading DeepFilterNet model from desktop/media/quenda-audio-filter-noise-cancelling/models/deepfilternet.tar.gz");
    EXPECT_EQ(entries[1].text, "Loading LullNet model from desktop/media/quenda-audio-filter-noise-cancelling/models/nnnoiseless.rnn");
    EXPECT_EQ(entries[0].level, Level::Info);
    EXPECT_EQ(entries[0].target, kTarget);

    const auto given = NoiseCancellingModels::create("/r/deepfilternet.tar.gz", "/r/nnnoiseless.rnn");
    EXPECT_EQ(given.lullnet.path(), "/r/nnnoiseless.rnn");
}

TEST(NoiseCancellingAudioFilter, NewFilterPassesThroughInLargeChunks) {
    ModelFiles s;  // no model file: pass-through never needs one
    const auto samples = ramp(3000, 0.0001F);
    NoiseCancellingAudioFilter filter(s.models, std::make_shared<MemorySource>(samples, 1, 4096));
    EXPECT_EQ(filter.strength(), 0.0F);
    EXPECT_EQ(filter.model(), NoiseCancellingModelKind::LullNet);
    // Twice the room needed: the 1024 frames returned show that the filter, not the buffer, sets
    // the chunk size.
    std::vector<float> buffer(2048);
    EXPECT_EQ(data_of(filter.read(1, buffer)), (AudioData{0, 1024}));
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(buffer[i], samples[i]);
    // One sample short of a 1024-frame mono chunk, the closest size that must be refused.
    std::vector<float> small(1023);
    auto r = filter.read(1, small);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Buffer is too small. Requested 1024 samples, but buffer only has size 1023");
}

TEST(NoiseCancellingAudioFilter, StrengthThresholdAndClamping) {
    ModelFiles s;
    write_weights(s.rnn);
    // The rows sit on both sides of the limits. 0.049 is stored as given but still passes through,
    // while 0.05 already processes. 1.5 is stored as 1.0 and -0.2 as 0.0, both with a warning. NaN
    // fails all ordered comparisons, so a plain range check could miss it; it must end as 0.0 with
    // a warning.
    const struct {
        float set;
        float stored;
        bool warned;
        std::size_t frames;  // 1024 passes through, 480 is processed
    } cases[] = {
        {0.049F, 0.049F, false, 1024},
        {0.05F, 0.05F, false, 480},
        {1.0F, 1.0F, false, 480},
        {1.5F, 1.0F, true, 480},
        {-0.2F, 0.0F, true, 1024},
        {std::numeric_limits<float>::quiet_NaN(), 0.0F, true, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        // A new filter and source for each row, so no stored strength or read position carries
        // over.
        NoiseCancellingAudioFilter filter(s.models, std::make_shared<MemorySource>(sine(5000, 300, 0.3F), 1));
        quenda::testing::LogCapture logs;
        filter.set_strength(c.set);
        EXPECT_EQ(filter.strength(), c.stored);
        EXPECT_EQ(logs.contains(Level::Warn, kTarget, "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping"),
                  c.warned);
        // Large enough for either chunk size, so the frame count depends on the path taken and not
        // on the room available.
        std::vector<float> buffer(1024);
        EXPECT_EQ(data_of(filter.read(1, buffer)).frames, c.frames);
    }
}

TEST(NoiseCancellingAudioFilter, StereoIsLeftAloneWithAWarningOnEveryRead) {
    ModelFiles s;
    write_weights(s.rnn);
    // Interleaved stereo: 3000 frames are 6000 samples, and a chunk of 1024 frames fills 2048 of
    // them. The second read therefore starts at frame 1024 but at sample 2048.
    const auto samples = ramp(2 * 3000, 0.0001F);
    NoiseCancellingAudioFilter filter(s.models, std::make_shared<MemorySource>(samples, 2, 4096));
    filter.set_strength(0.5F);
    quenda::testing::LogCapture logs;
    std::vector<float> buffer(2048);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(data_of(filter.read(2, buffer)), (AudioData{1024 * k, 1024}));
        for (std::size_t i = 0; i < 2048; ++i) ASSERT_EQ(buffer[i], samples[2048 * k + i]);
    }
    // Two reads, two warnings: the message is repeated and not limited to the first read.
    EXPECT_EQ(logs.matching("NoiseCancellingAudioFilter only supports mono audio, skipping noise cancelling").size(), 2u);
}

TEST(NoiseCancellingAudioFilter, MissingModelFileFailsEveryProcessedReadUntilItExists) {
    ModelFiles s;
    auto source = std::make_shared<MemorySource>(sine(48000, 200, 0.3F), 1);
    NoiseCancellingAudioFilter filter(s.models, source);
    filter.set_strength(1.0F);
    std::vector<float> buffer(1024);
    // Repeated tries show that a failed load neither sticks nor turns into pass-through.
    for (int i = 0; i < 3; ++i) {
        auto r = filter.read(1, buffer);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    }
    // The model must be loaded before audio is pulled. Otherwise the failed reads would use up
    // frames, and the first good read below could not start at frame 0.
    EXPECT_EQ(source->reads(), 0);
    write_weights(s.rnn);
    EXPECT_EQ(data_of(filter.read(1, buffer)), (AudioData{0, 480}));
}

TEST(NoiseCancellingAudioFilter, FiltersSharingModelsReadTheFileOnce) {
    ModelFiles s;
    write_weights(s.rnn);
    NoiseCancellingAudioFilter a(s.models, std::make_shared<MemorySource>(sine(4800, 200, 0.3F), 1));
    NoiseCancellingAudioFilter b(s.models, std::make_shared<MemorySource>(sine(4800, 200, 0.3F), 1));
    a.set_strength(1.0F);
    b.set_strength(1.0F);
    std::vector<float> ba(480), bb(480);
    ASSERT_EQ(data_of(a.read(1, ba)).frames, 480u);
    // With the file gone, b can succeed only through the model that a's read left in the shared
    // slot. Equal output for equal input then shows that a's processing did not alter what b
    // received.
    std::filesystem::remove(s.rnn);
    ASSERT_EQ(data_of(b.read(1, bb)).frames, 480u);
    EXPECT_EQ(ba, bb);
}

TEST(NoiseCancellingAudioFilter, MissingDeepFilteringArchiveFailsBeforeReading) {
    ModelFiles s;
    // The recurrent weights exist, so the failure below can come only from the missing archive,
    // and the filter must not fall back to the other model.
    write_weights(s.rnn);
    auto source = std::make_shared<MemorySource>(sine(4800, 200, 0.3F), 1);
    NoiseCancellingAudioFilter filter(s.models, source);
    filter.set_strength(0.8F);
    filter.set_model(NoiseCancellingModelKind::DeepFilterNet);
    std::vector<float> buffer(1024);
    auto r = filter.read(1, buffer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(source->reads(), 0);
    // Switching back picks the recurrent model up from the first frame.
    filter.set_model(NoiseCancellingModelKind::LullNet);
    EXPECT_EQ(data_of(filter.read(1, buffer)), (AudioData{0, 480}));
}

TEST(NoiseCancellingAudioFilter, SeekMovesTheSharedReader) {
    ModelFiles s;
    write_weights(s.rnn);
    NoiseCancellingAudioFilter filter(s.models, std::make_shared<MemorySource>(ramp(10000, 1e-5F), 1));
    std::vector<float> buffer(1024);
    // At strength 0 this read passes through and moves the source to frame 1024, so the position
    // after the seek differs from both the start and the next frame in line.
    ASSERT_EQ(data_of(filter.read(1, buffer)).frames, 1024u);
    ASSERT_TRUE(filter.seek(5000).has_value());
    // Turning processing on after the seek checks that both paths follow one position: the first
    // processed chunk must start at 5000, not at 0 or 1024.
    filter.set_strength(1.0F);
    EXPECT_EQ(data_of(filter.read(1, buffer)), (AudioData{5000, 480}));
}

}  // namespace
