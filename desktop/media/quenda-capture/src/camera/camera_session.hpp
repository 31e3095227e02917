#pragma once

// Camera capture sessions: one thread per camera that waits for its start signal, reads
// native frames, converts those of other formats to the chosen NV12 or BGRA, copies each
// once into a pool buffer and publishes it.

#include <cstdint>
#include <memory>
#include <optional>

#include <quenda/avbridge/codec.hpp>
#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/scaler.hpp>
#include <quenda/base/error.hpp>
#include <quenda/capture/capture_handle.hpp>
#include <quenda/time/time.hpp>

#include "camera_device.hpp"

namespace quenda::capture::camera {

// Turns native frames of one configuration into samples of the output format in pool
// buffers; used by the session thread and by the benchmark.
class FrameWriter {
public:
    static base::Result<FrameWriter> create(const CameraConfiguration& native, std::uint32_t bytes_per_row,
                                            sample::VideoSampleFormat output, PoolShare pool);

    base::Result<sample::VideoSampleRef> write(const NativeFrame& frame);

private:
    FrameWriter() = default;
    // Compressed frames are decoded first; the converter follows the decoded pixel format.
    base::Result<sample::VideoSampleRef> write_compressed(const NativeFrame& frame, time::Time time);
    // Converts a frame of the native size into a new pool buffer of the output format.
    base::Result<sample::VideoSampleRef> convert(const avbridge::VideoFrame& input, time::Time time);
    CameraConfiguration native_;
    std::uint32_t bytes_per_row_ = 0;
    sample::VideoSampleFormat output_ = sample::VideoSampleFormat::NV12;
    PoolShare pool_;
    std::optional<avbridge::Scaler> scaler_;  // none: the native format is the output
    avbridge::PixelFormat native_pixels_ = avbridge::PixelFormat::None;
    std::optional<avbridge::CodecContext> decoder_;  // for MJPEG
};

base::Result<SessionList<CameraCaptureSession>> start_camera_sessions(const CaptureConfiguration& configuration,
                                                                      SampleSender samples, ErrorSender errors,
                                                                      PoolShare pool);

}  // namespace quenda::capture::camera
