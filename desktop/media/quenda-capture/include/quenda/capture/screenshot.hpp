#pragma once

// Still pictures of displays and windows for thumbnails, taken without a capture session.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/capture/capture_source.hpp>
#include <quenda/sample/video.hpp>

namespace quenda::capture {

// One picture in memory: width × height × 4 bytes, blue, green, red and an unused byte.
class ScreenshotSample final : public sample::NativeVideoSample {
public:
    ScreenshotSample(std::vector<std::uint8_t> data, std::uint32_t width, std::uint32_t height)
        : data_(std::move(data)), width_(width), height_(height) {}
    [[nodiscard]] std::uint32_t width() const override { return width_; }
    [[nodiscard]] std::uint32_t height() const override { return height_; }
    [[nodiscard]] time::Time time() const override { return time::Time{0, 1}; }
    [[nodiscard]] std::unique_ptr<sample::VideoSampleData> data() const override;
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return data_; }

private:
    std::vector<std::uint8_t> data_;
    std::uint32_t width_;
    std::uint32_t height_;
};

struct ScreenshotRequest {
    std::vector<SourceRef> sources;
    float scale = 2.0f;  // 1.0 keeps the captured size, 2.0 halves it
};

using Screenshots = std::unordered_map<std::string, std::shared_ptr<const ScreenshotSample>, base::FxHash>;

// Nothing to do here: the X server reports pixels, not scaled points.
void enable_screenshot_dpi_awareness();
// Pictures keyed by source id; a source whose picture fails is logged and missing.
base::Result<Screenshots> take_screenshots(ScreenshotRequest request);

// Nearest-neighbour reduction of a width × height BGRA picture by `scale`.
std::vector<std::uint8_t> scale_picture(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                        std::uint32_t height, float scale, std::uint32_t& out_width,
                                        std::uint32_t& out_height);

}  // namespace quenda::capture
