#pragma once

// The countdown's playback source: every sound added plays from the next block on, summed
// sample by sample with the others still playing and clipped to [-1, 1]; silence when none
// plays. Mono at 44,100 Hz; the sink converts it to the device.

#include <quenda/audio_sink/playback_audio_source.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quenda::process::main::runtime::actors::sound_effect {

inline constexpr std::uint32_t kMixerRate = 44100;

class SoundMixer : public audio_sink::PlaybackAudioSource {
public:
    // Starts the sound without waiting for it; any thread.
    void add(std::vector<float> samples);

    // One block of the mix, on the render thread.
    base::Result<std::optional<sample::AudioSampleRef>> read(std::chrono::nanoseconds ahead) override;

private:
    struct Playing {
        std::vector<float> samples;
        std::size_t position = 0;
    };
    std::mutex mutex_;
    std::vector<Playing> playing_;
};

}  // namespace quenda::process::main::runtime::actors::sound_effect
