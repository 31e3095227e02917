#pragma once

// The values exchanged with the audio output layer: sample formats, stream configurations,
// supported ranges, the instants that time a rendered buffer, and the buffer view.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::audio_output {

// Numeric values are fixed: the sample-size table is indexed by them.
enum class SampleFormat : std::uint8_t { I8 = 0, I16 = 1, I24 = 2, I32 = 3, I64 = 4, U8 = 5, U16 = 6, U32 = 7, U64 = 8, F32 = 9, F64 = 10 };

[[nodiscard]] std::size_t sample_size(SampleFormat format);
// The variant name.
[[nodiscard]] std::string_view debug_text(SampleFormat format);

using SampleRate = std::uint32_t;
using Duration = std::chrono::nanoseconds;

// What a caller asks for: the audio engine's choice, or a frame count.
struct BufferSize {
    std::optional<std::uint32_t> fixed;  // none: Default
    static BufferSize default_size() { return {}; }
    static BufferSize fixed_frames(std::uint32_t frames) { return {frames}; }
    friend bool operator==(const BufferSize&, const BufferSize&) = default;
};

// What a device accepts: a range of frames, or unknown.
struct SupportedBufferSize {
    struct Range {
        std::uint32_t min = 0;
        std::uint32_t max = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };
    std::optional<Range> range;  // none: Unknown
    friend bool operator==(const SupportedBufferSize&, const SupportedBufferSize&) = default;
};

struct StreamConfig {
    std::uint16_t channels = 0;
    SampleRate sample_rate = 0;
    BufferSize buffer_size;
    Duration output_latency{0};
    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

struct SupportedStreamConfig {
    std::uint16_t channels = 0;
    SampleRate sample_rate = 0;
    SupportedBufferSize buffer_size;
    SampleFormat sample_format = SampleFormat::F32;
    Duration output_latency{0};
    friend bool operator==(const SupportedStreamConfig&, const SupportedStreamConfig&) = default;
};

struct SupportedStreamConfigRange {
    std::uint16_t channels = 0;
    SampleRate min_sample_rate = 0;
    SampleRate max_sample_rate = 0;
    SupportedBufferSize buffer_size;
    SampleFormat sample_format = SampleFormat::F32;
    Duration output_latency{0};
    friend bool operator==(const SupportedStreamConfigRange&, const SupportedStreamConfigRange&) = default;

    // The range fixed at a rate it contains; any other rate stops the program with "sample
    // rate out of range".
    [[nodiscard]] SupportedStreamConfig at_sample_rate(SampleRate rate) const;
};

[[nodiscard]] std::string debug_text(const Duration& duration);
[[nodiscard]] std::string debug_text(const BufferSize& size);
[[nodiscard]] std::string debug_text(const SupportedBufferSize& size);
[[nodiscard]] std::string debug_text(const StreamConfig& config);
[[nodiscard]] std::string debug_text(const SupportedStreamConfigRange& range);

// An instant on the stream's clock.
struct StreamInstant {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const StreamInstant&, const StreamInstant&) = default;

    // None when the seconds no longer fit a signed 64-bit count.
    [[nodiscard]] std::optional<StreamInstant> add(Duration duration) const;
};

struct OutputTimestamp {
    StreamInstant callback;
    StreamInstant playback;  // when the buffer's first frame is heard
};

// The device buffer handed to the data callback; its length counts samples, not frames.
struct SampleBuffer {
    void* data = nullptr;
    std::size_t len = 0;
    SampleFormat format = SampleFormat::F32;
};

// The length in samples of a buffer of `frames` frames of `bytes_per_frame` bytes.
[[nodiscard]] std::size_t buffer_samples(std::size_t frames, std::size_t bytes_per_frame, SampleFormat format);

// The duration of `frames` frames at `rate`, truncated to whole nanoseconds.
[[nodiscard]] Duration frames_duration(std::uint64_t frames, SampleRate rate);

// The buffer duration a stream asks for, in 100 ns units: n × 10,000,000 / rate for a fixed
// n frames (truncated), 0 for Default.
[[nodiscard]] std::uint64_t buffer_duration_units(const BufferSize& size, SampleRate rate);

}  // namespace quenda::audio_output
