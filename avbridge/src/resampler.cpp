/*
 * Converts audio between sample formats, channel layouts and rates with libswresample. The create
 * functions set up the context and remember both sides' settings; run and flush use these to
 * prepare the output frame, and both end in convert. Samples that do not fit the output stay
 * inside the context and are reported as a delay, so flush is needed after the last input to get
 * them out.
 */
#include <quenda/avbridge/resampler.hpp>

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace quenda::avbridge {

Resampler::~Resampler() {
    if (context_) swr_free(&context_);
}

// Taking the pointer out of other leaves null there, so the context is freed once.
Resampler::Resampler(Resampler&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      in_format_(other.in_format_),
      in_layout_(std::move(other.in_layout_)),
      in_rate_(other.in_rate_),
      out_format_(other.out_format_),
      out_layout_(std::move(other.out_layout_)),
      out_rate_(other.out_rate_),
      matrix_(std::move(other.matrix_)) {}

Resampler& Resampler::operator=(Resampler&& other) noexcept {
    if (this != &other) {
        if (context_) swr_free(&context_);
        context_ = std::exchange(other.context_, nullptr);
        in_format_ = other.in_format_;
        in_layout_ = std::move(other.in_layout_);
        in_rate_ = other.in_rate_;
        out_format_ = other.out_format_;
        out_layout_ = std::move(other.out_layout_);
        out_rate_ = other.out_rate_;
        matrix_ = std::move(other.matrix_);
    }
    return *this;
}

Result<Resampler> Resampler::create(SampleFormat in_format, const ChannelLayout& in_layout, std::uint32_t in_rate,
                                    SampleFormat out_format, const ChannelLayout& out_layout, std::uint32_t out_rate) {
    return create_with_matrix(in_format, in_layout, in_rate, out_format, out_layout, out_rate, std::nullopt);
}

Result<Resampler> Resampler::create_with_matrix(SampleFormat in_format, const ChannelLayout& in_layout,
                                                std::uint32_t in_rate, SampleFormat out_format,
                                                const ChannelLayout& out_layout, std::uint32_t out_rate,
                                                std::optional<ResamplerMatrix> matrix) {
    SwrContext* ctx = nullptr;
    // FFmpeg takes the output side first, then the input side. Its layout parameters are not
    // const, hence the casts.
    const int rc = swr_alloc_set_opts2(&ctx, const_cast<AVChannelLayout*>(&out_layout.raw()), static_cast<AVSampleFormat>(out_format.to_ffmpeg()),
                                       static_cast<int>(out_rate), const_cast<AVChannelLayout*>(&in_layout.raw()),
                                       static_cast<AVSampleFormat>(in_format.to_ffmpeg()), static_cast<int>(in_rate),
                                       0, nullptr);
    if (rc < 0 || !ctx) {
        if (ctx) swr_free(&ctx);
        return fail(ErrorKind::InvalidData);
    }
    // Takes the context before the init, so that the failure return below frees it through the
    // destructor.
    Resampler r;
    r.context_ = ctx;
    // A custom matrix must be set before swr_init. The stride is the distance, in coefficients,
    // from one output channel's row to the next.
    if (matrix) (void)swr_set_matrix(ctx, matrix->coefficients.data(), matrix->stride);
    const int init = swr_init(ctx);
    if (init < 0) return fail(Error::from_code(init));
    r.in_format_ = in_format;
    r.in_layout_ = in_layout;
    r.in_rate_ = in_rate;
    r.out_format_ = out_format;
    r.out_layout_ = out_layout;
    r.out_rate_ = out_rate;
    r.matrix_ = std::move(matrix);
    return r;
}

// An empty output gets room for as many samples as the input has. Going from 44100 to 48000, 1024
// samples become about 1114, so some 90 stay in the context and show up in the delay. An output
// that already has memory keeps its own format and layout, which must match the resampler's.
Result<std::optional<ResamplerDelay>> Resampler::run(const AudioFrame& input, AudioFrame& output) {
    output.set_rate(out_rate_);
    if (output.is_empty()) {
        output.set_format(out_format_);
        output.set_samples(input.samples());
        output.set_channel_layout(out_layout_);
        // A failed allocation shows as the conversion's own error below.
        (void)output.allocate(0);
    }
    return convert(input.raw(), output);
}

// Works like run but without input, which makes FFmpeg hand out what it has buffered.
Result<std::optional<ResamplerDelay>> Resampler::flush(AudioFrame& output) {
    output.set_rate(out_rate_);
    if (output.is_empty()) {
        output.set_format(out_format_);
        // Room for the most a flush gives out (at least one sample, so that it allocates).
        output.set_samples(std::max(swr_get_out_samples(context_, 0), 1));
        output.set_channel_layout(out_layout_);
        (void)output.allocate(0);
    }
    return convert(nullptr, output);
}

Result<std::optional<ResamplerDelay>> Resampler::convert(const AVFrame* input, AudioFrame& output) {
    const int rc = swr_convert_frame(context_, output.raw(), input);
    if (rc != 0) return fail(Error::from_code(rc));
    // Measured in microseconds; an empty result means that nothing is left in the context.
    if (swr_get_delay(context_, 1'000'000) == 0) return std::optional<ResamplerDelay>{};
    // The same delay in four units: seconds, milliseconds, input samples and output samples. From
    // 44100 to 48000, a tenth of a second reads as 0, 100, 4410 and 4800.
    return std::optional<ResamplerDelay>(ResamplerDelay{
        swr_get_delay(context_, 1),
        swr_get_delay(context_, 1000),
        swr_get_delay(context_, in_rate_),
        swr_get_delay(context_, out_rate_),
    });
}

}  // namespace quenda::avbridge
