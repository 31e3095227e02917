#pragma once

// The native types of a V4L2 capture device, walked through its format, frame size and
// frame interval enumerations.

#include <functional>
#include <vector>

#include "../camera/camera_configuration.hpp"

namespace quenda::capture::v4l2 {

// Issues one ioctl on the device: 0 on success, -1 when the index is past the end or the
// request failed. Recorded tables stand in for a device in tests.
using Ioctl = std::function<int(unsigned long request, void* arg)>;

// The device's pixel format as a subtype: NV12 and the 32-bit BGRA formats take their own
// subtypes, any other fourcc stands for itself.
camera::Subtype subtype_of_fourcc(std::uint32_t fourcc);

// Every size of every format, with each discrete interval as one rate, or a stepwise range
// as its highest and lowest rates.
std::vector<camera::NativeVideoType> walk_native_types(const Ioctl& ioctl);

}  // namespace quenda::capture::v4l2
