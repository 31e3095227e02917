#pragma once

#include <cstdint>

#include <quenda/avbridge/color.hpp>
#include <quenda/avbridge/error.hpp>
#include <quenda/avbridge/format.hpp>
#include <quenda/avbridge/frame.hpp>

struct SwsContext;

namespace quenda::avbridge {

// libswscale's flag bits, with libswscale's own values: one scaling algorithm, optionally
// combined with further bits.
enum class ScaleFlags : int {
    None = 0,
    FastBilinear = 1,
    Bilinear = 2,
    Bicubic = 4,
    Point = 0x10,
    Area = 0x20,
    // Lanczos with libswscale's default of 3 lobes.
    Lanczos = 0x200,
};

constexpr ScaleFlags operator|(ScaleFlags a, ScaleFlags b) {
    return static_cast<ScaleFlags>(static_cast<int>(a) | static_cast<int>(b));
}

// Converts video frames between pixel formats and sizes (libswscale). It is made for one
// input and one output description and refuses frames that differ from them.
class Scaler {
public:
    ~Scaler();
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;
    Scaler(Scaler&& other) noexcept;
    Scaler& operator=(Scaler&& other) noexcept;

    // InvalidData when libswscale cannot convert between the two. With `threads` other than 1
    // each frame is converted in that many bands of rows at once (0: one per processor this
    // process may use), with the same result as one thread.
    static Result<Scaler> create(PixelFormat in_format, std::uint32_t in_width, std::uint32_t in_height,
                                 PixelFormat out_format, std::uint32_t out_width, std::uint32_t out_height,
                                 ScaleFlags flags, int threads = 1);

    // The matrix and range its YUV input is read with when the output is RGB (libswscale's
    // default is BT.601, limited range); the RGB output keeps full range.
    Status set_yuv_input(YuvMatrix matrix, bool full_range);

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
    bool threaded_ = false;
    PixelFormat in_format_ = PixelFormat::None;
    std::uint32_t in_width_ = 0;
    std::uint32_t in_height_ = 0;
    PixelFormat out_format_ = PixelFormat::None;
    std::uint32_t out_width_ = 0;
    std::uint32_t out_height_ = 0;
    // What set_yuv_input last set (libswscale's default before).
    YuvMatrix yuv_matrix_ = YuvMatrix::Bt601;
    bool yuv_full_range_ = false;
};

}  // namespace quenda::avbridge
