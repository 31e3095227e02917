#pragma once

// Cameras of V4L2: every capture node under /dev, listed with its native types, and the
// device a session streams from with mmap buffers.

#include <memory>
#include <string>

#include <quenda/base/error.hpp>
#include <quenda/capture/source_manager.hpp>

#include "../camera/camera_device.hpp"

namespace quenda::capture::v4l2 {

// Opens the node for streaming; nothing is set until `configure`.
base::Result<std::unique_ptr<camera::CameraDevice>> open_camera_device(std::string node);

std::shared_ptr<SourceEnumerator> make_camera_enumerator();

}  // namespace quenda::capture::v4l2
