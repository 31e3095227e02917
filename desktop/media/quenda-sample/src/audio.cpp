#include <quenda/sample/audio.hpp>

namespace quenda::sample {

std::string debug_text(const ChannelLayout& layout) {
    switch (layout.kind) {
        case ChannelLayout::Kind::Mono: return "Mono";
        case ChannelLayout::Kind::Stereo: return "Stereo";
        case ChannelLayout::Kind::Other: break;
    }
    return "Custom(" + std::to_string(layout.count) + ")";
}

namespace {

class RetimedAudioSample : public NativeAudioSample {
public:
    RetimedAudioSample(AudioSampleRef inner, time::Time time) : inner_(std::move(inner)), time_(time) {}
    void prepare() const override { inner_->prepare(); }
    std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
    ChannelLayout channel_layout() const override { return inner_->channel_layout(); }
    time::Time time() const override { return time_; }
    std::uint64_t frame_count() const override { return inner_->frame_count(); }
    std::unique_ptr<AudioSampleData> data() const override { return inner_->data(); }

private:
    AudioSampleRef inner_;
    time::Time time_;
};

}  // namespace

AudioSampleRef retime_audio_sample(AudioSampleRef sample, time::Time time) {
    return std::make_shared<RetimedAudioSample>(std::move(sample), time);
}

}  // namespace quenda::sample
