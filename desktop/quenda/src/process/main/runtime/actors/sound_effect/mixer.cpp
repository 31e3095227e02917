/*
 * Sums the sounds in play into fixed-size mono blocks, with one mutex guarding the list between
 * add and read.
 */
#include "process/main/runtime/actors/sound_effect/mixer.hpp"

#include <quenda/audio_sink/output_resampler.hpp>

#include <algorithm>
#include <memory>

namespace quenda::process::main::runtime::actors::sound_effect {

void SoundMixer::add(std::vector<float> samples) {
    const std::lock_guard lock(mutex_);
    playing_.push_back(Playing{std::move(samples), 0});
}

base::Result<std::optional<sample::AudioSampleRef>> SoundMixer::read(std::chrono::nanoseconds) {
    std::vector<float> block(audio_sink::kBlockFrames, 0.0F);
    {
        const std::lock_guard lock(mutex_);
        for (Playing& sound : playing_) {
            // Takes what the sound has left, at most one block: with blocks of 480, a sound of
            // 1,000 samples gives 480, 480 and 40.
            const std::size_t count = std::min(block.size(), sound.samples.size() - sound.position);
            for (std::size_t i = 0; i < count; ++i) block[i] += sound.samples[sound.position + i];
            sound.position += count;
        }
        std::erase_if(playing_, [](const Playing& sound) { return sound.position == sound.samples.size(); });
    }
    // Clipped after summing, outside the lock: 0.7 and 0.6 add up to 1.3 and become 1.
    for (float& value : block) value = std::clamp(value, -1.0F, 1.0F);
    sample::AudioSampleRef mixed =
        std::make_shared<sample::MemoryAudioSample>(std::move(block), sample::ChannelLayout::mono(), kMixerRate,
                                                    time::Time{});
    return std::optional{std::move(mixed)};
}

}  // namespace quenda::process::main::runtime::actors::sound_effect
