#pragma once

// Linear (bilinear) resampling of an axis-aligned mapping: the sample paint's linear path
// for everything but rotated canvases.

#include <quenda/render/cubic_resample.hpp>

namespace quenda::render {

// Fills `out` (its pixel (i, j) is device pixel (out.x + i, out.y + j)) with the sample
// through the mapping, transparent outside the sample: each device pixel centre maps to a
// sample position, read between the four pixel centres around it with weights of 1/256.
// A pass across the rows keeps 16 bits a channel, so the pass down rounds only once. Weights
// and tap positions are worked out once per call; rows are split across the workers.
void resample_linear(const SourcePixels& src, const AxisMapping& to_source, PixelLayer& out, RowWorkers& workers);

}  // namespace quenda::render
