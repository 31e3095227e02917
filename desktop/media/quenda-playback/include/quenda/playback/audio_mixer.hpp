#pragma once

// The first stage of the playback pull path: answers what its first registered input
// answers, unchanged. Further inputs are kept but never read.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quenda/audio_sink/playback_audio_source.hpp>
#include <quenda/playback/audio_channel.hpp>
#include <quenda/rt/sync.hpp>

namespace quenda::playback {

struct AudioMixerInput {
    std::string id;
    PlaybackAudioChannelRef channel;
};

class AudioMixer : public audio_sink::PlaybackAudioSource {
public:
    AudioMixer() : inputs_(std::make_shared<rt::Mutex<std::vector<AudioMixerInput>>>()) {}

    // Shared by every copy; the session awaits it to register its channels.
    [[nodiscard]] const std::shared_ptr<rt::Mutex<std::vector<AudioMixerInput>>>& inputs() const { return inputs_; }

    // On the render thread only: blocks for the input list.
    base::Result<std::optional<sample::AudioSampleRef>> read(std::chrono::nanoseconds ahead) override;

private:
    std::shared_ptr<rt::Mutex<std::vector<AudioMixerInput>>> inputs_;
};

}  // namespace quenda::playback
