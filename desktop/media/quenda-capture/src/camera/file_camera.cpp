/*
 * Plays a media file as a camera, looping over its frames at the file's average rate. file_camera
 * decodes the whole file into memory first, then returns a source offering a single BGRA type of
 * the file's size. Devices opened from that source share the decoded frames, but each keeps its
 * own position and schedule. configure must come before read_frame, because it sets the period and
 * the first deadline.
 */
#include <quenda/capture/test_cameras.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include <quenda/decode/decoder.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/time.hpp>

#include "camera_device.hpp"

namespace quenda::capture::testing {
namespace {

using camera::CameraConfiguration;
using camera::NativeFrame;

// The decoded frames of a file, BGRA with rows of exactly the width.
struct DecodedFrames {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // At least 1, because configure divides by it.
    std::uint32_t frame_rate = 1;
    // Not empty once decode_frames succeeds, which the modulo in read_frame depends on.
    std::vector<std::vector<std::uint8_t>> frames;
};

// Packs a decoded RGBA frame, whatever its stride, into BGRA rows.
base::Result<std::vector<std::uint8_t>> packed_bgra(const sample::NativeVideoSample& sample) {
    // Must stay alive while the planes are read, since they are views of its bytes.
    const auto data = sample.data();
    const auto planes = data->planes();
    if (planes.format != sample::VideoSampleFormat::RGBA || planes.planes.size() != 1) {
        return base::fail("The decoder gave no RGBA frame");
    }
    const std::size_t row = std::size_t{sample.width()} * 4;
    const auto& plane = planes.planes[0];
    // The last row may come without padding: 3 rows of 8 bytes at a stride of 16 need 16 * 2 + 8 =
    // 40 bytes, not 48. Height 0 is ruled out first so that height - 1 cannot wrap.
    if (sample.height() == 0 || plane.bytes_per_row < row ||
        plane.data.size() < std::size_t{plane.bytes_per_row} * (sample.height() - 1) + row) {
        return base::fail("The decoder gave a frame shorter than its rows");
    }
    std::vector<std::uint8_t> out(row * sample.height());
    for (std::uint32_t y = 0; y < sample.height(); ++y) {
        const auto* in = plane.data.data() + std::size_t{plane.bytes_per_row} * y;
        auto* to = out.data() + row * y;
        for (std::size_t x = 0; x < row; x += 4) {
            // Swaps red and blue and keeps green and alpha: 10 20 30 255 becomes 30 20 10 255.
            to[x] = in[x + 2];
            to[x + 1] = in[x + 1];
            to[x + 2] = in[x];
            to[x + 3] = in[x + 3];
        }
    }
    return out;
}

// Holds every frame uncompressed, so memory grows with length: a 1920x1080 frame alone takes
// 8294400 bytes.
base::Result<DecodedFrames> decode_frames(const std::filesystem::path& path) {
    decode::DecoderOptions options;
    options.path = path;
    options.video.formats = {sample::VideoSampleFormat::RGBA};
    options.backend = decode::DecoderBackend::FFmpeg;
    options.streams = decode::DecodeStreams::VideoOnly;
    auto decoder = decode::open_decoder(std::move(options));
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    DecodedFrames out;
    for (;;) {
        auto next = (*decoder)->read_sample();
        if (!next) return std::unexpected(std::move(next.error()));
        // An empty sample marks the end of the file.
        if (!*next) break;
        const auto* video = std::get_if<decode::DecodedVideo>(&**next);
        if (video == nullptr) continue;
        auto frame = packed_bgra(*video->sample);
        if (!frame) return std::unexpected(std::move(frame.error()));
        out.width = video->sample->width();
        out.height = video->sample->height();
        out.frames.push_back(std::move(*frame));
    }
    if (out.frames.empty()) return base::fail("The media file has no video frame");
    // The file's own rate, as its frame count over its length.
    auto duration = (*decoder)->duration();
    if (duration && *duration > 0) {
        // 300 frames over 10.01 seconds give 29.97, rounded to 30. 3 frames over 10 seconds would
        // round to 0 and are raised to 1. Without a usable duration the rate stays 1.
        out.frame_rate = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(double(out.frames.size()) / *duration)));
    }
    return out;
}

class FileDevice final : public camera::CameraDevice {
public:
    FileDevice(std::shared_ptr<const DecodedFrames> frames, rt::Clock clock)
        : frames_(std::move(frames)), clock_(std::move(clock)) {}

    base::Status configure(const CameraConfiguration& /*native*/) override {
        // The argument can be ignored because the source offers just one type. At 30 frames per
        // second the period is 33333333 ns.
        period_ = std::chrono::nanoseconds(1'000'000'000 / frames_->frame_rate);
        next_ = clock_.now();
        return {};
    }
    std::uint32_t bytes_per_row() const override { return frames_->width * 4; }

    base::Result<NativeFrame> read_frame() override {
        rt::blocking_wait(rt::sleep_until(next_, clock_));
        const auto now = clock_.now();
        // Counted from the last deadline, not from now, so a late read doesn't shift the schedule;
        // overdue frames then come without a wait.
        next_ += period_;
        // Wraps around at the end: with 3 frames the reads give 0, 1, 2, 0, 1.
        const auto& frame = frames_->frames[count_++ % frames_->frames.size()];
        // The timestamp is when the wait really ended, not the planned deadline.
        return NativeFrame{frame, static_cast<std::uint64_t>(now.time_since_epoch().count())};
    }

private:
    std::shared_ptr<const DecodedFrames> frames_;
    rt::Clock clock_;
    rt::Duration period_{};
    rt::Instant next_{};
    std::uint64_t count_ = 0;
};

}  // namespace

// Decoding happens here, so an unreadable file fails before a source exists and opening the camera
// later has no file to read.
base::Result<SourceRef> file_camera(std::string id, std::string name, const std::filesystem::path& path,
                                    rt::Clock clock) {
    auto decoded = decode_frames(path);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto frames = std::make_shared<const DecodedFrames>(std::move(*decoded));
    std::vector<camera::NativeVideoType> natives{{camera::kArgb32Subtype, frames->width, frames->height, std::nullopt,
                                                  camera::RateFraction{frames->frame_rate, 1}, std::nullopt}};
    return SourceRef(std::make_shared<camera::CameraSource>(
        std::move(id), std::move(name), std::move(natives),
        [frames, clock]() -> base::Result<std::unique_ptr<camera::CameraDevice>> {
            return std::make_unique<FileDevice>(frames, clock);
        }));
}

}  // namespace quenda::capture::testing
