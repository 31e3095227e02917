#include "camera_sample.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quenda::capture::camera {
namespace {

using sample::VideoSampleFormat;
using sample::VideoSamplePacketSharedDataPlane;

// NV12's Y plane as far as the buffer reaches: a buffer shorter than the frame keeps its
// Y plane cut to the buffer and no UV plane, so nothing past it is read or described.
std::uint64_t y_plane_size(std::uint64_t buffer_size, std::uint32_t bytes_per_row, std::uint32_t height) {
    return std::min<std::uint64_t>(buffer_size, std::uint64_t{bytes_per_row} * height);
}

class CameraSampleData final : public sample::VideoSampleData {
public:
    CameraSampleData(const shared_pool::SharedBuffer& buffer, std::uint32_t bytes_per_row, std::uint32_t height,
                     VideoSampleFormat format)
        : buffer_(buffer), bytes_per_row_(bytes_per_row), height_(height), format_(format) {}

    // NV12's UV plane runs to the end of the buffer.
    sample::VideoSamplePlanes planes() const override {
        const auto bytes = buffer_.bytes();
        if (format_ != VideoSampleFormat::NV12) return {format_, {{bytes, bytes_per_row_}}};
        const auto y = y_plane_size(bytes.size(), bytes_per_row_, height_);
        return {format_, {{bytes.first(y), bytes_per_row_}, {bytes.subspan(y), bytes_per_row_}}};
    }

    // NV12's UV plane is described as exactly half the Y plane, whatever follows it, but
    // never past the buffer's end.
    std::optional<sample::SharedSampleData> shared_data() const override {
        const auto& ref = buffer_.shared_ref();
        std::vector<VideoSamplePacketSharedDataPlane> planes;
        if (format_ != VideoSampleFormat::NV12) {
            planes.push_back({0, static_cast<std::uint32_t>(ref.size), bytes_per_row_});
        } else {
            const auto y = y_plane_size(ref.size, bytes_per_row_, height_);
            const auto uv = std::min<std::uint64_t>(y / 2, ref.size - y);
            planes.push_back({0, static_cast<std::uint32_t>(y), bytes_per_row_});
            planes.push_back({static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(uv), bytes_per_row_});
        }
        return sample::SharedSampleData{format_, ref, std::move(planes)};
    }

private:
    const shared_pool::SharedBuffer& buffer_;
    std::uint32_t bytes_per_row_;
    std::uint32_t height_;
    VideoSampleFormat format_;
};

}  // namespace

CameraVideoSample::CameraVideoSample(std::unique_ptr<shared_pool::SharedBuffer> buffer, time::Time time,
                                     std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_row,
                                     sample::VideoSampleFormat format)
    : buffer_(std::move(buffer)),
      time_(time),
      width_(width),
      height_(height),
      bytes_per_row_(bytes_per_row),
      format_(format) {}

std::unique_ptr<sample::VideoSampleData> CameraVideoSample::data() const {
    return std::make_unique<CameraSampleData>(*buffer_, bytes_per_row_, height_, format_);
}

}  // namespace quenda::capture::camera
