#pragma once

#include <quenda/render/canvas.hpp>
#include <quenda/render/frame.hpp>
#include <quenda/render/surface.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quenda::render::test {

// A BGRA (or other format) sample over pixels made by fn(x, y) as premultiplied ARGB.
inline sample::VideoSampleRef make_sample(std::uint32_t w, std::uint32_t h,
                                          const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& fn,
                                          sample::VideoSampleFormat format = sample::VideoSampleFormat::BGRA) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t p = fn(x, y);
            std::uint8_t* o = pixels->data() + (std::size_t{y} * w + x) * 4;
            o[0] = p & 0xFF;  // B
            o[1] = (p >> 8) & 0xFF;
            o[2] = (p >> 16) & 0xFF;
            o[3] = p >> 24;
        }
    return std::make_shared<const ImageVideoFrame>(std::move(pixels), w, h, w * 4, format);
}

// A canvas on its own raster surface.
struct TestCanvas {
    RowWorkers workers{2};
    RasterSurface surface;
    Canvas canvas;

    TestCanvas(int w, int h) : surface(std::move(*create_raster_surface(w, h))), canvas(surface.get(), workers) {}

    std::uint32_t at(int x, int y) {
        cairo_surface_flush(surface.get());
        const unsigned char* data = cairo_image_surface_get_data(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    }
};

inline int channel(std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xFF); }

// Every channel within `tolerance`.
inline ::testing::AssertionResult near_argb(std::uint32_t actual, std::uint32_t expected, int tolerance) {
    for (int shift : {0, 8, 16, 24})
        if (std::abs(channel(actual, shift) - channel(expected, shift)) > tolerance)
            return ::testing::AssertionFailure() << std::hex << "0x" << actual << " is not near 0x" << expected;
    return ::testing::AssertionSuccess();
}

}  // namespace quenda::render::test
