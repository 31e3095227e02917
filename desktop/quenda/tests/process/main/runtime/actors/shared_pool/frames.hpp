#pragma once

// The NV12 frames the producer peer lends and the test expects: their bytes follow from a
// seed, so both sides can make them.

#include <cstdint>
#include <memory>
#include <vector>

#include <quenda/sample/memory_sample.hpp>

namespace quenda::shared_pool::testing {

inline constexpr std::uint32_t kFrameWidth = 64;
inline constexpr std::uint32_t kFrameHeight = 32;

inline std::vector<std::uint8_t> frame_plane(std::uint32_t seed, std::size_t plane) {
    const std::size_t size = plane == 0 ? kFrameWidth * kFrameHeight : kFrameWidth * kFrameHeight / 2;
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + plane * 7 + i);
    return bytes;
}

// The frame of `seed` in ordinary memory, as a decoder or a capture hands it over.
inline sample::VideoSampleRef seeded_frame(std::uint32_t seed) {
    return std::make_shared<sample::testing::MemorySample>(
        kFrameWidth, kFrameHeight, time::Time{static_cast<std::int64_t>(seed), 30}, sample::VideoSampleFormat::NV12,
        sample::testing::MemoryPlanes{{frame_plane(seed, 0), kFrameWidth}, {frame_plane(seed, 1), kFrameWidth}});
}

}  // namespace quenda::shared_pool::testing
