#pragma once

// One camera frame as a session publishes it: the bytes stay in the pool buffer they were
// copied into, so other processes read them through the buffer's reference.

#include <cstdint>
#include <memory>

#include <quenda/sample/video.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/time/time.hpp>

namespace quenda::capture::camera {

class CameraVideoSample final : public sample::NativeVideoSample {
public:
    CameraVideoSample(std::unique_ptr<shared_pool::SharedBuffer> buffer, time::Time time, std::uint32_t width,
                      std::uint32_t height, std::uint32_t bytes_per_row, sample::VideoSampleFormat format);

    [[nodiscard]] std::uint32_t width() const override { return width_; }
    [[nodiscard]] std::uint32_t height() const override { return height_; }
    [[nodiscard]] time::Time time() const override { return time_; }
    [[nodiscard]] std::unique_ptr<sample::VideoSampleData> data() const override;

private:
    std::unique_ptr<shared_pool::SharedBuffer> buffer_;
    time::Time time_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t bytes_per_row_;
    sample::VideoSampleFormat format_;
};

}  // namespace quenda::capture::camera
