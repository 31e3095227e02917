#include <quenda/render/surface.hpp>

#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/scaler.hpp>
#include <quenda/log/log.hpp>

#include <atomic>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace quenda::render {
namespace {

constexpr std::string_view kSurfaceTarget = "quenda_render::video::pipeline::surface";
// Band heights one thread keeps converters for (a frame's bands take one or two heights).
constexpr std::size_t kScalersPerThread = 4;


// One converter per band height on each thread that converts: a libswscale context is used
// by one thread at a time, and made once.
avbridge::Scaler* band_scaler(std::uint32_t width, std::uint32_t rows) {
    struct Entry {
        std::uint32_t width;
        std::uint32_t rows;
        avbridge::Scaler scaler;
    };
    thread_local std::vector<Entry> scalers;
    for (auto& entry : scalers)
        if (entry.width == width && entry.rows == rows) return &entry.scaler;
    auto made = avbridge::Scaler::create(avbridge::PixelFormat::BGRA, width, rows, avbridge::PixelFormat::NV12, width,
                                         rows, avbridge::ScaleFlags::Point);
    if (!made) return nullptr;
    if (scalers.size() >= kScalersPerThread) scalers.erase(scalers.begin());
    scalers.push_back(Entry{width, rows, std::move(*made)});
    return &scalers.back().scaler;
}

}  // namespace

base::Result<RasterSurface> create_raster_surface(int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS || width <= 0 || height <= 0) {
        cairo_surface_destroy(surface);
        return base::fail("Unable to create raster surface with dimensions " + std::to_string(width) + "x" +
                          std::to_string(height));
    }
    return RasterSurface(surface);
}

bool bgra_to_nv12(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* nv12, RowWorkers* workers) {
    std::atomic<bool> failed{false};
    std::uint8_t* const chroma = nv12 + std::size_t{width} * height;
    // Each band is a picture of its own: point sampling makes each pair of rows its chroma
    // row alone, so the bands together give the whole picture's bytes.
    const auto convert = [&](std::size_t begin_pair, std::size_t end_pair) {
        const auto rows = static_cast<std::uint32_t>(2 * (end_pair - begin_pair));
        avbridge::Scaler* scaler = band_scaler(width, rows);
        if (scaler == nullptr) {
            failed = true;
            return;
        }
        const std::size_t top = 2 * begin_pair;
        avbridge::VideoFrame in(avbridge::PixelFormat::BGRA, width, rows);
        in.set_plane(0, const_cast<std::uint8_t*>(bgra + top * stride), static_cast<int>(stride));
        avbridge::VideoFrame out(avbridge::PixelFormat::NV12, width, rows);
        out.set_plane(0, nv12 + top * width, static_cast<int>(width));
        out.set_plane(1, chroma + begin_pair * width, static_cast<int>(width));
        if (auto ran = scaler->run(in, out); !ran) failed = true;
    };
    const std::size_t pairs = height / 2;
    if (workers != nullptr)
        workers->run(pairs, convert);
    else
        convert(0, pairs);
    return !failed;
}

base::Result<sample::VideoSampleRef> read_back(cairo_surface_t* surface, shared_pool::ProducerPool* pool,
                                               RowWorkers* workers, sample::VideoSampleFormat format,
                                               FrameRecycler* recycler) {
    const auto width = static_cast<std::size_t>(cairo_image_surface_get_width(surface));
    const auto height = static_cast<std::size_t>(cairo_image_surface_get_height(surface));
    const bool nv12 = format == sample::VideoSampleFormat::NV12;
    if (nv12 && (width % 2 != 0 || height % 2 != 0)) return base::fail("Unable to read pixels from image");
    const std::size_t row = nv12 ? width : width * 4;
    const std::size_t size = nv12 ? width * height * 3 / 2 : row * height;
    // Every byte is written.
    std::vector<std::uint8_t> recycled;
    std::optional<FrameBuffer<std::uint8_t>> buffer;
    std::span<std::uint8_t> out;
    if (pool == nullptr && recycler != nullptr) {
        recycled = recycler->take(size);
        out = recycled;
    } else {
        auto allocated = FrameBuffer<std::uint8_t>::allocate_unset(size, pool);
        if (!allocated) return std::unexpected(std::move(allocated.error()));
        buffer.emplace(std::move(*allocated));
        out = buffer->as_mut_slice();
    }
    cairo_surface_flush(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
    // On failure the buffer goes out of scope here, handing a pool buffer straight back.
    if (pixels == nullptr || stride < width * 4 || out.size() < size) return base::fail("Unable to read pixels from image");
    if (nv12) {
        if (!bgra_to_nv12(pixels, stride, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                          out.data(), workers))
            return base::fail("Unable to convert pixels to NV12");
    } else {
        const auto copy = [&](std::size_t begin, std::size_t end) {
            for (std::size_t y = begin; y < end; ++y) std::memcpy(out.data() + y * row, pixels + y * stride, row);
        };
        if (workers != nullptr)
            workers->run(height, copy);
        else
            copy(0, height);
    }
    if (!buffer) buffer.emplace(recycler->share(std::move(recycled)));
    return std::make_shared<const RenderedVideoFrame>(std::move(*buffer), static_cast<std::uint32_t>(width),
                                                      static_cast<std::uint32_t>(height),
                                                      static_cast<std::uint32_t>(row),
                                                      nv12 ? format : sample::VideoSampleFormat::BGRA);
}

Canvas& CpuSurfaceManager::canvas() {
    if (!canvas_) canvas_ = std::make_unique<Canvas>(surface_.get(), *workers_);
    return *canvas_;
}

base::Result<sample::VideoSampleRef> CpuSurfaceManager::finish(shared_pool::ProducerPool* pool) {
    return read_back(surface_.get(), pool, workers_, format_, &recycler_);
}

base::Result<std::unique_ptr<SurfaceManager>> GpuSurfaceManager::create(int /*width*/, int /*height*/) {
    return std::unexpected(
        base::Error("no GPU rendering backend in this build").context("Failed to get hardware adapter and device"));
}

base::Result<std::unique_ptr<SurfaceManager>> create_surface_manager(int width, int height, RowWorkers& workers,
                                                                    sample::VideoSampleFormat format) {
    auto gpu = GpuSurfaceManager::create(width, height);
    if (gpu) {
        QLOG_INFO(kSurfaceTarget, "using accelerated GPU surface manager");
        return gpu;
    }
    QLOG_ERROR(kSurfaceTarget, "failed to initialize gpu surface manager: {}", gpu.error().detailed());
    QLOG_WARN(kSurfaceTarget, "falling back to cpu surface manager, this will result in slow rendering");
    auto surface = create_raster_surface(width, height);
    if (!surface) return std::unexpected(std::move(surface.error()));
    return std::unique_ptr<SurfaceManager>(std::make_unique<CpuSurfaceManager>(std::move(*surface), workers, format));
}

}  // namespace quenda::render
