/*
 * Scales the samples an inner node delivers by one factor, which set_gain derives from a level and
 * read applies in place.
 */
#include <quenda/audio_filter_volume/volume_audio_filter.hpp>

#include <cmath>
#include <utility>

namespace quenda::audio_filter_volume {

VolumeAudioFilter::VolumeAudioFilter(audio_filter::AudioGraphNodePtr inner) : inner_(std::move(inner)) {}

void VolumeAudioFilter::set_gain(float level) { gain_ = std::pow(10.0F, level / 10.0F); }

base::Status VolumeAudioFilter::seek(std::uint64_t position) { return inner_->seek(position); }

audio_filter::ReadResult VolumeAudioFilter::read(std::size_t channels, std::span<float> buffer) {
    auto result = inner_->read(channels, buffer);
    if (!result) return result;
    const auto* data = std::get_if<audio_filter::AudioData>(&*result);
    if (data == nullptr) return result;
    // Near-unity factors are left alone: the common unchanged volume costs nothing.
    const bool unity = gain_ > 0.999F && gain_ < 1.001F;
    // A NaN factor fails both comparisons, so it does not count as unity and is multiplied in.
    if (!unity) {
        const float g = gain_;
        // Only the samples just read are scaled: 256 stereo frames cover the first 512, and the
        // rest of the buffer keeps its contents.
        for (auto& s : buffer.first(data->frames * channels)) s *= g;
    }
    return result;
}

}  // namespace quenda::audio_filter_volume
