/*
 * Frames hand out their pixels as planes through short-lived FrameData views that own nothing, so
 * a frame has to outlive the views it returns. NV12 bytes are split into luma and chroma at one
 * offset, which the memory view and the shared view both use. Pixel vectors go round a loop: take
 * hands one out, share wraps it for readers, and the last reader's release sends it back to the
 * spares.
 */
#include <quenda/render/frame.hpp>

#include <algorithm>

namespace quenda::render {
namespace {

// The planes over every byte the frame holds (NV12: luma, then chroma from `height` rows
// on); the shared form only for pool buffers.
class FrameData : public sample::VideoSampleData {
public:
    FrameData(std::span<const std::uint8_t> bytes, std::uint32_t bytes_per_row, std::uint32_t height,
              sample::VideoSampleFormat format, const shared_pool::SharedBufferRef* shared)
        : bytes_(bytes), bytes_per_row_(bytes_per_row), format_(format), shared_(shared) {
        // The minimum keeps the split inside a buffer shorter than its luma plane, leaving chroma
        // empty. With 1920 bytes per row and 1080 rows luma ends at 2073600, and a full buffer of
        // 3110400 bytes leaves 1036800 for chroma.
        if (format_ == sample::VideoSampleFormat::NV12)
            luma_size_ = std::min<std::size_t>(bytes_.size(), std::size_t{bytes_per_row} * height);
        else
            luma_size_ = bytes_.size();
    }

    [[nodiscard]] sample::VideoSamplePlanes planes() const override {
        sample::VideoSamplePlanes out{format_, {sample::VideoSamplePlane{bytes_.first(luma_size_), bytes_per_row_}}};
        if (format_ == sample::VideoSampleFormat::NV12)
            out.planes.push_back(sample::VideoSamplePlane{bytes_.subspan(luma_size_), bytes_per_row_});
        return out;
    }

    [[nodiscard]] std::optional<sample::SharedSampleData> shared_data() const override {
        if (shared_ == nullptr) return std::nullopt;
        sample::SharedSampleData out{
            format_, *shared_,
            {sample::VideoSamplePacketSharedDataPlane{0, static_cast<std::uint32_t>(luma_size_), bytes_per_row_}}};
        if (format_ == sample::VideoSampleFormat::NV12)
            out.planes.push_back(sample::VideoSamplePacketSharedDataPlane{
                static_cast<std::uint32_t>(luma_size_), static_cast<std::uint32_t>(bytes_.size() - luma_size_),
                bytes_per_row_});
        return out;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint32_t bytes_per_row_;
    sample::VideoSampleFormat format_;
    const shared_pool::SharedBufferRef* shared_;
    std::size_t luma_size_ = 0;
};

}  // namespace

FrameRecycler::FrameRecycler(std::size_t kept) : spares_(std::make_shared<base::SpareBuffers>(kept)) {}

std::vector<std::uint8_t> FrameRecycler::take(std::size_t size) { return spares_->take(size); }

FrameBuffer<std::uint8_t> FrameRecycler::share(std::vector<std::uint8_t> bytes) {
    // The deleter holds the spares weakly: a frame that outlives the recycler frees its vector
    // instead of keeping the spares alive.
    const std::weak_ptr<base::SpareBuffers> home = spares_;
    auto* held = new std::vector<std::uint8_t>(std::move(bytes));
    std::shared_ptr<const std::vector<std::uint8_t>> shared(held, [home](const std::vector<std::uint8_t>* v) {
        // Taking ownership first frees the vector object on both paths, whether or not its storage
        // was moved out. The const_cast is allowed because the object was created non-const.
        std::unique_ptr<std::vector<std::uint8_t>> owned(const_cast<std::vector<std::uint8_t>*>(v));
        if (const auto spares = home.lock()) spares->give_back(std::move(*owned));
    });
    return FrameBuffer<std::uint8_t>(FrameBuffer<std::uint8_t>::Arc{std::move(shared)});
}

std::size_t FrameRecycler::spare_count() const { return spares_->count(); }

std::unique_ptr<sample::VideoSampleData> RenderedVideoFrame::data() const {
    return std::make_unique<FrameData>(buffer_.as_slice(), bytes_per_row_, height_, format_, buffer_.shared_ref());
}

std::unique_ptr<sample::VideoSampleData> ImageVideoFrame::data() const {
    return std::make_unique<FrameData>(*pixels_, bytes_per_row_, height_, format_, nullptr);
}

}  // namespace quenda::render
