/*
 * Provides a camera that paints its own moving pattern in whatever formats the caller lists.
 * synthetic_camera turns each listed type into a native type, and every open creates a separate
 * SyntheticDevice. configure sizes the frame buffer and starts the schedule, so it must run before
 * read_frame, which waits for the next deadline and repaints that same buffer.
 */
#include <quenda/capture/test_cameras.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include <quenda/rt/future.hpp>
#include <quenda/rt/time.hpp>

#include "camera_device.hpp"

namespace quenda::capture::testing {
namespace {

using camera::CameraConfiguration;
using camera::NativeFrame;
using camera::Subtype;

// Packs the first character into the lowest byte, so "YUY2" gives 0x32595559. Extra characters are
// ignored and missing ones leave zero bytes. The cast through uint8_t keeps a negative char from
// setting the higher bytes.
Subtype fourcc_subtype(const std::string& fourcc) {
    if (fourcc == "BGRA") return camera::kArgb32Subtype;
    Subtype s = 0;
    for (std::size_t i = 0; i < 4 && i < fourcc.size(); ++i) s |= Subtype(std::uint8_t(fourcc[i])) << (8 * i);
    return s;
}

// Any subtype other than NV12 and BGRA counts as two bytes per pixel, as in YUY2 and UYVY.
std::uint32_t row_bytes(Subtype subtype, std::uint32_t width) {
    if (subtype == camera::kNv12Subtype) return width;
    if (subtype == camera::kArgb32Subtype) return width * 4;
    return width * 2;
}

std::uint64_t frame_size(Subtype subtype, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t plane = std::uint64_t{row_bytes(subtype, width)} * height;
    return subtype == camera::kNv12Subtype ? plane + plane / 2 : plane;
}

// A diagonal ramp shifted by the frame number, so consecutive frames differ.
void paint(std::vector<std::uint8_t>& frame, std::uint32_t row, std::uint32_t height, std::uint64_t n) {
    // The row count comes from the buffer, so NV12's UV rows are painted too, with y % height
    // starting again at 0 there. Values wrap at 256: x 250, y 10 and n 3 give 272, stored as 16.
    // The pattern repeats after 64 frames. row must not be 0.
    for (std::uint64_t y = 0; y < frame.size() / row; ++y) {
        auto* line = frame.data() + y * row;
        for (std::uint32_t x = 0; x < row; ++x) line[x] = static_cast<std::uint8_t>(x + y % height + n * 4);
    }
}

class SyntheticDevice final : public camera::CameraDevice {
public:
    explicit SyntheticDevice(rt::Clock clock) : clock_(std::move(clock)) {}

    base::Status configure(const CameraConfiguration& native) override {
        native_ = native;
        frame_.assign(frame_size(native.subtype, native.width, native.height), 0);
        // Rates below 1 are raised to 1, which avoids dividing by zero and caps the period at one
        // second.
        period_ = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / std::max(native.framerate, 1.0F)));
        next_ = clock_.now();
        return {};
    }
    std::uint32_t bytes_per_row() const override { return row_bytes(native_.subtype, native_.width); }

    base::Result<NativeFrame> read_frame() override {
        rt::blocking_wait(rt::sleep_until(next_, clock_));
        const auto now = clock_.now();
        // Advancing the deadline itself keeps the average rate steady when a read comes late.
        next_ += period_;
        paint(frame_, bytes_per_row(), native_.height, count_++);
        return NativeFrame{frame_,
                           static_cast<std::uint64_t>(now.time_since_epoch().count())};
    }

private:
    rt::Clock clock_;
    CameraConfiguration native_;
    std::vector<std::uint8_t> frame_;
    rt::Duration period_{};
    rt::Instant next_{};
    std::uint64_t count_ = 0;
};

}  // namespace

SourceRef synthetic_camera(std::string id, std::string name, std::vector<SyntheticCameraType> types,
                           rt::Clock clock) {
    std::vector<camera::NativeVideoType> natives;
    for (const auto& t : types) {
        natives.push_back({fourcc_subtype(t.fourcc), t.width, t.height, std::nullopt,
                           camera::RateFraction{t.frame_rate, 1}, std::nullopt});
    }
    return std::make_shared<camera::CameraSource>(
        std::move(id), std::move(name), std::move(natives),
        [clock]() -> base::Result<std::unique_ptr<camera::CameraDevice>> {
            return std::make_unique<SyntheticDevice>(clock);
        });
}

}  // namespace quenda::capture::testing
