#include "pixel_store.hpp"

#include <algorithm>

namespace quenda::render {
namespace {

constexpr std::size_t kKept = 3;

// Kept at their full capacity, so that taking one of them never fills it.
std::vector<std::vector<std::uint32_t>>& kept() {
    thread_local std::vector<std::vector<std::uint32_t>> blocks;
    return blocks;
}

}  // namespace

std::vector<std::uint32_t> take_pixels(std::size_t count) {
    auto& blocks = kept();
    // The smallest block that is large enough.
    auto best = blocks.end();
    for (auto it = blocks.begin(); it != blocks.end(); ++it)
        if (it->size() >= count && (best == blocks.end() || it->size() < best->size())) best = it;
    if (best == blocks.end()) return std::vector<std::uint32_t>(count);
    std::vector<std::uint32_t> pixels = std::move(*best);
    blocks.erase(best);
    pixels.resize(count);
    return pixels;
}

void give_back_pixels(std::vector<std::uint32_t>&& pixels) {
    if (pixels.capacity() == 0) return;
    std::vector<std::uint32_t> block = std::move(pixels);
    pixels.clear();
    block.resize(block.capacity());
    auto& blocks = kept();
    blocks.push_back(std::move(block));
    if (blocks.size() > kKept)  // the smallest goes
        blocks.erase(std::min_element(blocks.begin(), blocks.end(),
                                      [](const auto& a, const auto& b) { return a.size() < b.size(); }));
}

}  // namespace quenda::render
