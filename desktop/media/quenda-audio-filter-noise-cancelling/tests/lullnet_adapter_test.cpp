/*
 * Checks the adapter that feeds audio to the recurrent denoiser in chunks of 480 samples and mixes
 * the result with the input by a given strength. Expected output comes from running
 * RecurrentDenoiser directly on the same weights and audio. Weights are loaded through a
 * SharedModelSlot during process_chunk, not on construction, so the file must exist by then and a
 * load error comes back from that call. The error cases also count reads on the source, since a
 * failed call must leave the audio for the next one.
 */
#include <quenda/audio_filter_noise_cancelling/lullnet/lullnet_adapter.hpp>
#include <quenda/audio_filter_testing/memory_source.hpp>
#include <quenda/audio_filter_testing/noisy_tone.hpp>
#include <quenda/recurrent_denoiser_testing/weights_file.hpp>

#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace {

using namespace quenda::audio_filter_noise_cancelling;
using quenda::audio_filter::AudioData;
using quenda::audio_filter::ChunkedAudioReader;
using quenda::audio_filter::EndOfStream;
using quenda::audio_filter_testing::MemorySource;
using quenda::recurrent_denoiser::RecurrentDenoiser;
using quenda::recurrent_denoiser::RecurrentWeights;
namespace rdt = quenda::recurrent_denoiser_testing;

std::vector<float> noisy(std::size_t frames, std::uint32_t seed) {
    return quenda::audio_filter_testing::noisy_tone(frames, seed, 0.1F);
}

// dir is declared before path, which is built from it, and the members are ready before the
// constructor body writes the file. The object has to stay alive until the first process_chunk
// call has read that file.
struct Fixture {
    quenda::testing::TempDir dir;
    RecurrentWeights weights = rdt::random_weights(21);
    std::filesystem::path path = dir / "nnnoiseless.rnn";
    Fixture() { rdt::write_weights_file(path, weights); }
};

// What the denoiser itself makes of the same audio, chunk by chunk.
std::vector<float> reference(const RecurrentWeights& w, const std::vector<float>& audio) {
    auto d = std::make_unique<RecurrentDenoiser>(w);
    std::vector<float> out;
    std::array<float, 480> in{}, frame{};
    for (std::size_t at = 0; at < audio.size(); at += 480) {
        // Clears the previous chunk, so a short last one is followed by zeros and not by old
        // samples.
        in.fill(0.0F);
        for (std::size_t i = 0; i < 480 && at + i < audio.size(); ++i) in[i] = audio[at + i] * 32767.0F;
        d->denoise_frame(frame, in);
        for (float v : frame) out.push_back(v / 32767.0F);
    }
    return out;
}

TEST(LullNetAdapter, FullStrengthIsTheDenoiserOutputAlone) {
    Fixture f;
    const auto audio = noisy(480 * 6, 1);
    const auto want = reference(f.weights, audio);
    LullNetAdapter adapter(SharedModelSlot<RecurrentWeights>(f.path));
    ChunkedAudioReader reader(std::make_shared<MemorySource>(audio, 1));
    std::vector<float> buffer(1024);
    for (std::size_t c = 0; c < 6; ++c) {
        auto r = adapter.process_chunk(reader, 1, buffer, 1.0F);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // AudioData gives the chunk's start in the stream and its length. The buffer has room for
        // 1024 samples, but a call still delivers 480.
        ASSERT_EQ(std::get<AudioData>(*r), (AudioData{480 * c, 480}));
        for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(buffer[i], want[480 * c + i]) << c << " " << i;
    }
}

TEST(LullNetAdapter, HalfStrengthAveragesWithThePreviousChunksInput) {
    Fixture f;
    const auto audio = noisy(480 * 4, 2);
    const auto denoised = reference(f.weights, audio);
    LullNetAdapter adapter(SharedModelSlot<RecurrentWeights>(f.path));
    ChunkedAudioReader reader(std::make_shared<MemorySource>(audio, 1));
    std::vector<float> buffer(480);
    for (std::size_t c = 0; c < 4; ++c) {
        ASSERT_TRUE(adapter.process_chunk(reader, 1, buffer, 0.5F).has_value());
        for (std::size_t i = 0; i < 480; ++i) {
            // The first chunk is mixed with zeros.
            const float previous = c == 0 ? 0.0F : audio[480 * (c - 1) + i];
            ASSERT_FLOAT_EQ(buffer[i], denoised[480 * c + i] * 0.5F + previous * 0.5F) << c << " " << i;
        }
    }
}

TEST(LullNetAdapter, ShortLastChunkIsPaddedAndWrittenWhole) {
    Fixture f;
    const auto audio = noisy(480 + 100, 3);
    const auto want = reference(f.weights, audio);
    LullNetAdapter adapter(SharedModelSlot<RecurrentWeights>(f.path));
    ChunkedAudioReader reader(std::make_shared<MemorySource>(audio, 1));
    // The 5.0 marks samples the adapter has not written, so a write past the chunk would show.
    std::vector<float> buffer(1024, 5.0F);
    ASSERT_TRUE(adapter.process_chunk(reader, 1, buffer, 1.0F).has_value());
    auto r = adapter.process_chunk(reader, 1, buffer, 1.0F);
    ASSERT_TRUE(r.has_value());
    // Of 580 samples, 100 are left for the second chunk. The length reports those 100, yet 480 are
    // written because the denoiser works on whole frames, and buffer[480] keeps its marker.
    EXPECT_EQ(std::get<AudioData>(*r), (AudioData{480, 100}));
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(buffer[i], want[480 + i]) << i;
    EXPECT_EQ(buffer[480], 5.0F);
    // The padded chunk used up the source, so the next call reports the end and not an empty
    // chunk.
    r = adapter.process_chunk(reader, 1, buffer, 1.0F);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(*r));
}

TEST(LullNetAdapter, SecondAdapterCopiesTheLoadedWeights) {
    Fixture f;
    SharedModelSlot<RecurrentWeights> slot(f.path);
    LullNetAdapter first(slot);
    LullNetAdapter second(slot);
    const auto audio = noisy(480 * 2, 4);
    ChunkedAudioReader r1(std::make_shared<MemorySource>(audio, 1));
    ChunkedAudioReader r2(std::make_shared<MemorySource>(audio, 1));
    std::vector<float> b1(480), b2(480);
    ASSERT_TRUE(first.process_chunk(r1, 1, b1, 1.0F).has_value());
    // With the file gone, the second adapter can get its weights only through the slot that the
    // first one filled.
    std::filesystem::remove(f.path);
    auto r = second.process_chunk(r2, 1, b2, 1.0F);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Equal output also shows that denoiser state is not shared: the first adapter had already
    // advanced its own by one chunk.
    EXPECT_EQ(b1, b2);
}

TEST(LullNetAdapter, LoadFailuresTakeNothingFromTheReader) {
    quenda::testing::TempDir dir;
    const auto path = dir / "nnnoiseless.rnn";
    SharedModelSlot<RecurrentWeights> slot(path);
    LullNetAdapter adapter(slot);
    auto source = std::make_shared<MemorySource>(noisy(4800, 5), 1);
    ChunkedAudioReader reader(source);
    std::vector<float> buffer(480);

    // Building the adapter without the file succeeded; the missing file shows only in this call.
    auto r = adapter.process_chunk(reader, 1, buffer, 1.0F);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");

    auto bytes = rdt::serialise(rdt::random_weights(6));
    bytes.pop_back();  // one byte short
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next load.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // Two rounds, because a failed load must not count as loaded: the second call has to fail in
    // the same way and not go on without a model.
    for (int i = 0; i < 2; ++i) {
        r = adapter.process_chunk(reader, 1, buffer, 1.0F);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Could not load model from bytes");
    }
    EXPECT_FALSE(slot.loaded());
    EXPECT_EQ(source->reads(), 0);

    rdt::write_weights_file(path, rdt::random_weights(6));
    r = adapter.process_chunk(reader, 1, buffer, 1.0F);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // After three failed calls the first chunk still starts at 0, and the same adapter and slot
    // recover once the file is valid.
    EXPECT_EQ(std::get<AudioData>(*r), (AudioData{0, 480}));
}

TEST(LullNetAdapter, RefusesWhatItCannotServe) {
    Fixture f;
    LullNetAdapter adapter(SharedModelSlot<RecurrentWeights>(f.path));
    auto source = std::make_shared<MemorySource>(noisy(4800, 7), 1);
    ChunkedAudioReader reader(source);
    std::vector<float> buffer(1024);
    auto r = adapter.process_chunk(reader, 2, buffer, 1.0F);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "lullnet only supports mono audio (currently)");
    // One sample short of a chunk, the largest size that must be refused.
    std::vector<float> small(479);
    r = adapter.process_chunk(reader, 1, small, 1.0F);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Buffer is too small. Requested 480 samples, but buffer only has size 479");
    // Channel count and buffer size are checked before audio is taken, so a caller can try again
    // without losing samples.
    EXPECT_EQ(source->reads(), 0);
}

}  // namespace
