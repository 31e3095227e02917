#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/decode/decoder.hpp>

namespace quenda::audio_stats {

struct AudioStatsRequest {
    std::filesystem::path path;
    // The rate the audio is decoded at, in Hz.
    std::uint32_t sample_rate = 48000;
    // Given to the decoder (decode::ReadWatch): a stop it asks for ends the pass where it is.
    decode::ReadWatch read_watch{};
};

// Levels of a file's audio, in decibels of mean square (no frequency weighting) and as a
// linear peak (1.0 = full scale).
struct AudioStats {
    float overall_lufs_db = 0;
    float max_peak = 0;
    float max_lufs_db = 0;
    friend bool operator==(const AudioStats&, const AudioStats&) = default;
};

// 10 · log10(max(mean square, 1e-20)) of a block of `count` values.
float block_loudness_db(float sum_of_squares, std::uint64_t count);
// A block counts toward the overall loudness when it is louder than this.
float loudness_gate_db(float overall_db);

// The decoded values of a decoder's audio one at a time, video samples skipped. A decoding
// error ends the stream like the end of the media does.
class DecodedSampleStream {
public:
    explicit DecodedSampleStream(decode::Decoder& decoder) : decoder_(decoder) {}
    std::optional<float> next_sample();

private:
    decode::Decoder& decoder_;
    std::vector<float> buffer_;
    std::size_t read_ = 0;
    bool ended_ = false;
};

// One pass over the file's audio, decoded in mono at the request's rate, in blocks of 33 ms.
base::Result<AudioStats> compute_audio_stats(const AudioStatsRequest& request);

}  // namespace quenda::audio_stats
