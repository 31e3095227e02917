#pragma once

// The per-source audio state shared by a session's control loop, which writes its clock into
// it, and the audio output's render thread, which pulls the samples due now out of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <quenda/base/error.hpp>
#include <quenda/playback/channel.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/sample/audio.hpp>

namespace quenda::playback {

// Capacity of an audio source's sample channel.
inline constexpr std::size_t kAudioChannelCapacity = 15;

struct AudioChannelState {
    channel::Receiver<AudioSampleMessage> receiver;
    rt::Instant clock_instant;
    double clock_time = 0.0;
    double playback_speed = 1.0;
    bool playing = false;
    std::size_t capacity = kAudioChannelCapacity;
    double sync_delta = 0.0;
    std::uint32_t request_id = 0;
    bool ended = false;

    [[nodiscard]] bool needs_samples() const { return receiver.buffered() < capacity / 2 && !ended; }
    [[nodiscard]] bool is_ended() const { return ended; }
    base::Status seek(std::uint32_t id);
    void update_clock(rt::Instant instant, double time, double speed, bool is_playing);
};

class PlaybackAudioChannel {
public:
    // `clock` measures the time elapsed since each clock snapshot.
    static std::shared_ptr<PlaybackAudioChannel> create(channel::Receiver<AudioSampleMessage> receiver,
                                                        std::size_t capacity, rt::Clock clock);

    // The session's side: await the lock, then use the state.
    [[nodiscard]] rt::Mutex<AudioChannelState>& state() { return state_; }

    // The last measured distance of the audio from the clock; 0 when the render thread holds
    // the lock, so the session never waits for it.
    [[nodiscard]] double sync_delta();

    // The render thread's side: the sample due when the output reaches it, `ahead` from now
    // (what the output still holds in front of it); none when nothing is due.
    base::Result<std::optional<sample::AudioSampleRef>> next_sample(std::chrono::nanoseconds ahead = {});

    PlaybackAudioChannel(AudioChannelState state, rt::Clock clock) : state_(std::move(state)), clock_(std::move(clock)) {}

private:
    rt::Mutex<AudioChannelState> state_;
    rt::Clock clock_;
};

using PlaybackAudioChannelRef = std::shared_ptr<PlaybackAudioChannel>;

}  // namespace quenda::playback
