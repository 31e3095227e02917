#pragma once

// Pixel storage of layers, recycled within a thread. A paint makes a few layers the size
// of the canvas; fresh blocks that large are mapped, faulted in page by page and unmapped
// again on every paint, all on the drawing thread.

#include <quenda/render/filters.hpp>

#include <cstddef>

namespace quenda::render {

// `count` pixels whose values are unspecified: for layers whose every pixel gets written.
Pixels take_pixels(std::size_t count);
// A layer over canvas pixels [x0, x1) × [y0, y1) from take_pixels: its pixels are
// unspecified until written. An inverted box gives an empty layer.
PixelLayer unset_layer(int x0, int y0, int x1, int y1);
// Keeps the storage for this thread's next take_pixels (a few blocks at most).
void give_back_pixels(Pixels&& pixels);

}  // namespace quenda::render
