#pragma once

// Video frames as they cross a process boundary: a sample becomes a packet that carries its
// pixels (Owned) or names the pool buffer that holds them (Shared), and a received packet
// becomes a sample again, reading a Shared frame's pixels in place.

#include <memory>
#include <optional>

#include <quenda/base/error.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/shared_pool/packet.hpp>

namespace quenda::sample {

using shared_pool::OwnedSampleData;
using shared_pool::VideoSamplePacket;
using shared_pool::VideoSamplePacketData;
using shared_pool::VideoSamplePacketOwnedDataPlane;

inline constexpr const char* kInvalidPacketPrefix = "Invalid video sample packet: ";

// The packet of a sample: Shared when its pixels already lie in a pool buffer (nothing is
// copied), otherwise Owned with a copy of every plane.
VideoSamplePacket from_sample(const NativeVideoSample& sample);

// Whether the packet's planes can be read as a frame of its format and size: the right
// number of planes, rows that fit their stride, planes long enough for their rows, and
// shared planes inside their buffer. "Invalid video sample packet: " and the reason.
base::Status check_packet(const VideoSamplePacket& packet);

// The sample of a received packet. A Shared packet opens its buffer in `pool` and keeps the
// view for the sample's life: "Shared buffer not found" when the buffer is gone or was lent
// again, or the pool's error. An Owned packet needs no pool and logs a warning.
base::Result<VideoSampleRef> into_sample(VideoSamplePacket packet, std::shared_ptr<shared_pool::ConsumerPool> pool);

// A received frame: the packet, and the open buffer when its data is Shared.
class PacketVideoSample : public NativeVideoSample {
public:
    PacketVideoSample(VideoSamplePacket packet, std::unique_ptr<shared_pool::SharedBufferView> view)
        : packet_(std::move(packet)), view_(std::move(view)) {}

    [[nodiscard]] std::uint32_t width() const override { return packet_.width; }
    [[nodiscard]] std::uint32_t height() const override { return packet_.height; }
    [[nodiscard]] time::Time time() const override { return packet_.time; }
    [[nodiscard]] std::unique_ptr<VideoSampleData> data() const override;

private:
    VideoSamplePacket packet_;
    std::unique_ptr<shared_pool::SharedBufferView> view_;
};

}  // namespace quenda::sample
