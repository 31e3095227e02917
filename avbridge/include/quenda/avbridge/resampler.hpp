#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <quenda/avbridge/channel_layout.hpp>
#include <quenda/avbridge/error.hpp>
#include <quenda/avbridge/format.hpp>
#include <quenda/avbridge/frame.hpp>

struct AVFrame;
struct SwrContext;

namespace quenda::avbridge {

// A mixing matrix as swr_set_matrix takes it: the coefficient of input channel j in
// output channel i at i × stride + j.
struct ResamplerMatrix {
    std::vector<double> coefficients;
    int stride = 0;
};

// The audio a resampler still holds, in four units.
struct ResamplerDelay {
    std::int64_t seconds = 0;
    std::int64_t milliseconds = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    friend bool operator==(const ResamplerDelay&, const ResamplerDelay&) = default;
};

// Converts audio between sample formats, channel layouts and rates (libswresample).
class Resampler {
public:
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    Resampler(Resampler&& other) noexcept;
    Resampler& operator=(Resampler&& other) noexcept;

    static Result<Resampler> create(SampleFormat in_format, const ChannelLayout& in_layout, std::uint32_t in_rate,
                                    SampleFormat out_format, const ChannelLayout& out_layout, std::uint32_t out_rate);
    static Result<Resampler> create_with_matrix(SampleFormat in_format, const ChannelLayout& in_layout,
                                                std::uint32_t in_rate, SampleFormat out_format,
                                                const ChannelLayout& out_layout, std::uint32_t out_rate,
                                                std::optional<ResamplerMatrix> matrix);

    // Converts the input into the output frame; an empty output frame gets the output
    // settings and buffers for as many samples as the input has. Reports the audio still
    // buffered, or nothing when none is.
    Result<std::optional<ResamplerDelay>> run(const AudioFrame& input, AudioFrame& output);
    // At the end of the input: converts what the resampler still holds (the input's last
    // samples, which a rate change keeps back) into the output frame; an empty output frame
    // gets room for all of it. Reports what is still buffered, as run does.
    Result<std::optional<ResamplerDelay>> flush(AudioFrame& output);

    [[nodiscard]] SampleFormat input_format() const { return in_format_; }
    [[nodiscard]] const ChannelLayout& input_layout() const { return in_layout_; }
    [[nodiscard]] std::uint32_t input_rate() const { return in_rate_; }
    [[nodiscard]] SampleFormat output_format() const { return out_format_; }
    [[nodiscard]] const ChannelLayout& output_layout() const { return out_layout_; }
    [[nodiscard]] std::uint32_t output_rate() const { return out_rate_; }

private:
    Resampler() = default;
    // Converts `input` (null: the end of the input) and reports the delay left.
    Result<std::optional<ResamplerDelay>> convert(const AVFrame* input, AudioFrame& output);
    SwrContext* context_ = nullptr;
    SampleFormat in_format_;
    ChannelLayout in_layout_;
    std::uint32_t in_rate_ = 0;
    SampleFormat out_format_;
    ChannelLayout out_layout_;
    std::uint32_t out_rate_ = 0;
    std::optional<ResamplerMatrix> matrix_;
};

}  // namespace quenda::avbridge
