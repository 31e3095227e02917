#pragma once

// The NV12 frames the producer peer lends and the test expects: their bytes follow from a
// seed, so both sides can make them.

#include <cstdint>
#include <memory>
#include <vector>

#include <quenda/sample/video.hpp>

namespace quenda::shared_pool::testing {

inline constexpr std::uint32_t kFrameWidth = 64;
inline constexpr std::uint32_t kFrameHeight = 32;

inline std::vector<std::uint8_t> frame_plane(std::uint32_t seed, std::size_t plane) {
    const std::size_t size = plane == 0 ? kFrameWidth * kFrameHeight : kFrameWidth * kFrameHeight / 2;
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + plane * 7 + i);
    return bytes;
}

// A frame in ordinary memory, as a decoder or a capture hands it over.
class SeededFrame : public sample::NativeVideoSample {
public:
    explicit SeededFrame(std::uint32_t seed) : planes_{frame_plane(seed, 0), frame_plane(seed, 1)}, seed_(seed) {}
    std::uint32_t width() const override { return kFrameWidth; }
    std::uint32_t height() const override { return kFrameHeight; }
    time::Time time() const override { return {static_cast<std::int64_t>(seed_), 30}; }
    std::unique_ptr<sample::VideoSampleData> data() const override { return std::make_unique<Data>(*this); }

private:
    struct Data : sample::VideoSampleData {
        explicit Data(const SeededFrame& f) : frame(f) {}
        sample::VideoSamplePlanes planes() const override {
            return {sample::VideoSampleFormat::NV12, {{frame.planes_[0], kFrameWidth}, {frame.planes_[1], kFrameWidth}}};
        }
        std::optional<sample::SharedSampleData> shared_data() const override { return std::nullopt; }
        const SeededFrame& frame;
    };
    std::vector<std::uint8_t> planes_[2];
    std::uint32_t seed_;
};

}  // namespace quenda::shared_pool::testing
