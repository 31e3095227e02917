#pragma once

// A video frame in ordinary memory, one byte vector per plane, for the tests of what draws
// frames: the frame owns its bytes, and its planes point into them.

#include <quenda/window/video_frame.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quenda::window::testing {

// The bytes and the stride of each plane.
using MemoryPlanes = std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>>;

inline VideoFrame memory_frame(PixelFormat format, std::uint32_t width, std::uint32_t height, MemoryPlanes planes) {
    auto bytes = std::make_shared<const MemoryPlanes>(std::move(planes));
    VideoFrameView frame{format, width, height, {}, bytes};
    for (const auto& [plane, stride] : *bytes) frame.planes.push_back({plane, stride});
    return std::make_shared<const VideoFrameView>(std::move(frame));
}

}  // namespace quenda::window::testing
