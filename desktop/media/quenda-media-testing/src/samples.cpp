/*
 * Builds video frames and audio in memory for tests. The three picture functions each pass a
 * colour function to `build`, which calls it once per pixel, row by row, and lays the result out
 * as NV12 or as four bytes per pixel in a `MemoryVideoSample`. That sample owns the bytes, while
 * `data()` hands out a `MemoryData` that only points into them. Tones come from `sine_values` as
 * plain interleaved floats, which `audio_sample` can wrap.
 */
#include <quenda/media_testing/samples.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace quenda::media_testing {
namespace {

using sample::VideoSampleFormat;

class MemoryData : public sample::VideoSampleData {
public:
    MemoryData(const MemoryVideoSample& s, VideoSampleFormat format, std::uint32_t height, std::uint32_t stride)
        : s_(s), format_(format), height_(height), stride_(stride) {}
    sample::VideoSamplePlanes planes() const override {
        const std::span<const std::uint8_t> all(s_.bytes());
        if (format_ == VideoSampleFormat::NV12) {
            // The luma plane is stride times height bytes and the rest is chroma: a 4x2 frame with
            // stride 4 splits into 8 and 4. The `min` keeps `first` and `subspan` within a buffer
            // that is shorter than that.
            const std::size_t y = std::min<std::size_t>(std::size_t{stride_} * height_, all.size());
            return {format_, {{all.first(y), stride_}, {all.subspan(y), stride_}}};
        }
        return {format_, {{all, stride_}}};
    }
    std::optional<sample::SharedSampleData> shared_data() const override { return std::nullopt; }

private:
    // A reference, not a share in ownership: the sample must outlive this object and the planes it
    // returns.
    const MemoryVideoSample& s_;
    VideoSampleFormat format_;
    std::uint32_t height_;
    std::uint32_t stride_;
};

// BT.601 limited range.
void to_yuv(int r, int g, int b, std::uint8_t& y, std::uint8_t& u, std::uint8_t& v) {
    // Integer arithmetic with 8 fractional bits, where the 128 inside the brackets is the rounding
    // half. Pure red (255, 0, 0) gives Y 82, U 91, V 240, and white gives Y 235.
    y = static_cast<std::uint8_t>(std::clamp((66 * r + 129 * g + 25 * b + 128) / 256 + 16, 0, 255));
    u = static_cast<std::uint8_t>(std::clamp((-38 * r - 74 * g + 112 * b + 128) / 256 + 128, 0, 255));
    v = static_cast<std::uint8_t>(std::clamp((112 * r - 94 * g - 18 * b + 128) / 256 + 128, 0, 255));
}

// A frame from a colour function of (x, y).
template <class Colour>
sample::VideoSampleRef build(VideoSampleFormat format, std::uint32_t width, std::uint32_t height, time::Time time,
                             Colour colour) {
    if (format == VideoSampleFormat::NV12) {
        // Odd sizes are rounded up so that each chroma pair has room: 5x3 gets a stride of 6 and 2
        // chroma rows, 6 * 5 = 30 bytes. The fill value 128 is neutral chroma and stays in the
        // padding column of odd widths.
        const std::uint32_t stride = (width + 1) / 2 * 2;
        const std::uint32_t chroma_rows = (height + 1) / 2;
        std::vector<std::uint8_t> bytes(std::size_t{stride} * (height + chroma_rows), 128);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                const auto [r, g, b] = colour(x, y);
                std::uint8_t Y, U, V;
                to_yuv(r, g, b, Y, U, V);
                bytes[std::size_t{y} * stride + x] = Y;
                // Each 2x2 block takes its chroma from its top left pixel, without averaging. As
                // `x` is even and the stride is rounded up to even, `c + 1` stays in the same row.
                if (x % 2 == 0 && y % 2 == 0) {
                    const std::size_t c = std::size_t{stride} * height + std::size_t{y / 2} * stride + x;
                    bytes[c] = U;
                    bytes[c + 1] = V;
                }
            }
        return std::make_shared<MemoryVideoSample>(format, width, height, stride, time, std::move(bytes));
    }
    const std::uint32_t stride = width * 4;
    std::vector<std::uint8_t> bytes(std::size_t{stride} * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto [r, g, b] = colour(x, y);
            std::uint8_t* p = &bytes[std::size_t{y} * stride + std::size_t{x} * 4];
            // Any format other than NV12 and BGRA is written in RGBA order.
            if (format == VideoSampleFormat::BGRA) {
                p[0] = static_cast<std::uint8_t>(b);
                p[1] = static_cast<std::uint8_t>(g);
                p[2] = static_cast<std::uint8_t>(r);
            } else {
                p[0] = static_cast<std::uint8_t>(r);
                p[1] = static_cast<std::uint8_t>(g);
                p[2] = static_cast<std::uint8_t>(b);
            }
            // Fully opaque alpha, whichever colour order was used.
            p[3] = 255;
        }
    return std::make_shared<MemoryVideoSample>(format, width, height, stride, time, std::move(bytes));
}

struct Rgb {
    int r, g, b;
};

}  // namespace

// Each call makes a new view tied to this sample, so the caller has to keep the sample alive while
// using it.
std::unique_ptr<sample::VideoSampleData> MemoryVideoSample::data() const {
    return std::make_unique<MemoryData>(*this, format_, height_, bytes_per_row_);
}

sample::VideoSampleRef moving_video_sample(VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                                           time::Time time, int index) {
    return build(format, width, height, time, [&](std::uint32_t x, std::uint32_t y) {
        // Each step of `index` moves the pattern by two pixels. At width 320 and x = 0, red goes
        // from 0 to 2 * 255 / 320 = 1; past 255 the mask wraps it, so x = 319 at index 2 gives 257
        // and ends as 1. Green depends on `y` alone and stays still.
        const int shift = index * 2;
        return Rgb{static_cast<int>((x + static_cast<std::uint32_t>(shift)) * 255 / std::max(width, 1u)) & 255,
                   static_cast<int>(y * 255 / std::max(height, 1u)), (static_cast<int>(x + y) + shift) & 255};
    });
}

sample::VideoSampleRef noise_video_sample(VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                                          time::Time time, std::uint32_t seed) {
    std::mt19937 rng(seed);
    return build(format, width, height, time, [&](std::uint32_t, std::uint32_t) {
        // One draw per pixel supplies all three channels from its low 24 bits. The visiting order
        // in `build` is fixed, so the same seed and size give the same picture.
        const auto v = rng();
        return Rgb{static_cast<int>(v & 255), static_cast<int>((v >> 8) & 255), static_cast<int>((v >> 16) & 255)};
    });
}

sample::VideoSampleRef solid_video_sample(VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                                          time::Time time, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return build(format, width, height, time, [&](std::uint32_t, std::uint32_t) { return Rgb{red, green, blue}; });
}

sample::AudioSampleRef audio_sample(std::vector<float> values, std::uint32_t channels, std::uint32_t rate,
                                    time::Time time) {
    return std::make_shared<sample::MemoryAudioSample>(std::move(values), sample::ChannelLayout::from_count(channels),
                                                       rate, time);
}

std::vector<float> sine_values(std::uint64_t first_frame, std::uint64_t frames, std::uint32_t channels,
                               std::uint32_t rate, double frequency, float amplitude) {
    std::vector<float> out;
    out.reserve(frames * channels);
    for (std::uint64_t i = 0; i < frames; ++i) {
        // Time is counted from the start of the tone, not of this block, so blocks asked for in
        // sequence join without a jump in phase: frames 0 to 479 and then 480 to 959 equal one
        // block of 960. At 48000 Hz, frame 480 is at 0.01 s.
        const double t = static_cast<double>(first_frame + i) / rate;
        const float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * t));
        for (std::uint32_t c = 0; c < channels; ++c) out.push_back(v);
    }
    return out;
}

}  // namespace quenda::media_testing
