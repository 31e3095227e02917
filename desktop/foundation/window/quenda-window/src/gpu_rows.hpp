#pragma once

// The compositor's rows: what the rasteriser and the fragment program do for one row of a
// surface. The pixel centres a view's quad covers and the texel taps of its columns and rows
// are worked out once per picture; each row then blends two texture rows, gathers its
// columns' taps and converts, in fixed point with weights in 1/256 texel.

#include <quenda/window/gpu.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace quenda::window::gpu::rows {

// Pixels as 32-bit words: blue in the low byte, then green, red and alpha.
struct Paint {
    std::uint32_t clear = 0;
    std::uint32_t background = 0;
    // Over an alpha visual the picture is premultiplied; otherwise every pixel is opaque.
    bool premultiply = false;
};
Paint paint_of(bool has_alpha, bool dark_mode);

// Two texels and the weight of the second, 0..256, for each column or row of a span.
struct Taps {
    std::vector<std::int32_t> first;
    std::vector<std::int32_t> second;
    std::vector<std::int32_t> weight;
    void add(float coordinate, std::uint32_t size);
};

// One view: the pixels its quad covers, [column_begin, column_end) x [row_begin, row_end),
// and per column and row of that span whether the image lies there and where it is sampled.
struct SlotPlan {
    const FramebufferTexture* texture = nullptr;
    bool nv12 = false;
    // The columns read luma texels one after another, whole.
    bool direct_luma = false;
    // And chroma lies at the quarters between its texels: it is resampled once per row.
    bool upsampled_chroma = false;
    std::uint32_t column_begin = 0;
    std::uint32_t column_end = 0;
    std::uint32_t row_begin = 0;
    std::uint32_t row_end = 0;
    std::vector<std::uint32_t> inside_column;  // all ones inside the image, else 0
    std::vector<std::uint8_t> inside_row;
    Taps columns;
    Taps rows;
    Taps chroma_columns;
    Taps chroma_rows;
};

SlotPlan plan_slot(const std::array<Vertex, 6>& vertices, const FrameMetadata& metadata, const FramebufferTexture& texture,
                   std::uint32_t width, std::uint32_t height);

// Each thread's rows between two textures rows.
struct Scratch {
    std::vector<std::uint32_t> primary;
    std::vector<std::uint32_t> secondary;
    std::vector<std::uint8_t> luma;
    std::vector<std::int32_t> u;
    std::vector<std::int32_t> v;
    std::vector<float> terms;
    std::vector<float> columns;
};

// One row of the picture: the clear colour, then each slot's span in slot order.
void draw_row(const std::vector<SlotPlan>& plans, const Paint& paint, std::uint32_t row, std::uint32_t* out,
              std::uint32_t width, Scratch& scratch);

}  // namespace quenda::window::gpu::rows
