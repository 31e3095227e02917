#include <quenda/render/frame.hpp>

namespace quenda::render {
namespace {

// One plane over every byte the frame holds; the shared form only for pool buffers.
class FrameData : public sample::VideoSampleData {
public:
    FrameData(std::span<const std::uint8_t> bytes, std::uint32_t bytes_per_row, sample::VideoSampleFormat format,
              const shared_pool::SharedBufferRef* shared)
        : bytes_(bytes), bytes_per_row_(bytes_per_row), format_(format), shared_(shared) {}

    [[nodiscard]] sample::VideoSamplePlanes planes() const override {
        return {format_, {sample::VideoSamplePlane{bytes_, bytes_per_row_}}};
    }

    [[nodiscard]] std::optional<sample::SharedSampleData> shared_data() const override {
        if (shared_ == nullptr) return std::nullopt;
        return sample::SharedSampleData{
            format_, *shared_,
            {sample::VideoSamplePacketSharedDataPlane{0, static_cast<std::uint32_t>(bytes_.size()), bytes_per_row_}}};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint32_t bytes_per_row_;
    sample::VideoSampleFormat format_;
    const shared_pool::SharedBufferRef* shared_;
};

}  // namespace

std::unique_ptr<sample::VideoSampleData> RenderedVideoFrame::data() const {
    return std::make_unique<FrameData>(buffer_.as_slice(), bytes_per_row_, format_, buffer_.shared_ref());
}

std::unique_ptr<sample::VideoSampleData> ImageVideoFrame::data() const {
    return std::make_unique<FrameData>(*pixels_, bytes_per_row_, format_, nullptr);
}

}  // namespace quenda::render
