#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/shared_pool/packet.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/time/time.hpp>

namespace quenda::sample {

// The pixel formats and the shared form of a frame are the packet records of the pool.
using shared_pool::format_name;
using shared_pool::SharedSampleData;
using shared_pool::VideoSampleFormat;
using shared_pool::VideoSamplePacketSharedDataPlane;

// A borrowed view of one plane: its bytes (rows with any padding) and its row stride.
struct VideoSamplePlane {
    std::span<const std::uint8_t> data;
    std::uint32_t bytes_per_row = 0;
};

// "VideoSamplePlane { data.len(): 1024, bytes_per_row: 32 }".
std::string debug_text(const VideoSamplePlane& plane);
// "Time { value: 1, timescale: 30 }".
std::string debug_text(const time::Time& time);

// The pixels of a sample: its format and planes, valid while the data view lives.
struct VideoSamplePlanes {
    VideoSampleFormat format = VideoSampleFormat::BGRA;
    std::vector<VideoSamplePlane> planes;
};

// The data view of a video sample; it borrows the sample and must not outlive it.
class VideoSampleData {
public:
    virtual ~VideoSampleData() = default;
    [[nodiscard]] virtual VideoSamplePlanes planes() const = 0;
    // Present only when the pixels already lie in one buffer of the shared-memory pool.
    [[nodiscard]] virtual std::optional<SharedSampleData> shared_data() const = 0;
};

// One video frame, wherever its producer keeps it. Samples are immutable and shared
// between threads by reference counting.
class NativeVideoSample {
public:
    virtual ~NativeVideoSample() = default;
    [[nodiscard]] virtual std::uint32_t width() const = 0;
    [[nodiscard]] virtual std::uint32_t height() const = 0;
    [[nodiscard]] virtual time::Time time() const = 0;
    [[nodiscard]] virtual std::unique_ptr<VideoSampleData> data() const = 0;
    // Writes the sample's text form (see sample_text) to standard output.
    virtual void print() const;
};

using VideoSampleRef = std::shared_ptr<const NativeVideoSample>;

// "VideoSample: width=W, height=H, time=Time { ... }, format=F, planes=[...]" and a line feed.
std::string sample_text(std::uint32_t width, std::uint32_t height, const time::Time& time,
                        const VideoSamplePlanes& planes);
std::string sample_text(const NativeVideoSample& sample);

// A frame whose planes were copied once, back to back, into one pool buffer.
class SharedVideoSample : public NativeVideoSample {
public:
    SharedVideoSample(std::vector<VideoSamplePacketSharedDataPlane> planes,
                      std::unique_ptr<shared_pool::SharedBuffer> buffer, time::Time time, std::uint32_t width,
                      std::uint32_t height, VideoSampleFormat format);

    [[nodiscard]] std::uint32_t width() const override { return width_; }
    [[nodiscard]] std::uint32_t height() const override { return height_; }
    [[nodiscard]] time::Time time() const override { return time_; }
    [[nodiscard]] std::unique_ptr<VideoSampleData> data() const override;

private:
    std::vector<VideoSamplePacketSharedDataPlane> planes_;
    std::unique_ptr<shared_pool::SharedBuffer> buffer_;
    time::Time time_;
    std::uint32_t width_;
    std::uint32_t height_;
    VideoSampleFormat format_;
};

// The sample itself when it already lies in a pool buffer; otherwise a SharedVideoSample
// holding a copy of its planes in one new buffer of the pool. The pool's allocation error
// is returned unchanged.
base::Result<VideoSampleRef> into_shared_video_sample(VideoSampleRef sample, shared_pool::ProducerPool& pool);

// The same frame at another time; everything else is read from the wrapped sample.
VideoSampleRef retime_video_sample(VideoSampleRef sample, time::Time time);

}  // namespace quenda::sample
