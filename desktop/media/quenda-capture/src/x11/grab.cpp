#include "grab.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include <xcb/composite.h>

namespace quenda::capture::x11 {

base::Result<std::unique_ptr<ShmSegment>> ShmSegment::create(std::shared_ptr<XConnection> x, std::size_t bytes) {
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return base::fail("Failed to create shared memory for screen grabs", base::last_os_error());
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        auto error = base::last_os_error();
        ::shmctl(id, IPC_RMID, nullptr);
        return base::fail("Failed to map shared memory for screen grabs", std::move(error));
    }
    const xcb_shm_seg_t segment = xcb_generate_id(x->get());
    xcb_generic_error_t* error = xcb_request_check(x->get(), xcb_shm_attach_checked(x->get(), segment, id, 0));
    // Both sides hold it now (or the server never will): removal waits for the last detach.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error || x->failed()) {
        ::shmdt(address);
        return std::unexpected(request_error("ShmAttach failed", error));
    }
    return std::unique_ptr<ShmSegment>(
        new ShmSegment(std::move(x), static_cast<std::uint8_t*>(address), bytes, segment));
}

ShmSegment::~ShmSegment() {
    xcb_shm_detach(x_->get(), segment_);
    xcb_flush(x_->get());
    ::shmdt(data_);
}

base::Result<GrabbedImage> grab(const std::shared_ptr<XConnection>& x, std::unique_ptr<ShmSegment>& segment,
                                xcb_drawable_t drawable, std::int16_t left, std::int16_t top, std::uint16_t width,
                                std::uint16_t height) {
    const std::size_t bytes = std::size_t(width) * height * 4;
    if (bytes == 0) return GrabbedImage{nullptr, width, height};
    if (!segment || segment->size() < bytes) {
        segment.reset();
        auto fresh = ShmSegment::create(x, bytes);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        segment = std::move(*fresh);
    }
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        x->get(),
        xcb_shm_get_image(x->get(), drawable, left, top, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          segment->segment(), 0),
        &error));
    if (!reply) return std::unexpected(request_error("ShmGetImage failed", error));
    if (reply->size < bytes) return base::fail("Unsupported X pixel format");
    return GrabbedImage{segment->data(), width, height};
}

base::Result<WindowPixmap> name_window_pixmap(const XConnection& x, xcb_window_t window) {
    xcb_composite_redirect_window(x.get(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    WindowPixmap out;
    out.pixmap = xcb_generate_id(x.get());
    xcb_generic_error_t* error =
        xcb_request_check(x.get(), xcb_composite_name_window_pixmap_checked(x.get(), window, out.pixmap));
    if (error) {
        out.pixmap = XCB_NONE;
        return std::unexpected(request_error("NameWindowPixmap failed", error));
    }
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), out.pixmap), &error));
    if (!geometry) {
        xcb_free_pixmap(x.get(), out.pixmap);
        return std::unexpected(request_error("GetGeometry failed", error));
    }
    out.width = geometry->width;
    out.height = geometry->height;
    return out;
}

void free_pixmap(const XConnection& x, WindowPixmap& pixmap) {
    if (pixmap.pixmap != XCB_NONE) xcb_free_pixmap(x.get(), pixmap.pixmap);
    pixmap.pixmap = XCB_NONE;
}

base::Result<GrabbedImage> grab_window(const std::shared_ptr<XConnection>& x, std::unique_ptr<ShmSegment>& segment,
                                       xcb_window_t window) {
    auto pixmap = name_window_pixmap(*x, window);
    if (!pixmap) return std::unexpected(std::move(pixmap.error()));
    auto image = grab(x, segment, pixmap->pixmap, 0, 0, pixmap->width, pixmap->height);
    free_pixmap(*x, *pixmap);
    return image;
}

void copy_pixels(const GrabbedImage& image, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                 std::span<std::uint8_t> out, std::uint32_t out_stride, bool rgba) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    // The box, clamped to the image; columns left of 0 stay at the start of each row.
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(x) + w, image.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(y) + h, image.height);
    if (right <= left || bottom <= top) return;
    const std::size_t columns = std::size_t(right - left);
    for (std::int64_t row = top; row < bottom; ++row) {
        const std::size_t out_row = std::size_t(row - top);
        if (out_row >= h) break;
        const std::uint8_t* src = image.pixels + std::size_t(row) * image.stride() + std::size_t(left) * 4;
        std::uint8_t* dst = out.data() + out_row * out_stride;
        if (rgba) {
            for (std::size_t i = 0; i < columns; ++i) {
                dst[4 * i] = src[4 * i + 2];
                dst[4 * i + 1] = src[4 * i + 1];
                dst[4 * i + 2] = src[4 * i];
                dst[4 * i + 3] = 255;
            }
        } else {
            std::memcpy(dst, src, columns * 4);
            for (std::size_t i = 0; i < columns; ++i) dst[4 * i + 3] = 255;
        }
    }
}

}  // namespace quenda::capture::x11
