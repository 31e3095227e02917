#pragma once

// A video frame as the window manager draws it under the pages: its pixels read in place,
// wherever their producer keeps them. The planes point into memory that the frame's owner
// keeps alive for as long as the frame lives; frames are immutable and shared between threads
// by reference counting, so the producer's buffer lives until the last holder lets go.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quenda::window {

enum class PixelFormat : std::uint8_t { Bgra, Rgba, Nv12 };

// One plane: its bytes (rows with any padding) and its row stride.
struct FramePlane {
    std::span<const std::uint8_t> data;
    std::uint32_t bytes_per_row = 0;
};

struct VideoFrameView {
    PixelFormat format = PixelFormat::Bgra;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // BGRA and RGBA: one plane of four bytes a pixel. NV12: the luma plane, then the chroma
    // plane, U and V interleaved at half the width and half the height.
    std::vector<FramePlane> planes;
    // Whatever holds the memory the planes point into (the producer's frame itself).
    std::shared_ptr<const void> owner;
};

using VideoFrame = std::shared_ptr<const VideoFrameView>;

}  // namespace quenda::window
