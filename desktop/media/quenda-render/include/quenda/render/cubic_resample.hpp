#pragma once

// Catmull-Rom resampling of an axis-aligned mapping (scale and translation, either axis
// possibly flipped): the sample paint's cubic path for everything but rotated canvases.

#include <quenda/render/filters.hpp>
#include <quenda/row_workers/row_workers.hpp>

#include <cstdint>

namespace quenda::render {

using row_workers::RowWorkers;

// Premultiplied 32-bit pixels that are read, never written; rows `stride` bytes apart.
struct SourcePixels {
    const std::uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool rgba = false;  // bytes R, G, B, A in memory instead of B, G, R, A
};

// Device pixel position -> sample pixel position: (xx · x + x0, yy · y + y0).
struct AxisMapping {
    double xx = 1.0;
    double x0 = 0.0;
    double yy = 1.0;
    double y0 = 0.0;
};

// Fills `out` (its pixel (i, j) is device pixel (out.x + i, out.y + j)) with the sample
// through the mapping, transparent outside the sample. Two one-axis passes of the weights
// of catmull_rom_filter_params(4): across the rows, then down the columns, with 8-bit rows
// in between, in the 16.16 fixed-point arithmetic of pixman's separable convolution, so the
// pixels are those of two one-axis pixman passes. Weights and tap positions are worked out
// once per call; rows are split across the workers.
void resample_catmull_rom(const SourcePixels& src, const AxisMapping& to_source, PixelLayer& out,
                          RowWorkers& workers);

}  // namespace quenda::render
