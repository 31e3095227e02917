/*
 * Reads from the front input while holding the inputs lock; without inputs it answers "no sample",
 * not an error.
 */
#include <quenda/playback/audio_mixer.hpp>

namespace quenda::playback {

base::Result<std::optional<sample::AudioSampleRef>> AudioMixer::read(std::chrono::nanoseconds ahead) {
    auto guard = inputs_->blocking_lock();
    if (guard->empty()) return std::nullopt;
    return guard->front().channel->next_sample(ahead);
}

}  // namespace quenda::playback
