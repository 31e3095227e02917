/*
 * Moves video frames into the shared-memory pool, so that they can be passed on by naming a
 * buffer. A frame already there is returned as it is; any other has its planes copied back to back
 * into one new buffer, with a table recording where each plane lies. The resulting sample owns
 * both buffer and table, and its data views only refer to them.
 */
#include <quenda/sample/video.hpp>

#include <cstring>
#include <limits>

namespace quenda::sample {
namespace {

class SharedVideoSampleData : public VideoSampleData {
public:
    SharedVideoSampleData(const shared_pool::SharedBuffer& buffer,
                          const std::vector<VideoSamplePacketSharedDataPlane>& planes, VideoSampleFormat format)
        : buffer_(buffer), planes_(planes), format_(format) {}

    VideoSamplePlanes planes() const override {
        VideoSamplePlanes out{format_, {}};
        const auto bytes = buffer_.bytes();
        // Each table entry must lie inside the buffer, since subspan does not check its range.
        for (const auto& p : planes_) out.planes.push_back({bytes.subspan(p.offset, p.size), p.bytes_per_row});
        return out;
    }

    std::optional<SharedSampleData> shared_data() const override {
        return SharedSampleData{format_, buffer_.shared_ref(), planes_};
    }

private:
    // References into the sample, so this view must be gone before the sample is.
    const shared_pool::SharedBuffer& buffer_;
    const std::vector<VideoSamplePacketSharedDataPlane>& planes_;
    VideoSampleFormat format_;
};

}  // namespace

SharedVideoSample::SharedVideoSample(std::vector<VideoSamplePacketSharedDataPlane> planes,
                                     std::unique_ptr<shared_pool::SharedBuffer> buffer, time::Time time,
                                     std::uint32_t width, std::uint32_t height, VideoSampleFormat format)
    : planes_(std::move(planes)),
      buffer_(std::move(buffer)),
      time_(time),
      width_(width),
      height_(height),
      format_(format) {}

std::unique_ptr<VideoSampleData> SharedVideoSample::data() const {
    // Needs a buffer that is not null.
    return std::make_unique<SharedVideoSampleData>(*buffer_, planes_, format_);
}

base::Result<VideoSampleRef> into_shared_video_sample(VideoSampleRef sample, shared_pool::ProducerPool& pool) {
    std::vector<VideoSamplePacketSharedDataPlane> table;
    std::unique_ptr<shared_pool::SharedBuffer> buffer;
    VideoSampleFormat format{};
    {
        const auto data = sample->data();
        // Returns before anything is allocated, so the pool is not touched for such a frame.
        if (data->shared_data()) return sample;
        const VideoSamplePlanes planes = data->planes();
        format = planes.format;
        // Summed in 64 bits so that the limit check sees the true total; once it has passed, the
        // 32-bit offsets below cannot overflow.
        std::uint64_t total = 0;
        for (const auto& p : planes.planes) total += p.data.size();
        // Plane tables hold 32-bit offsets and sizes.
        if (total > std::numeric_limits<std::uint32_t>::max())
            return base::fail("Frame of " + std::to_string(total) + " bytes is too large for a shared buffer");
        auto allocated = shared_pool::producer_pool_allocate(pool, total);
        if (!allocated) return base::fail(std::move(allocated.error()));
        buffer = std::move(*allocated);
        const auto dst = buffer->bytes_mut();
        std::uint32_t offset = 0;
        for (const auto& p : planes.planes) {
            const auto size = static_cast<std::uint32_t>(p.data.size());
            // An empty plane may have a null pointer, which memcpy does not allow even for zero
            // bytes. It still gets a table entry, so plane numbers stay the same.
            if (size) std::memcpy(dst.data() + offset, p.data.data(), size);
            table.push_back({offset, size, p.bytes_per_row});
            // Planes of 3840 and 1920 bytes land at offsets 0 and 3840. Row padding is copied too,
            // which keeps the original strides valid.
            offset += size;
        }
    }
    return std::make_shared<SharedVideoSample>(std::move(table), std::move(buffer), sample->time(), sample->width(),
                                               sample->height(), format);
}

}  // namespace quenda::sample
