#pragma once

// Plays the session's audio faster or slower without changing its pitch: at speed 1 samples
// pass through untouched, at any other speed they run through an atempo filter graph.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <quenda/audio_sink/playback_audio_source.hpp>
#include <quenda/base/error.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/sample/audio.hpp>

namespace quenda::playback {

// The single-precision epsilon: speeds closer than this are the same speed.
inline constexpr float kSpeedEpsilon = 1.1920929e-7F;

struct TempoGraph;

struct TempoState {
    explicit TempoState(audio_sink::PlaybackAudioSourceRef s);
    ~TempoState();
    TempoState(TempoState&&) noexcept;
    TempoState& operator=(TempoState&&) noexcept;

    std::unique_ptr<TempoGraph> graph;
    std::uint32_t graph_sample_rate = 0;
    std::uint32_t graph_channels = 0;
    audio_sink::PlaybackAudioSourceRef source;
    float speed = 1.0F;

    // Snaps speeds next to 1 to exactly 1; a real change drops the graph and what it held.
    void set_speed(float value);
    // The filter description the next graph will be built with.
    [[nodiscard]] std::string description() const;
};

class TempoFilter : public audio_sink::PlaybackAudioSource {
public:
    explicit TempoFilter(audio_sink::PlaybackAudioSourceRef source) : state_(TempoState(std::move(source))) {}

    // The session awaits this lock to change the speed.
    [[nodiscard]] rt::Mutex<TempoState>& state() { return state_; }

    // On the render thread only: blocks for the state, keeps it for the whole read.
    base::Result<std::optional<sample::AudioSampleRef>> read(std::chrono::nanoseconds ahead) override;

private:
    rt::Mutex<TempoState> state_;
};

}  // namespace quenda::playback
