#include <quenda/playback/audio_mixer.hpp>

namespace quenda::playback {

base::Result<std::optional<sample::AudioSampleRef>> AudioMixer::read() {
    auto guard = inputs_->blocking_lock();
    if (guard->empty()) return std::nullopt;
    return guard->front().channel->next_sample();
}

}  // namespace quenda::playback
