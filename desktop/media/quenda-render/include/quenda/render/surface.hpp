#pragma once

// Surfaces that frames are drawn on, and the read-back of a drawn surface into a frame.

#include <quenda/base/error.hpp>
#include <quenda/render/canvas.hpp>
#include <quenda/render/frame.hpp>

#include <cairo.h>

#include <cstddef>
#include <cstdint>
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

// The pixels of a BGRA picture (rows `stride` bytes apart, both sides even) as NV12 in
// limited-range BT.601: the bytes libswscale gives for the whole picture with point sampling
// (the encoder's own conversion), converted in bands of row pairs across `workers` when given.
// `nv12` holds width × height luma bytes, then the chroma rows, width bytes each.
void bgra_to_nv12(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* nv12, RowWorkers* workers = nullptr);

// The surface's pixels as a frame of W × H, written into a buffer of the pool when there is
// one (the buffer goes back to the pool on failure), else into one of `recycler` when given.
// BGRA: rows W × 4 bytes apart, copied; NV12 (both sides even): converted as bgra_to_nv12
// does. The rows are done in bands across `workers` when given.
base::Result<sample::VideoSampleRef> read_back(cairo_surface_t* surface, shared_pool::ProducerPool* pool,
                                               RowWorkers* workers = nullptr,
                                               sample::VideoSampleFormat format = sample::VideoSampleFormat::BGRA,
                                               FrameRecycler* recycler = nullptr);

// Owns the surface a video renderer draws its frames on.
class SurfaceManager {
public:
    virtual ~SurfaceManager() = default;
    // The same canvas on every call: what one frame drew stays until the next draws over it.
    virtual Canvas& canvas() = 0;
    // The drawn frame, read back (see read_back); the surface is left as it was.
    virtual base::Result<sample::VideoSampleRef> finish(shared_pool::ProducerPool* pool) = 0;
};

// Frames read back in `format` (BGRA, or NV12 for a surface of even sides); frames outside a
// pool reuse the buffers of frames already let go.
class CpuSurfaceManager : public SurfaceManager {
public:
    CpuSurfaceManager(RasterSurface surface, RowWorkers& workers,
                      sample::VideoSampleFormat format = sample::VideoSampleFormat::BGRA)
        : surface_(std::move(surface)), workers_(&workers), format_(format) {}
    Canvas& canvas() override;
    base::Result<sample::VideoSampleRef> finish(shared_pool::ProducerPool* pool) override;

private:
    // Enough for the frames a consumer holds at once: the export's queue and its encoder.
    static constexpr std::size_t kSpareFrames = 8;

    RasterSurface surface_;
    RowWorkers* workers_;
    sample::VideoSampleFormat format_;
    FrameRecycler recycler_{kSpareFrames};
    std::unique_ptr<Canvas> canvas_;
};

// Drawing on a graphics processor: this build has no GPU backend, so creation always fails
// with "Failed to get hardware adapter and device".
class GpuSurfaceManager {
public:
    static base::Result<std::unique_ptr<SurfaceManager>> create(int width, int height);
};

// The GPU manager when it can be made, else (logged) the CPU manager, its frames in `format`.
base::Result<std::unique_ptr<SurfaceManager>> create_surface_manager(
    int width, int height, RowWorkers& workers = RowWorkers::shared(),
    sample::VideoSampleFormat format = sample::VideoSampleFormat::BGRA);

}  // namespace quenda::render
