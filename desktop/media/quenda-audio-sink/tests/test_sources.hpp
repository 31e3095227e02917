/*
 * Supplies the sink tests with a thread-safe queue of prepared audio and a sine generator to fill
 * it. A test pushes samples or arms a failure, the code under test pulls through read, and the
 * test then inspects how often and with which `ahead` it was called. One mutex guards all of that
 * state, so a test may push or look while another thread reads.
 */
#pragma once

// Playback sources for the sink's tests: scripted samples handed out one per read.

#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <numbers>
#include <vector>

#include <quenda/audio_sink/playback_audio_source.hpp>

namespace sink_test {

class ScriptedSource : public quenda::audio_sink::PlaybackAudioSource {
public:
    void push(std::vector<float> values, std::uint32_t channels, std::uint32_t rate) {
        const std::lock_guard lock(mutex_);
        samples_.push_back(std::make_shared<quenda::sample::MemoryAudioSample>(
            std::move(values), quenda::sample::ChannelLayout::from_count(channels), rate, quenda::time::Time{}));
    }
    void fail_next(std::string text) {
        const std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }
    // Logs the call before deciding its outcome, so failed and empty reads also count and aheads_
    // stays as long as reads_. An armed failure goes first and leaves the queue untouched; an
    // empty queue gives nullopt, not an error.
    quenda::base::Result<std::optional<quenda::sample::AudioSampleRef>> read(std::chrono::nanoseconds ahead) override {
        const std::lock_guard lock(mutex_);
        ++reads_;
        aheads_.push_back(ahead);
        if (failure_) {
            auto text = std::move(*failure_);
            // Moving the text out leaves the optional engaged, so without this reset every later
            // read would fail too.
            failure_.reset();
            return quenda::base::fail(std::move(text));
        }
        if (samples_.empty()) return std::nullopt;
        auto next = samples_.front();
        samples_.pop_front();
        return next;
    }
    [[nodiscard]] std::size_t reads() const {
        const std::lock_guard lock(mutex_);
        return reads_;
    }
    // The `ahead` of every read, in order.
    [[nodiscard]] std::vector<std::chrono::nanoseconds> aheads() const {
        const std::lock_guard lock(mutex_);
        return aheads_;
    }
    [[nodiscard]] std::size_t left() const {
        const std::lock_guard lock(mutex_);
        return samples_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<quenda::sample::AudioSampleRef> samples_;
    std::optional<std::string> failure_;
    std::size_t reads_ = 0;
    std::vector<std::chrono::nanoseconds> aheads_;
};

// `frames` frames of a sine at `frequency` and amplitude `level`, the same on every channel,
// numbered from `first`.
inline std::vector<float> tone(std::size_t frames, std::uint32_t channels, std::uint32_t rate, double frequency,
                               double level, std::size_t first = 0) {
    std::vector<float> values(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // The phase comes from the absolute frame number, so chunks made separately join without a
        // jump: at 1 kHz and 48 kHz a chunk with `first` 480 starts exactly ten periods in.
        const auto v = static_cast<float>(level * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(first + i) / rate));
        for (std::uint32_t c = 0; c < channels; ++c) values[i * channels + c] = v;
    }
    return values;
}

}  // namespace sink_test
