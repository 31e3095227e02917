#pragma once

// An in-memory audio node for tests and benchmarks: serves a vector of interleaved samples
// in blocks of a fixed number of frames, and can be told to fail or to jump.

#include <quenda/audio_filter/audio_graph_node.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenda::audio_filter_testing {

class MemorySource : public audio_filter::AudioGraphNode {
public:
    MemorySource(std::vector<float> samples, std::size_t channels, std::size_t block_frames = 1024)
        : samples_(std::move(samples)), channels_(channels), block_frames_(block_frames) {}

    base::Status seek(std::uint64_t position) override {
        ++seeks_;
        if (seek_error_) {
            auto message = std::exchange(seek_error_, std::nullopt);
            return base::fail(*message);
        }
        position_ = position;
        return {};
    }

    audio_filter::ReadResult read(std::size_t channels, std::span<float> buffer) override {
        ++reads_;
        if (read_error_) {
            auto message = std::exchange(read_error_, std::nullopt);
            return base::fail(*message);
        }
        if (channels != channels_) {
            return base::fail(fmt::format("source has {} channels, asked for {}", channels_, channels));
        }
        if (jump_) position_ = *std::exchange(jump_, std::nullopt);
        const std::uint64_t total = samples_.size() / channels_;
        if (position_ >= total) return audio_filter::EndOfStream{};
        const std::uint64_t frames =
            std::min<std::uint64_t>({block_frames_, buffer.size() / channels_, total - position_});
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_ * channels_), frames * channels_,
                    buffer.begin());
        const auto start = position_;
        position_ += frames;
        return audio_filter::AudioData{start, static_cast<std::size_t>(frames)};
    }

    void fail_next_read(std::string message) { read_error_ = std::move(message); }
    void fail_next_seek(std::string message) { seek_error_ = std::move(message); }
    // The next read serves frames from `position` on, as a source with a gap would.
    void jump_before_next_read(std::uint64_t position) { jump_ = position; }

    int reads() const { return reads_; }
    int seeks() const { return seeks_; }
    std::uint64_t position() const { return position_; }

private:
    std::vector<float> samples_;
    std::size_t channels_;
    std::size_t block_frames_;
    std::uint64_t position_ = 0;
    std::optional<std::string> read_error_;
    std::optional<std::string> seek_error_;
    std::optional<std::uint64_t> jump_;
    int reads_ = 0;
    int seeks_ = 0;
};

// Sample i holds the value i (ramps make misplaced or repeated samples easy to spot).
inline std::vector<float> ramp(std::size_t count, float step = 1.0F) {
    std::vector<float> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<float>(i) * step;
    return v;
}

inline std::vector<float> sine(std::size_t frames, double frequency, float amplitude, double rate = 48000.0) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    }
    return v;
}

// Reads a node until the end of the stream with buffers of `buffer_samples`; stops at the
// first error and returns what came before it.
inline std::vector<float> read_all(audio_filter::AudioGraphNode& node, std::size_t channels,
                                   std::size_t buffer_samples) {
    std::vector<float> out;
    std::vector<float> buffer(buffer_samples);
    for (;;) {
        auto r = node.read(channels, buffer);
        if (!r) break;
        const auto* data = std::get_if<audio_filter::AudioData>(&*r);
        if (data == nullptr) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(data->frames * channels));
    }
    return out;
}

}  // namespace quenda::audio_filter_testing
