// The copy of a grabbed image into a frame buffer, against a plain reference copy: every byte
// of the buffer, for boxes inside the image, across its edges and outside it, odd widths
// included, in both channel orders, whole or band by band.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "x11/grab.hpp"

namespace quenda::capture::x11 {
namespace {

// The copy written the obvious way: the whole buffer cleared, then pixel by pixel.
std::vector<std::uint8_t> reference_copy(const GrabbedImage& image, std::int32_t x, std::int32_t y, std::uint32_t w,
                                         std::uint32_t h, std::size_t out_size, std::uint32_t out_stride, bool rgba) {
    std::vector<std::uint8_t> out(out_size, 0);
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(x) + w, image.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(y) + h, image.height);
    for (std::int64_t row = top; row < bottom; ++row) {
        for (std::int64_t column = left; column < right; ++column) {
            const std::uint8_t* src = image.pixels + row * image.stride() + column * 4;
            std::uint8_t* dst = out.data() + (row - top) * out_stride + (column - left) * 4;
            dst[0] = rgba ? src[2] : src[0];
            dst[1] = src[1];
            dst[2] = rgba ? src[0] : src[2];
            dst[3] = 255;
        }
    }
    return out;
}

// An image whose every byte differs from its neighbours, so a shifted or swapped channel shows.
std::vector<std::uint8_t> numbered_pixels(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return pixels;
}

struct CopyBox {
    std::string name;
    std::uint32_t image_width;
    std::uint32_t image_height;
    std::int32_t x;
    std::int32_t y;
    std::uint32_t w;
    std::uint32_t h;
    std::size_t extra = 0;  // buffer bytes after the last row
};

TEST(CopyPixels, GivesTheReferenceCopyForEveryBoxAndBothOrders) {
    const std::vector<CopyBox> boxes{
        {"whole image", 64, 8, 0, 0, 64, 8},
        {"whole odd-width image", 37, 5, 0, 0, 37, 5},
        {"one pixel wide", 1, 3, 0, 0, 1, 3},
        {"inside, odd offsets and width", 53, 11, 3, 2, 29, 7},
        {"across the right and bottom edges", 37, 9, 20, 4, 24, 10},
        {"across the left and top edges", 37, 9, -5, -3, 18, 8},
        {"larger than the image on every side", 19, 6, -2, -1, 26, 10},
        {"left of the image", 20, 4, -30, 0, 10, 4},
        {"below the image", 20, 4, 0, 4, 20, 2},
        {"empty box", 20, 4, 2, 2, 0, 0},
        {"buffer longer than the box", 23, 5, 1, 1, 21, 3, 13},
    };
    for (const CopyBox& box : boxes) {
        const auto pixels = numbered_pixels(box.image_width, box.image_height);
        const GrabbedImage image{pixels.data(), box.image_width, box.image_height};
        const std::uint32_t stride = box.w * 4;
        const std::size_t size = std::size_t(stride) * box.h + box.extra;
        for (const bool rgba : {false, true}) {
            // Whatever the buffer held before (a reused one) is overwritten.
            std::vector<std::uint8_t> out(size, 0xA5);
            copy_pixels(image, box.x, box.y, box.w, box.h, out, stride, rgba);
            EXPECT_EQ(out, reference_copy(image, box.x, box.y, box.w, box.h, size, stride, rgba))
                << box.name << (rgba ? ", RGBA" : ", BGRA");
        }
    }
}

TEST(CopyPixels, InBandsOfRowsGivesTheSameCopy) {
    // Wide enough for whole vectors with a remainder, at every alignment of the output (a pool
    // buffer's bytes start 4 bytes into its page), the image arriving in bands of any height.
    const std::vector<CopyBox> boxes{
        {"whole image", 101, 9, 0, 0, 101, 9},
        {"inside", 101, 9, 5, 2, 83, 6},
        {"across every edge", 101, 9, -3, -2, 110, 14},
        {"below the image", 101, 9, 0, 9, 100, 2},
    };
    for (const CopyBox& box : boxes) {
        const auto pixels = numbered_pixels(box.image_width, box.image_height);
        const GrabbedImage image{pixels.data(), box.image_width, box.image_height};
        const std::uint32_t stride = box.w * 4;
        const std::size_t size = std::size_t(stride) * box.h;
        for (const std::size_t shift : {0, 4, 12, 28}) {
            for (const std::uint32_t band_rows : {1u, 2u, 4u, 9u}) {
                for (const bool rgba : {false, true}) {
                    std::vector<std::uint8_t> storage(size + shift, 0xA5);
                    const std::span<std::uint8_t> out(storage.data() + shift, size);
                    PixelCopy copy(box.image_width, box.image_height, box.x, box.y, box.w, box.h, out, stride, rgba);
                    for (std::uint32_t row = 0; row < box.image_height; row += band_rows) {
                        copy.copy_rows(image, row, std::min(band_rows, box.image_height - row));
                    }
                    copy.finish();
                    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()),
                              reference_copy(image, box.x, box.y, box.w, box.h, size, stride, rgba))
                        << box.name << ", shifted " << shift << ", bands of " << band_rows
                        << (rgba ? ", RGBA" : ", BGRA");
                }
            }
        }
    }
}

}  // namespace
}  // namespace quenda::capture::x11
