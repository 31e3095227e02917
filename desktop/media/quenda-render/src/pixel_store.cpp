#include "pixel_store.hpp"

#include <algorithm>

namespace quenda::render {
namespace {

constexpr std::size_t kKept = 3;

// Kept at their full capacity: the size tells how large a layer each can hold.
std::vector<Pixels>& kept() {
    thread_local std::vector<Pixels> blocks;
    return blocks;
}

}  // namespace

Pixels take_pixels(std::size_t count) {
    auto& blocks = kept();
    // The smallest block that is large enough.
    auto best = blocks.end();
    for (auto it = blocks.begin(); it != blocks.end(); ++it)
        if (it->size() >= count && (best == blocks.end() || it->size() < best->size())) best = it;
    if (best == blocks.end()) return Pixels(count);
    Pixels pixels = std::move(*best);
    blocks.erase(best);
    pixels.resize(count);
    return pixels;
}

PixelLayer unset_layer(int x0, int y0, int x1, int y1) {
    const int width = std::max(x1 - x0, 0);
    const int height = std::max(y1 - y0, 0);
    return PixelLayer{x0, y0, width, height, take_pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))};
}

void give_back_pixels(Pixels&& pixels) {
    if (pixels.capacity() == 0) return;
    Pixels block = std::move(pixels);
    pixels.clear();
    block.resize(block.capacity());
    auto& blocks = kept();
    blocks.push_back(std::move(block));
    if (blocks.size() > kKept)  // the smallest goes
        blocks.erase(std::min_element(blocks.begin(), blocks.end(),
                                      [](const auto& a, const auto& b) { return a.size() < b.size(); }));
}

}  // namespace quenda::render
