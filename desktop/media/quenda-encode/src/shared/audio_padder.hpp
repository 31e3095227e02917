#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/time/time.hpp>

namespace quenda::encode::shared {

// The per-channel values of a sample's first or last frame; a sample without frames has
// none.
base::Result<std::vector<float>> first_frame_values(const sample::NativeAudioSample& s);
base::Result<std::vector<float>> last_frame_values(const sample::NativeAudioSample& s);

// Keeps the amount of audio in step with the samples' timestamps: it sums where each
// sample starts against where the previous one ended, and once the difference passes 200
// frames it inserts a ramp (a gap) or crops the front of a sample with a crossfade (an
// overlap).
class AudioPadder {
public:
    // The samples to encode in place of `s`: one or two.
    std::vector<sample::AudioSampleRef> process(sample::AudioSampleRef s);

    [[nodiscard]] time::Int128 drift() const { return drift_; }

    static constexpr time::Int128 kThreshold = 200;

private:
    void remember(std::vector<float> last, const sample::NativeAudioSample& s);

    std::optional<std::vector<float>> last_values_;
    time::Time previous_time_;
    std::uint64_t previous_frames_ = 0;
    time::Int128 drift_ = 0;
};

}  // namespace quenda::encode::shared
