/*
 * Turns video samples into packets for another process and packets back into samples, after
 * checking that the planes fit the frame. A packet carries either its own plane bytes or a
 * reference to a shared buffer with plane offsets. from_sample takes the shared form when the
 * sample's data offers one. into_sample runs check_packet first, then opens the buffer through the
 * pool and hands packet and view to the new sample. The order matters because reading the planes
 * later slices the view by the packet's offsets with no further check.
 */
#include <quenda/sample/serialization.hpp>

#include <string>

#include <quenda/log/log.hpp>

namespace quenda::sample {
namespace {

constexpr const char* kTarget = "quenda_sample::video::serialization";

// Borrows the packet and the view from the sample that made it, so it must not outlive that
// sample. The view is null for an owned packet and set for a shared one.
class PacketSampleData : public VideoSampleData {
public:
    PacketSampleData(const VideoSamplePacket& packet, const shared_pool::SharedBufferView* view)
        : packet_(packet), view_(view) {}

    VideoSamplePlanes planes() const override {
        VideoSamplePlanes out;
        if (const auto* owned = std::get_if<OwnedSampleData>(&packet_.data.value)) {
            out.format = owned->format;
            for (const auto& p : owned->planes) out.planes.push_back({p.data, p.bytes_per_row});
            return out;
        }
        const auto& shared = std::get<SharedSampleData>(packet_.data.value);
        out.format = shared.format;
        // The planes were checked against the buffer when the sample was made.
        const auto bytes = view_->bytes();
        // subspan does no bounds check of its own. With offset 32 and size 16 in a 48-byte buffer
        // it gives bytes 32 to 47.
        for (const auto& p : shared.planes) out.planes.push_back({bytes.subspan(p.offset, p.size), p.bytes_per_row});
        return out;
    }

    std::optional<SharedSampleData> shared_data() const override {
        // No view means owned bytes, and the empty result sends from_sample down its copying path.
        if (view_ == nullptr) return std::nullopt;
        const auto& shared = std::get<SharedSampleData>(packet_.data.value);
        // The reference is asked of the open view while format and offsets are repeated as
        // received, so a frame can be sent on without copying its bytes.
        return SharedSampleData{shared.format, view_->shared_ref(), shared.planes};
    }

private:
    const VideoSamplePacket& packet_;
    const shared_pool::SharedBufferView* view_;
};

base::Status invalid(const std::string& reason) { return base::fail(kInvalidPacketPrefix + reason); }

// Checks one plane of `size` bytes as plane `index` of the format.
base::Status check_plane(VideoSampleFormat format, std::uint32_t width, std::uint32_t height, std::size_t index,
                         std::uint64_t size, std::uint32_t bytes_per_row) {
    // Rows and row lengths are kept in 64 bits, since a 32-bit width times 4 could wrap.
    std::uint64_t rows = height;
    std::uint64_t row_bytes = std::uint64_t{width} * 4;
    // Odd sizes round up: a 3 by 3 frame has 3 luma rows of 3 bytes and 2 chroma rows of 4 bytes.
    if (format == VideoSampleFormat::NV12) {
        // Luma: one byte a pixel; chroma: U,V pairs at half width and half height.
        rows = index == 0 ? height : (std::uint64_t{height} + 1) / 2;
        row_bytes = index == 0 ? width : (std::uint64_t{width} + 1) / 2 * 2;
    }
    // An empty frame passes with whatever size and stride it states, and leaving here keeps `rows
    // - 1` below from wrapping.
    if (rows == 0 || row_bytes == 0) return {};
    const std::string plane = "plane " + std::to_string(index);
    if (row_bytes > bytes_per_row) {
        return invalid(plane + " has rows of " + std::to_string(row_bytes) + " bytes but " +
                       std::to_string(bytes_per_row) + " bytes per row");
    }
    // The last row needs its pixels but not its padding: 2 by 3 BGRA at stride 8 needs 8 * 2 + 8 =
    // 24 bytes. As row_bytes is at most bytes_per_row by now, the sum fits in 64 bits even for the
    // largest 32-bit values.
    const std::uint64_t needed = std::uint64_t{bytes_per_row} * (rows - 1) + row_bytes;
    if (size < needed) {
        return invalid(plane + " holds " + std::to_string(size) + " bytes where " + std::to_string(rows) +
                       " rows need " + std::to_string(needed));
    }
    return {};
}

// Shared by both packet forms; size_of hides that an owned plane counts its vector while a shared
// plane states its size.
template <class Plane, class SizeOf>
base::Status check_planes(VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                          const std::vector<Plane>& planes, SizeOf size_of) {
    const std::size_t expected = format == VideoSampleFormat::NV12 ? 2 : 1;
    if (planes.size() != expected) {
        return invalid(std::string(format_name(format)) + " takes " + std::to_string(expected) +
                       (expected == 1 ? " plane, not " : " planes, not ") + std::to_string(planes.size()));
    }
    for (std::size_t i = 0; i < planes.size(); ++i) {
        // The first plane that fails decides the error.
        if (auto ok = check_plane(format, width, height, i, size_of(planes[i]), planes[i].bytes_per_row); !ok) return ok;
    }
    return {};
}

}  // namespace

// For an owned packet view_ is null, and that null is what tells PacketSampleData which form it
// has.
std::unique_ptr<VideoSampleData> PacketVideoSample::data() const {
    return std::make_unique<PacketSampleData>(packet_, view_.get());
}

VideoSamplePacket from_sample(const NativeVideoSample& sample) {
    VideoSamplePacket packet{sample.width(), sample.height(), sample.time(), {}};
    const auto data = sample.data();
    // The shared form is tried first because it moves a reference and offsets instead of the
    // pixels.
    if (auto shared = data->shared_data()) {
        packet.data.value = std::move(*shared);
        return packet;
    }
    const auto planes = data->planes();
    OwnedSampleData owned{planes.format, {}};
    // The views belong to the sample, so the bytes are copied into the packet. Padding goes along,
    // which keeps the stride valid.
    for (const auto& p : planes.planes) owned.planes.push_back({{p.data.begin(), p.data.end()}, p.bytes_per_row});
    packet.data.value = std::move(owned);
    return packet;
}

// Compares numbers and vector sizes without touching a buffer, so it can run before the pool is
// involved. For a shared packet the buffer bounds come first, then the plane count and the row
// sizes.
base::Status check_packet(const VideoSamplePacket& packet) {
    if (const auto* owned = std::get_if<OwnedSampleData>(&packet.data.value)) {
        return check_planes(owned->format, packet.width, packet.height, owned->planes,
                            [](const VideoSamplePacketOwnedDataPlane& p) { return std::uint64_t{p.data.size()}; });
    }
    const auto& shared = std::get<SharedSampleData>(packet.data.value);
    for (std::size_t i = 0; i < shared.planes.size(); ++i) {
        const auto& p = shared.planes[i];
        // Added in 64 bits: offset 4294967295 plus size 4 gives 4294967299, where 32 bits would
        // wrap to 3 and pass for a 16-byte buffer.
        if (std::uint64_t{p.offset} + p.size > shared.shared_ref.size) {
            return invalid("plane " + std::to_string(i) + " (bytes " + std::to_string(p.offset) + " to " +
                           std::to_string(std::uint64_t{p.offset} + p.size) + ") runs past the end of its buffer of " +
                           std::to_string(shared.shared_ref.size) + " bytes");
        }
    }
    return check_planes(shared.format, packet.width, packet.height, shared.planes,
                        [](const VideoSamplePacketSharedDataPlane& p) { return std::uint64_t{p.size}; });
}

// An owned packet never reaches the pool, so the pool may be null for it; a shared packet needs a
// real one.
base::Result<VideoSampleRef> into_sample(VideoSamplePacket packet, std::shared_ptr<shared_pool::ConsumerPool> pool) {
    // The packet came from another process: nothing is read before its planes are known to fit.
    if (auto ok = check_packet(packet); !ok) return base::fail(std::move(ok.error()));
    std::unique_ptr<shared_pool::SharedBufferView> view;
    if (const auto* shared = std::get_if<SharedSampleData>(&packet.data.value)) {
        auto opened = pool->open(shared->shared_ref);
        if (!opened) return base::fail(std::move(opened.error()));
        // The pool can succeed with a null view, which means that the buffer was not found, as
        // opposed to an error while opening.
        if (*opened == nullptr) return base::fail("Shared buffer not found");
        view = std::move(*opened);
    } else {
        QLOG_WARN(kTarget, "Using inefficient owned data deserialization");
    }
    pool.reset();
    // The packet is moved last, since `shared` above points into it.
    return std::make_shared<PacketVideoSample>(std::move(packet), std::move(view));
}

}  // namespace quenda::sample
