// File hashing beside sha256sum, and the transcription job's failures and sample reader over
// real media.

#include "process/main/runtime/helpers/blocking.hpp"
#include "process/main/runtime/helpers/file_hash.hpp"
#include "process/main/runtime/helpers/decoder_sample_source.hpp"

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <cstdio>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace helpers = quenda::process::main::runtime::helpers;
using quenda::testing::TempDir;

// Checks file hashing against an independent tool, then the errors of a transcription job with
// missing inputs, then that decoded samples come back unchanged. The expected hash is the first 64
// characters the tool prints, which leaves out the file name after them. If the tool cannot be
// started the result is empty or short and matches no hash, so the comparison fails instead of
// passing unnoticed.
std::string sha256sum(const fs::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char digest[65] = {};
    const std::size_t n = std::fread(digest, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(digest, n);
}

TEST(HashFileSha256, MatchesSha256sum) {
    TempDir dir;
    const fs::path empty = dir / "empty";
    std::ofstream(empty).close();
    const fs::path big = dir / "big";
    {
        // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
        std::mt19937 rng(7);
        std::vector<char> bytes(10 * 1000 * 1000 + 123);  // not a whole number of reads
        for (auto& b : bytes) b = static_cast<char>(rng());
        // The temporary stream closes at the end of the statement, which flushes the bytes before
        // either side hashes the file.
        std::ofstream(big, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // This is the well-known SHA-256 of zero bytes, so the empty case does not depend on the tool.
    EXPECT_EQ(helpers::hash_file_sha256(empty).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(helpers::hash_file_sha256(big).value(), sha256sum(big));
}

TEST(HashFileSha256, MissingFileGivesTheIoError) {
    TempDir dir;
    const auto got = helpers::hash_file_sha256(dir / "missing");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "No such file or directory (os error 2)");
    // On Linux a directory can be opened for reading and fails only when read, so this covers a
    // different failure from the missing file.
    const auto folder = helpers::hash_file_sha256(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
}

// Only the first half of the pair is kept; the other is destroyed with the temporary, so the job
// runs with nobody listening to its progress.
auto progress_sender() { return quenda::rt::broadcast::channel<float>(128).first; }

// The model files are missing here too, so getting the decoder's error shows that the media is
// opened before the models.
TEST(TranscribeMediaBlocking, MissingMediaFailsToCreateTheDecoder) {
    TempDir dir;
    const auto got = helpers::transcribe_media_blocking(dir / "missing.wav", {dir / "model.bin", dir / "vad.onnx"},
                                                        progress_sender(), std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Failed to create decoder");
    EXPECT_FALSE(got.error().causes().empty());
}

// With readable media the job gets past the decoder, and the missing model is what stops it.
TEST(TranscribeMediaBlocking, MissingModelFailsToCreateTheTranscriber) {
    quenda::media_testing::MediaFixtures media;
    const fs::path wav = media.wav({16000, 1, 0.5});
    const auto got =
        helpers::transcribe_media_blocking(wav, {media.dir() / "model.bin", media.dir() / "vad.onnx"},
                                           progress_sender(), std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Failed to create transcriber");
    EXPECT_FALSE(got.error().causes().empty());
}

TEST(DecoderSampleSource, ReadsEveryValueInOrder) {
    quenda::media_testing::MediaFixtures media;
    std::vector<float> values(2500);
    // The ramp repeats every 200 values and runs from -0.25 to 0.2475, inside the nominal -1 to 1
    // range of float audio.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 200) / 400.0f - 0.25f;
    const fs::path wav = media.float_wav("values.wav", values, 16000);
    auto decoder = helpers::open_transcription_decoder(wav);
    ASSERT_TRUE(decoder.has_value()) << decoder.error().detailed();
    helpers::DecoderSampleSource source(std::move(*decoder));
    std::vector<float> got;
    std::vector<float> buffer(1000);
    // The 2500 values arrive as reads of 1000, 1000 and 500, and the short one ends the loop. Had
    // the length been a multiple of 1000, a further read of 0 would end it.
    for (;;) {
        auto n = source.read(buffer);
        ASSERT_TRUE(n.has_value()) << n.error().detailed();
        // Only the first n values are new; after the last read the rest of the buffer still holds
        // the read before it.
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        if (*n < buffer.size()) break;
    }
    // The comparison is exact, so a value lost, repeated, reordered or rounded on the way fails
    // the test.
    EXPECT_EQ(got, values);
}

}  // namespace
