/*
 * Steps through a timeline's audio block by block, keeping the next position as a frame count.
 * Each render turns that position into a range of at most kAudioBlockFrames, passes it to
 * render_audio_range with the source manager and pool, and moves past the block once that
 * succeeds. A null sample without an error means nothing is left before the duration.
 */
#include <quenda/base/number_format.hpp>
#include <quenda/log/log.hpp>
#include <quenda/render/audio_renderer.hpp>

#include <cmath>
#include <limits>

namespace quenda::render {

namespace {

constexpr std::string_view kTarget = "quenda_render::audio";

// Truncates toward zero, saturating at both ends of the unsigned range (NaN gives 0).
std::uint64_t to_position(double frames) {
    // The negated test also catches NaN, which `frames <= 0` would let through to the cast.
    if (!(frames > 0)) return 0;
    if (frames >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(frames);
}

// A view that holds a reference, so the frame it was made from must outlive it.
class RenderedAudioData : public sample::AudioSampleData {
public:
    explicit RenderedAudioData(const AudioFrame& frame) : frame_(frame) {}
    [[nodiscard]] std::span<const float> samples() const override { return frame_.samples(); }
    [[nodiscard]] const shared_pool::SharedBuffer* shared_buffer() const override {
        return frame_.buffer().shared_buffer();
    }

private:
    const AudioFrame& frame_;
};

}  // namespace

std::unique_ptr<sample::AudioSampleData> RenderedAudioSample::data() const {
    return std::make_unique<RenderedAudioData>(frame_);
}

// The manager is set to mono whatever config.layout says; create() turns away other layouts before
// reaching this.
AudioRenderer::AudioRenderer(AudioRendererConfig config)
    : manager_({.sample_rate = config.sample_rate,
                .layout = sample::ChannelLayout::mono(),
                .default_noise_model = config.default_noise_model,
                .deepfilternet_path = config.deep_filtering_model_path,
                .lullnet_path = config.recurrent_model_path,
                .clock = config.clock}),
      pool_(std::move(config.pool)),
      sample_rate_(config.sample_rate) {}

base::Result<std::unique_ptr<AudioRenderer>> AudioRenderer::create(AudioRendererConfig config) {
    if (config.layout != sample::ChannelLayout::mono()) {
        return base::fail("AudioRenderer only supports mono audio at the moment");
    }
    return std::unique_ptr<AudioRenderer>(new AudioRenderer(std::move(config)));
}

void AudioRenderer::seek(double time) {
    // NaN passes this test without a warning, and to_position then maps it to 0.
    if (time < 0) {
        QLOG_WARN(kTarget, "Time must be >= 0 for audio decoding, but received {}", base::format_plain_shortest(time));
        time = 0;
    }
    position_ = to_position(static_cast<double>(sample_rate_) * time);
}

base::Result<std::shared_ptr<const RenderedAudioSample>> AudioRenderer::render(const Timeline& timeline,
                                                                               double duration,
                                                                               std::optional<double> requested) {
    const double rate = sample_rate_;
    double current = static_cast<double>(position_) / rate;
    // A requested time earlier than the current one is ignored; going back takes a seek().
    if (requested && *requested > current) {
        QLOG_WARN(kTarget, "Requested audio samples after time {}, but current time is {}. Jumping",
                  base::format_plain_shortest(*requested), base::format_plain_shortest(current));
        position_ = to_position(*requested * rate);
        current = *requested;
    }
    if (current >= duration) return nullptr;
    // The last block is cut at the duration: at rate 48000, duration 1.0 and position 47900 leave
    // at most 100 frames.
    const auto end = std::min(to_position(std::round(duration * rate)), position_ + kAudioBlockFrames);
    // Rounding can leave nothing even though current < duration: 1.000005 s at 48000 is 48000.24
    // frames, which rounds to 48000, so position 48000 is already the end.
    if (end <= position_) return nullptr;
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Sample times use a signed 64-bit value and a signed 32-bit timescale, so anything larger is
    // reported before the narrowing casts below.
    if (sample_rate_ > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) || position_ > kMaxSigned ||
        end > kMaxSigned) {
        return base::fail("Audio position does not fit the sample time");
    }
    const auto timescale = static_cast<std::int32_t>(sample_rate_);
    const time::Time start{static_cast<std::int64_t>(position_), timescale};
    auto frame = render_audio_range({.sources = &manager_, .pool = pool_.get(), .sample_rate = sample_rate_},
                                    start, time::Time{static_cast<std::int64_t>(end), timescale}, timeline);
    if (!frame) return base::fail("Failed to render audio frame", std::move(frame.error()));
    // Advanced after success, so a failed render leaves the same block to be tried again.
    position_ = end;
    return std::make_shared<const RenderedAudioSample>(std::move(*frame), start, sample_rate_);
}

}  // namespace quenda::render
