/*
 * Checks the DeepFilterNet adapter against the bare model and then runs the full filter on noisy
 * speech. Most tests write a small model archive to a temporary directory, feed audio from memory
 * through a chunked reader and compare the adapter's output with what the model gives for the same
 * hops. The others look at when the model is loaded, how often it is built and whether a refused
 * call has already consumed audio.
 */
#include <quenda/audio_filter_noise_cancelling/deepfilternet/deep_filter_adapter.hpp>
#include <quenda/audio_filter_noise_cancelling/noise_cancelling_audio_filter.hpp>
#include <quenda/audio_filter_testing/memory_source.hpp>
#include <quenda/audio_filter_testing/noisy_tone.hpp>

#include "deepfilter_fixture.hpp"
#include "speech_fixture.hpp"

#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <thread>

namespace {

using namespace quenda::audio_filter_noise_cancelling;
using namespace quenda::audio_filter_noise_cancelling::deepfilternet;
using quenda::audio_filter::AudioData;
using quenda::audio_filter::ChunkedAudioReader;
using quenda::audio_filter_testing::MemorySource;
namespace fx = quenda::deepfilter_fixture;

std::vector<float> noisy(std::size_t frames, std::uint32_t seed) {
    return quenda::audio_filter_testing::noisy_tone(frames, seed, 0.05F);
}

// Only the path and the bytes are prepared on construction. The archive does not exist on disk
// until write() is called, which lets a test start with the file absent.
struct ArchiveFile {
    quenda::testing::TempDir dir;
    std::filesystem::path path = dir / "deepfilternet.tar.gz";
    fx::Bytes bytes = fx::model_archive(fx::small_sizes());
    void write() const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

// What the model itself makes of the audio, hop by hop (zero-padded at the end).
std::vector<float> model_output(const fx::Bytes& archive, std::vector<float> audio) {
    // Uses the adapter's own options, since any other setting could make the reference differ from
    // the adapter's output.
    auto model = DeepFilterModel::create(read_model_archive(archive).value(), DeepFilterAdapter::options());
    EXPECT_TRUE(model);
    // Rounds up to whole hops of 480: 580 samples become (580 + 479) / 480 * 480 = 960, and a
    // length that is already a multiple stays as it is.
    audio.resize((audio.size() + 479) / 480 * 480, 0.0F);
    std::vector<float> out(audio.size());
    for (std::size_t hop = 0; hop < audio.size() / 480; ++hop) {
        EXPECT_TRUE(model->process_frame(std::span(audio).subspan(hop * 480, 480), std::span(out).subspan(hop * 480, 480)));
    }
    return out;
}

AudioData data_of(const quenda::audio_filter::ReadResult& r) {
    EXPECT_TRUE(r.has_value());
    const auto* d = std::get_if<AudioData>(&*r);
    EXPECT_NE(d, nullptr);
    return d != nullptr ? *d : AudioData{};
}

TEST(DeepFilterAdapter, StrengthMixesWithThePreviousChunk) {
    ArchiveFile file;
    file.write();
    const auto audio = noisy(480 * 4, 3);
    const auto expected = model_output(file.bytes, audio);
    for (const float strength : {0.5F, 0.99F}) {
        SCOPED_TRACE(strength);
        // A fresh adapter for each strength starts with no model history and a silent previous
        // chunk, as the reference does.
        DeepFilterAdapter adapter(SharedModelSlot<DeepFilterModel>(file.path));
        ChunkedAudioReader reader(std::make_shared<MemorySource>(audio, 1));
        std::vector<float> buffer(480);
        for (std::size_t hop = 0; hop < 4; ++hop) {
            ASSERT_EQ(data_of(adapter.process_chunk(reader, 1, buffer, strength)), (AudioData{hop * 480, 480}));
            for (std::size_t i = 0; i < 480; ++i) {
                const float model = expected[hop * 480 + i];
                const float dry = hop == 0 ? 0.0F : audio[(hop - 1) * 480 + i];  // the first chunk mixes with zeros
                // At 0.99 the adapter already counts as full strength and returns the model's
                // output alone. At 0.5 a sample is half model output and half the input from 480
                // samples earlier.
                const float want = strength < 0.99F ? model * strength + dry * (1.0F - strength) : model;
                ASSERT_FLOAT_EQ(buffer[i], want) << hop << " " << i;
            }
        }
    }
}

TEST(DeepFilterAdapter, ShortLastChunkWritesAWholeChunk) {
    ArchiveFile file;
    file.write();
    const auto audio = noisy(480 + 100, 4);
    const auto expected = model_output(file.bytes, audio);
    DeepFilterAdapter adapter(SharedModelSlot<DeepFilterModel>(file.path));
    ChunkedAudioReader reader(std::make_shared<MemorySource>(audio, 1));
    // The filler value 7 would remain visible in any sample the adapter failed to write.
    std::vector<float> buffer(480, 7.0F);
    ASSERT_EQ(data_of(adapter.process_chunk(reader, 1, buffer, 1.0F)).frames, 480U);
    std::fill(buffer.begin(), buffer.end(), 7.0F);
    // Of the 580 frames, 480 went into the first chunk. The second starts at frame 480 and reports
    // the 100 real frames, although all 480 samples of the buffer are written.
    EXPECT_EQ(data_of(adapter.process_chunk(reader, 1, buffer, 1.0F)), (AudioData{480, 100}));
    EXPECT_EQ(buffer, std::vector<float>(expected.begin() + 480, expected.end()));
    auto end = adapter.process_chunk(reader, 1, buffer, 1.0F);
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<quenda::audio_filter::EndOfStream>(*end));
}

TEST(DeepFilterAdapter, ShortDestinationIsRefusedBeforeReading) {
    ArchiveFile file;
    file.write();
    auto source = std::make_shared<MemorySource>(noisy(960, 5), 1);
    DeepFilterAdapter adapter(SharedModelSlot<DeepFilterModel>(file.path));
    ChunkedAudioReader reader(source);
    // One sample short of a hop, the largest size that must still be refused.
    std::vector<float> buffer(479);
    auto r = adapter.process_chunk(reader, 1, buffer, 1.0F);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Destination buffer is too small");
    // No read means the caller can retry with a larger buffer without losing audio.
    EXPECT_EQ(source->reads(), 0);
}

TEST(DeepFilterAdapter, TwoFiltersOnTwoThreadsBuildOnce) {
    ArchiveFile file;
    file.write();
    const auto audio = noisy(480 * 3, 6);
    // The slot is made outside the threads, and each adapter gets a copy of it. A slot made inside
    // run would build one model for each thread.
    SharedModelSlot<DeepFilterModel> slot(file.path);
    quenda::testing::LogCapture log;
    std::vector<float> out_a(480 * 3);
    std::vector<float> out_b(480 * 3);
    const auto run = [&](std::vector<float>& out) {
        DeepFilterAdapter adapter(slot);
        ChunkedAudioReader reader(std::make_shared<MemorySource>(audio, 1));
        for (std::size_t hop = 0; hop < 3; ++hop) {
            auto r = adapter.process_chunk(reader, 1, std::span(out).subspan(hop * 480, 480), 1.0F);
            // A failure is recorded without leaving the lambda, so the thread still runs to its
            // end and can be joined.
            if (!r) ADD_FAILURE() << r.error().detailed();
        }
    };
    std::thread a(run, std::ref(out_a));
    std::thread b(run, std::ref(out_b));
    a.join();
    b.join();
    // One encoder message shows that the two threads shared a single build. The equal outputs
    // below show that they did not share the state that changes from frame to frame.
    EXPECT_EQ(log.matching("Init encoder").size(), 1U);
    EXPECT_EQ(out_a, out_b);
    EXPECT_EQ(out_a, model_output(file.bytes, audio));
}

TEST(DeepFilterAdapter, MissingArchiveFailsEveryCallUntilItAppears) {
    ArchiveFile file;
    auto source = std::make_shared<MemorySource>(noisy(960, 7), 1);
    // The slot is created while the file is missing, so the error has to come from the first use
    // and not from construction.
    DeepFilterAdapter adapter(SharedModelSlot<DeepFilterModel>(file.path));
    ChunkedAudioReader reader(source);
    std::vector<float> buffer(480);
    // The second round shows that a failed load is tried again with the same error.
    for (int i = 0; i < 2; ++i) {
        auto r = adapter.process_chunk(reader, 1, buffer, 1.0F);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    }
    EXPECT_EQ(source->reads(), 0);
    file.write();
    // Data starts at frame 0, so the failed calls before it consumed nothing.
    EXPECT_EQ(data_of(adapter.process_chunk(reader, 1, buffer, 1.0F)), (AudioData{0, 480}));
}

TEST(DeepFilterAdapter, FilterEnhancesSpeechWithNoise) {
    quenda::testing::TempDir work;
    auto speech = quenda::vad::testing::speak("Noise cancelling keeps the voice and drops the hiss.", work.path());
    ASSERT_TRUE(speech) << speech.error().detailed();
    // 16 kHz to 48 kHz by linear interpolation, with noise added.
    std::vector<float> audio;
    std::mt19937 rng(9);
    std::normal_distribution<float> hiss(0.0F, 0.02F);
    // Each pair of neighbours gives three samples, at 0, 1/3 and 2/3 of the way, so the last input
    // sample serves only as a right neighbour. Writing i + 1 < size() also keeps an empty input
    // from wrapping below zero.
    for (std::size_t i = 0; i + 1 < speech->size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            const float t = static_cast<float>(k) / 3.0F;
            audio.push_back((*speech)[i] * (1.0F - t) + (*speech)[i + 1] * t + hiss(rng));
        }
    }
    ArchiveFile file;
    file.write();
    // The second path names a file that does not exist. This does no harm because the LullNet slot
    // is not used while DeepFilterNet is selected.
    NoiseCancellingModels models = NoiseCancellingModels::create(file.path, work / "absent.rnn");
    NoiseCancellingAudioFilter filter(models, std::make_shared<MemorySource>(audio, 1));
    filter.set_model(NoiseCancellingModelKind::DeepFilterNet);
    filter.set_strength(0.8F);
    std::vector<float> buffer(1024);
    std::size_t total = 0;
    for (;;) {
        auto r = filter.read(1, buffer);
        ASSERT_TRUE(r) << r.error().detailed();
        const auto* d = std::get_if<AudioData>(&*r);
        if (d == nullptr) break;
        // The buffer is larger than a hop, so only the frames reported by the read are checked.
        for (std::size_t i = 0; i < d->frames; ++i) ASSERT_TRUE(std::isfinite(buffer[i]));
        total += d->frames;
    }
    // The sum matches only if the padding of the last hop is left out of the reported frame count.
    EXPECT_EQ(total, audio.size());
}

}  // namespace
