#pragma once

// A video frame in ordinary memory, one byte vector per plane, as a decoder or a capture
// hands frames over: for the tests and benchmarks of what carries frames.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <quenda/sample/video.hpp>

namespace quenda::sample::testing {

// The bytes and the stride of each plane.
using MemoryPlanes = std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>>;

class MemorySample : public NativeVideoSample {
public:
    MemorySample(std::uint32_t width, std::uint32_t height, time::Time time, VideoSampleFormat format,
                 MemoryPlanes planes)
        : width_(width), height_(height), time_(time), format_(format), planes_(std::move(planes)) {}

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    time::Time time() const override { return time_; }
    std::unique_ptr<VideoSampleData> data() const override { return std::make_unique<Data>(*this); }

private:
    struct Data : VideoSampleData {
        explicit Data(const MemorySample& sample) : sample(sample) {}
        VideoSamplePlanes planes() const override {
            VideoSamplePlanes out{sample.format_, {}};
            for (const auto& [bytes, stride] : sample.planes_) out.planes.push_back({bytes, stride});
            return out;
        }
        std::optional<SharedSampleData> shared_data() const override { return std::nullopt; }
        const MemorySample& sample;
    };

    std::uint32_t width_;
    std::uint32_t height_;
    time::Time time_;
    VideoSampleFormat format_;
    MemoryPlanes planes_;
};

}  // namespace quenda::sample::testing
