/*
 * Makes pixels from a function of x and y, either as a finished sample or written into a cairo
 * surface, and reads pixels back so that tests can compare them exactly or within a tolerance.
 * Pixels pass in and out as 32-bit premultiplied ARGB values, which lie in memory as B, G, R, A on
 * a little-endian machine. Code that touches surface memory directly first flushes cairo's pending
 * drawing, and code that writes there marks the surface dirty afterwards.
 */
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
    // Widening w first keeps the byte count from overflowing 32 bits on large pictures. Rows are
    // packed without padding, which the w * 4 passed to the frame relies on.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t p = fn(x, y);
            std::uint8_t* o = pixels->data() + (std::size_t{y} * w + x) * 4;
            // The byte order is the same for every `format`: 0xFF102030 is stored as 30 20 10 FF
            // even when the sample is labelled RGBA.
            o[0] = p & 0xFF;  // B
            o[1] = (p >> 8) & 0xFF;
            o[2] = (p >> 16) & 0xFF;
            o[3] = p >> 24;
        }
    return std::make_shared<const ImageVideoFrame>(std::move(pixels), w, h, w * 4, format);
}

// A canvas on its own raster surface, drawn on by `threads` threads.
struct TestCanvas {
    // Members are built in this order and destroyed in reverse. The canvas is made from the other
    // two, so it must stay last.
    RowWorkers workers;
    RasterSurface surface;
    Canvas canvas;

    // The size must be one that create_raster_surface accepts, because its result is used straight
    // away.
    TestCanvas(int w, int h, std::size_t threads = 2)
        : workers(threads), surface(std::move(*create_raster_surface(w, h))), canvas(surface.get(), workers) {}

    std::uint32_t at(int x, int y) {
        cairo_surface_flush(surface.get());
        const unsigned char* data = cairo_image_surface_get_data(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        // x and y must lie inside the surface. On a 160 pixel wide canvas the stride is 640, so
        // the pixel (2, 1) is read at byte 648.
        return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    }
};

// Every byte of an image surface's rows, its pending drawing done.
inline std::vector<std::uint8_t> surface_bytes(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    return std::vector<std::uint8_t>(
        data, data + static_cast<std::size_t>(cairo_image_surface_get_height(surface)) *
                         static_cast<std::size_t>(cairo_image_surface_get_stride(surface)));
}

// Sets every pixel of an ARGB image surface to fn(x, y).
inline void fill_surface(cairo_surface_t* surface, const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& fn) {
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
    const auto width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
    const auto height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = fn(x, y);
    // Cairo cannot see writes made straight to memory; this tells it to drop whatever it had
    // cached for the surface.
    cairo_surface_mark_dirty(surface);
}

// Shifts 0, 8, 16 and 24 pick blue, green, red and alpha. The result is a signed int so that the
// difference of two channels can be negative.
inline int channel(std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xFF); }

// Every channel within `tolerance`.
inline ::testing::AssertionResult near_argb(std::uint32_t actual, std::uint32_t expected, int tolerance) {
    // A difference equal to the tolerance still passes. With a tolerance of 2, 0xFF102030 against
    // 0xFF102233 passes in green (2 apart) but fails in blue (3 apart).
    for (int shift : {0, 8, 16, 24})
        if (std::abs(channel(actual, shift) - channel(expected, shift)) > tolerance)
            return ::testing::AssertionFailure() << std::hex << "0x" << actual << " is not near 0x" << expected;
    return ::testing::AssertionSuccess();
}

}  // namespace quenda::render::test
