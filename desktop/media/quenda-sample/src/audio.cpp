/*
 * Gives an audio sample a new time or cuts off its beginning without copying any values. Both are
 * done by wrappers that share ownership of the original sample and forward to it whatever they
 * don't change. The cut is worked out once, in whole frames, and the wrapper's data view turns it
 * into a number of interleaved values to skip.
 */
#include <quenda/sample/audio.hpp>

#include <algorithm>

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
    // The view comes straight from the inner sample, which this wrapper keeps alive; hold the
    // wrapper for as long as the view is used.
    std::unique_ptr<AudioSampleData> data() const override { return inner_->data(); }

private:
    AudioSampleRef inner_;
    time::Time time_;
};

// A view that leaves out the first frames of another sample's values.
class TailAudioSampleData : public AudioSampleData {
public:
    TailAudioSampleData(std::unique_ptr<AudioSampleData> inner, std::size_t skipped_values)
        : inner_(std::move(inner)), skipped_values_(skipped_values) {}
    std::span<const float> samples() const override {
        const auto all = inner_->samples();
        // Limited to the size because subspan past the end is undefined; a view shorter than
        // expected yields an empty span.
        return all.subspan(std::min(skipped_values_, all.size()));
    }

private:
    std::unique_ptr<AudioSampleData> inner_;
    std::size_t skipped_values_;
};

class TailAudioSample : public NativeAudioSample {
public:
    TailAudioSample(AudioSampleRef inner, std::uint64_t skipped, time::Time time)
        : inner_(std::move(inner)), skipped_(skipped), time_(time) {}
    void prepare() const override { inner_->prepare(); }
    std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
    ChannelLayout channel_layout() const override { return inner_->channel_layout(); }
    time::Time time() const override { return time_; }
    std::uint64_t frame_count() const override {
        const std::uint64_t frames = inner_->frame_count();
        // The counts are unsigned, so a plain subtraction would wrap round if fewer frames were
        // left than skipped.
        return frames > skipped_ ? frames - skipped_ : 0;
    }
    std::unique_ptr<AudioSampleData> data() const override {
        // Skipping whole frames keeps the channels in step: 45 stereo frames are 90 values.
        return std::make_unique<TailAudioSampleData>(inner_->data(), skipped_ * inner_->channel_layout().channels());
    }

private:
    AudioSampleRef inner_;
    std::uint64_t skipped_;
    time::Time time_;
};

}  // namespace

std::optional<AudioSampleRef> audio_sample_from(AudioSampleRef sample, std::int64_t start) {
    const time::Time t = sample->time();
    if (t.value >= start) return sample;
    // The products below can exceed 64 bits, hence the 128-bit arithmetic.
    const time::Int128 rate = sample->sample_rate();
    const time::Int128 timescale = t.timescale;
    const std::uint64_t frames = sample->frame_count();
    if (rate <= 0 || timescale <= 0) return std::nullopt;
    // Frame i begins at t + i * timescale / rate: the first kept one is the first not before
    // `start`, and its time is taken down to a whole tick, which keeps it at or after `start`.
    const time::Int128 before = static_cast<time::Int128>(start) - t.value;
    // Rounds up to the first frame not before `start`. With time 0, timescale 1000, rate 44100 and
    // start 1, this is (44100 + 999) / 1000 = 45. Frame 45 begins at tick 1.02, which is stored as
    // 1.
    const time::Int128 skipped = (before * rate + timescale - 1) / timescale;
    // Also catches a sample without frames, so a returned tail has at least one.
    if (skipped >= static_cast<time::Int128>(frames)) return std::nullopt;
    const auto value = static_cast<std::int64_t>(t.value + skipped * timescale / rate);
    return std::make_shared<TailAudioSample>(std::move(sample), static_cast<std::uint64_t>(skipped),
                                             time::Time{value, t.timescale});
}

AudioSampleRef retime_audio_sample(AudioSampleRef sample, time::Time time) {
    return std::make_shared<RetimedAudioSample>(std::move(sample), time);
}

}  // namespace quenda::sample
