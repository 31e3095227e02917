#include "microphone_sample.hpp"

#include <cstdlib>
#include <span>

#include <quenda/log/log.hpp>

namespace quenda::capture::pulse {

sample::ChannelLayout MicrophoneSample::channel_layout() const {
    if (channels_ == 1) return sample::ChannelLayout::mono();
    if (channels_ == 2) return sample::ChannelLayout::stereo();
    // Sessions only ever record one or two channels.
    QLOG_ERROR("quenda::capture::pulse", "Unsupported channel layout {}", channels_);
    std::abort();
}

std::unique_ptr<sample::AudioSampleData> MicrophoneSample::data() const {
    const auto bytes = buffer_->bytes();
    // A pool buffer's bytes follow a 4-byte header at the start of a page: aligned for floats.
    const std::span<const float> values(reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float));
    return std::make_unique<sample::SliceAudioSampleData>(values);
}

}  // namespace quenda::capture::pulse
