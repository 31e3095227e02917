#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <quenda/avbridge/channel_layout.hpp>
#include <quenda/avbridge/error.hpp>
#include <quenda/avbridge/format.hpp>
#include <quenda/avbridge/frame.hpp>

struct SwrContext;
struct SwsContext;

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

    [[nodiscard]] SampleFormat input_format() const { return in_format_; }
    [[nodiscard]] const ChannelLayout& input_layout() const { return in_layout_; }
    [[nodiscard]] std::uint32_t input_rate() const { return in_rate_; }
    [[nodiscard]] SampleFormat output_format() const { return out_format_; }
    [[nodiscard]] const ChannelLayout& output_layout() const { return out_layout_; }
    [[nodiscard]] std::uint32_t output_rate() const { return out_rate_; }

private:
    Resampler() = default;
    SwrContext* context_ = nullptr;
    SampleFormat in_format_;
    ChannelLayout in_layout_;
    std::uint32_t in_rate_ = 0;
    SampleFormat out_format_;
    ChannelLayout out_layout_;
    std::uint32_t out_rate_ = 0;
    std::optional<ResamplerMatrix> matrix_;
};

namespace scale_flags {
inline constexpr int kFastBilinear = 1;
inline constexpr int kBilinear = 2;
inline constexpr int kBicubic = 4;
inline constexpr int kPoint = 0x10;
inline constexpr int kArea = 0x20;
// Lanczos with libswscale's default of 3 lobes.
inline constexpr int kLanczos = 0x200;
}  // namespace scale_flags

// Converts video frames between pixel formats and sizes (libswscale). It is made for one
// input and one output description and refuses frames that differ from them.
class Scaler {
public:
    ~Scaler();
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;
    Scaler(Scaler&& other) noexcept;
    Scaler& operator=(Scaler&& other) noexcept;

    // `flags` are libswscale's flag bits (see scale_flags). InvalidData when libswscale
    // cannot convert between the two.
    static Result<Scaler> create(PixelFormat in_format, std::uint32_t in_width, std::uint32_t in_height,
                                 PixelFormat out_format, std::uint32_t out_width, std::uint32_t out_height, int flags);

    // InputChanged when the input's format or size is not the scaler's; an empty output
    // frame gets the output settings and buffers (alignment 32); OutputChanged when the
    // output frame does not fit.
    Status run(const VideoFrame& input, VideoFrame& output);

    [[nodiscard]] PixelFormat input_format() const { return in_format_; }
    [[nodiscard]] std::uint32_t input_width() const { return in_width_; }
    [[nodiscard]] std::uint32_t input_height() const { return in_height_; }
    [[nodiscard]] PixelFormat output_format() const { return out_format_; }
    [[nodiscard]] std::uint32_t output_width() const { return out_width_; }
    [[nodiscard]] std::uint32_t output_height() const { return out_height_; }

private:
    Scaler() = default;
    SwsContext* context_ = nullptr;
    PixelFormat in_format_ = PixelFormat::None;
    std::uint32_t in_width_ = 0;
    std::uint32_t in_height_ = 0;
    PixelFormat out_format_ = PixelFormat::None;
    std::uint32_t out_width_ = 0;
    std::uint32_t out_height_ = 0;
};

}  // namespace quenda::avbridge
