#pragma once

// Cameras for tests, where no camera device exists. They are only ever listed through a
// test's ScopedSourceBackends; the program never makes one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/capture/capture_source.hpp>
#include <quenda/rt/clock.hpp>

namespace quenda::capture::testing {

// A native type the synthetic camera offers: a format named by its fourcc ("NV12", "YUYV",
// "BGRA"; any other fourcc is offered but streams bytes no session can read), a size and
// one frame rate.
struct SyntheticCameraType {
    std::string fourcc;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_rate = 30;
};

// A moving pattern in each declared type, one frame per period of `clock`; frame times are
// the clock's readings. Without types the camera offers nothing at all.
SourceRef synthetic_camera(std::string id, std::string name, std::vector<SyntheticCameraType> types,
                           rt::Clock clock = rt::Clock::real());

// The video frames of a media file, decoded once here, offered as one BGRA type at the
// file's size and frame rate, and read in a loop, one per period of `clock`. A file the
// decoder cannot read fails with the decoder's error.
base::Result<SourceRef> file_camera(std::string id, std::string name, const std::filesystem::path& path,
                                    rt::Clock clock = rt::Clock::real());

}  // namespace quenda::capture::testing
