#include <quenda/render/surface.hpp>

#include <quenda/log/log.hpp>

#include <cstring>

namespace quenda::render {
namespace {

constexpr std::string_view kSurfaceTarget = "quenda_render::video::pipeline::surface";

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

base::Result<sample::VideoSampleRef> read_back(cairo_surface_t* surface, shared_pool::ProducerPool* pool,
                                               RowWorkers* workers) {
    const auto width = static_cast<std::size_t>(cairo_image_surface_get_width(surface));
    const auto height = static_cast<std::size_t>(cairo_image_surface_get_height(surface));
    const std::size_t row = width * 4;
    auto buffer = FrameBuffer<std::uint8_t>::allocate_unset(row * height, pool);  // every row is copied
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    cairo_surface_flush(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
    const auto out = buffer->as_mut_slice();
    // On failure the buffer goes out of scope here, handing a pool buffer straight back.
    if (pixels == nullptr || stride < row || out.size() < row * height)
        return base::fail("Unable to read pixels from image");
    const auto copy = [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) std::memcpy(out.data() + y * row, pixels + y * stride, row);
    };
    if (workers != nullptr)
        workers->run(height, copy);
    else
        copy(0, height);
    return std::make_shared<const RenderedVideoFrame>(std::move(*buffer), static_cast<std::uint32_t>(width),
                                                      static_cast<std::uint32_t>(height),
                                                      static_cast<std::uint32_t>(row), sample::VideoSampleFormat::BGRA);
}

Canvas& CpuSurfaceManager::canvas() {
    if (!canvas_) canvas_ = std::make_unique<Canvas>(surface_.get(), *workers_);
    return *canvas_;
}

base::Result<sample::VideoSampleRef> CpuSurfaceManager::finish(shared_pool::ProducerPool* pool) {
    return read_back(surface_.get(), pool, workers_);
}

base::Result<std::unique_ptr<SurfaceManager>> GpuSurfaceManager::create(int /*width*/, int /*height*/) {
    return std::unexpected(
        base::Error("no GPU rendering backend in this build").context("Failed to get hardware adapter and device"));
}

base::Result<std::unique_ptr<SurfaceManager>> create_surface_manager(int width, int height, RowWorkers& workers) {
    auto gpu = GpuSurfaceManager::create(width, height);
    if (gpu) {
        QLOG_INFO(kSurfaceTarget, "using accelerated GPU surface manager");
        return gpu;
    }
    QLOG_ERROR(kSurfaceTarget, "failed to initialize gpu surface manager: {}", gpu.error().detailed());
    QLOG_WARN(kSurfaceTarget, "falling back to cpu surface manager, this will result in slow rendering");
    auto surface = create_raster_surface(width, height);
    if (!surface) return std::unexpected(std::move(surface.error()));
    return std::unique_ptr<SurfaceManager>(std::make_unique<CpuSurfaceManager>(std::move(*surface), workers));
}

}  // namespace quenda::render
