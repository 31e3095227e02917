#pragma once

// Surfaces that frames are drawn on, and the read-back of a drawn surface into a frame.

#include <quenda/base/error.hpp>
#include <quenda/render/canvas.hpp>
#include <quenda/render/frame.hpp>

#include <cairo.h>

#include <memory>

namespace quenda::render {

// One reference to a raster surface of premultiplied BGRA pixels.
class RasterSurface {
public:
    explicit RasterSurface(cairo_surface_t* surface) : surface_(surface) {}
    ~RasterSurface() { cairo_surface_destroy(surface_); }
    RasterSurface(RasterSurface&& o) noexcept : surface_(std::exchange(o.surface_, nullptr)) {}
    RasterSurface& operator=(RasterSurface&&) = delete;
    RasterSurface(const RasterSurface&) = delete;

    [[nodiscard]] cairo_surface_t* get() { return surface_; }

private:
    cairo_surface_t* surface_;
};

// A W × H raster surface, or "Unable to create raster surface with dimensions WxH".
base::Result<RasterSurface> create_raster_surface(int width, int height);

// The surface's pixels as a BGRA frame of W × H with rows W × 4 bytes apart, written into
// a buffer of the pool when there is one; the buffer goes back to the pool on failure. The
// rows are copied in bands across `workers` when given.
base::Result<sample::VideoSampleRef> read_back(cairo_surface_t* surface, shared_pool::ProducerPool* pool,
                                               RowWorkers* workers = nullptr);

// Owns the surface a video renderer draws its frames on.
class SurfaceManager {
public:
    virtual ~SurfaceManager() = default;
    // The same canvas on every call: what one frame drew stays until the next draws over it.
    virtual Canvas& canvas() = 0;
    // The drawn frame, read back (see read_back); the surface is left as it was.
    virtual base::Result<sample::VideoSampleRef> finish(shared_pool::ProducerPool* pool) = 0;
};

class CpuSurfaceManager : public SurfaceManager {
public:
    CpuSurfaceManager(RasterSurface surface, RowWorkers& workers)
        : surface_(std::move(surface)), workers_(&workers) {}
    Canvas& canvas() override;
    base::Result<sample::VideoSampleRef> finish(shared_pool::ProducerPool* pool) override;

private:
    RasterSurface surface_;
    RowWorkers* workers_;
    std::unique_ptr<Canvas> canvas_;
};

// Drawing on a graphics processor: this build has no GPU backend, so creation always fails
// with "Failed to get hardware adapter and device".
class GpuSurfaceManager {
public:
    static base::Result<std::unique_ptr<SurfaceManager>> create(int width, int height);
};

// The GPU manager when it can be made, else (logged) the CPU manager.
base::Result<std::unique_ptr<SurfaceManager>> create_surface_manager(int width, int height,
                                                                    RowWorkers& workers = RowWorkers::shared());

}  // namespace quenda::render
