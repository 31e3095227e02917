/*
 * Takes one still picture of each requested monitor or window and returns them keyed by source id.
 * take_screenshots first checks the scale and the kind of all sources, then opens one connection
 * that the grabs share; each picture is copied out of its grab and resized if the scale is not 1.
 * A wrong argument fails the whole request, while a failed grab is logged and only leaves that
 * source out of the result.
 */
#include <quenda/capture/screenshot.hpp>

#include <cmath>
#include <limits>

#include <quenda/capture/screen_source.hpp>
#include <quenda/log/log.hpp>

#include "grab.hpp"

namespace quenda::capture {

namespace {

constexpr auto kScreenshotTarget = "quenda_capture::windows::screenshot";

// Shows a screenshot as a single BGRA plane with rows of width × 4 bytes and no padding. It holds
// a reference and not a copy, so the sample must outlive it. There is no shared-memory form to
// offer.
class ScreenshotData final : public sample::VideoSampleData {
public:
    explicit ScreenshotData(const ScreenshotSample& sample) : sample_(sample) {}
    [[nodiscard]] sample::VideoSamplePlanes planes() const override {
        return {sample::VideoSampleFormat::BGRA, {{sample_.bytes(), sample_.width() * 4}}};
    }
    [[nodiscard]] std::optional<sample::SharedSampleData> shared_data() const override { return std::nullopt; }

private:
    const ScreenshotSample& sample_;
};

// Float to unsigned 32-bit toward zero: negative or NaN give 0, too large the largest value.
std::uint32_t to_u32(float value) {
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0.
    if (!(value > 0)) return 0;
    // 4294967296 is 2^32, which a float holds exactly, unlike 2^32 − 1. The conversion below is
    // undefined for values this large, so they must be caught first.
    if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

base::Result<std::shared_ptr<const ScreenshotSample>> picture(const std::shared_ptr<x11::XConnection>& x,
                                                              const NativeScreenSource& source, float scale) {
    std::unique_ptr<x11::ShmSegment> segment;
    // A monitor is grabbed as its rectangle of the root window, a window by its own grab. The
    // pixels are then copied, so the result doesn't depend on `segment`, which ends with this
    // call.
    base::Result<x11::GrabbedImage> image = [&]() -> base::Result<x11::GrabbedImage> {
        if (auto* d = source.display())
            return x11::grab(x, segment, x->root(), static_cast<std::int16_t>(d->x), static_cast<std::int16_t>(d->y),
                             static_cast<std::uint16_t>(d->width), static_cast<std::uint16_t>(d->height));
        return x11::grab_window(x, segment, source.window()->window);
    }();
    if (!image) return std::unexpected(std::move(image.error()));
    std::vector<std::uint8_t> pixels(std::size_t(image->width) * image->height * 4);
    if (!pixels.empty()) std::memcpy(pixels.data(), image->pixels, pixels.size());
    std::uint32_t width = image->width;
    std::uint32_t height = image->height;
    if (scale != 1.0f) pixels = scale_picture(pixels, image->width, image->height, scale, width, height);
    return std::make_shared<const ScreenshotSample>(std::move(pixels), width, height);
}

}  // namespace

std::unique_ptr<sample::VideoSampleData> ScreenshotSample::data() const {
    return std::make_unique<ScreenshotData>(*this);
}

void enable_screenshot_dpi_awareness() {}

// `scale` is a divisor: 1920x1080 at 2 gives 960x540, and output column 10 copies source column
// 20. Each output pixel is one source pixel, without averaging. `pixels` must hold width × height
// × 4 bytes.
std::vector<std::uint8_t> scale_picture(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                        std::uint32_t height, float scale, std::uint32_t& out_width,
                                        std::uint32_t& out_height) {
    out_width = to_u32(float(width) / scale);
    out_height = to_u32(float(height) / scale);
    std::vector<std::uint8_t> out(std::size_t(out_width) * out_height * 4);
    if (out.empty() || width == 0 || height == 0) return out;
    for (std::uint32_t i = 0; i < out_height; ++i) {
        // Rounding can reach one past the last row or column: clamp to it.
        const std::uint32_t row = std::min(to_u32(float(i) * scale), height - 1);
        for (std::uint32_t j = 0; j < out_width; ++j) {
            const std::uint32_t column = std::min(to_u32(float(j) * scale), width - 1);
            std::memcpy(&out[(std::size_t(i) * out_width + j) * 4], &pixels[(std::size_t(row) * width + column) * 4], 4);
        }
    }
    return out;
}

base::Result<Screenshots> take_screenshots(ScreenshotRequest request) {
    // The negated form refuses NaN as well as zero and negative scales.
    if (!(request.scale > 0)) return base::fail("Invalid screenshot scale");
    std::vector<NativeScreenSource> sources;
    for (const auto& source : request.sources) {
        auto screen = NativeScreenSource::from_source(source);
        if (!screen) return base::fail("Source is not a NativeScreenSource");
        sources.push_back(std::move(*screen));
    }
    Screenshots pictures;
    if (sources.empty()) return pictures;
    auto x = x11::XConnection::open();
    for (const auto& source : sources) {
        // Without a connection every source takes the error path, so the caller gets an empty map
        // and not an error. The error is copied because the next source needs it again.
        auto taken = x ? picture(*x, source, request.scale) : std::unexpected(x.error());
        if (!taken) {
            QLOG_ERROR(kScreenshotTarget, "Failed to take screenshot for source '{}': {}", source.id(), taken.error().message());
            continue;
        }
        // A source requested twice keeps its later picture.
        pictures.insert_or_assign(source.id(), std::move(*taken));
    }
    return pictures;
}

}  // namespace quenda::capture
