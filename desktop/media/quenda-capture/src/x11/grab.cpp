#include "grab.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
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

namespace {

// Four pixels at a time in the lanes of one vector; the compiler gives plain SSE2 for it.
using Pixels = std::uint32_t __attribute__((vector_size(16)));
constexpr std::size_t kPixelsPerVector = sizeof(Pixels) / 4;

// Pixels as little-endian words: blue in the low byte, the fourth byte in the high one.
constexpr std::uint32_t kOpaque = 0xFF000000u;

template <class Word>
Word opaque(Word p) {
    return p | kOpaque;
}

// Red and blue change places, green stays, and the fourth byte becomes 255.
template <class Word>
Word swapped_opaque(Word p) {
    return (p & 0x0000FF00u) | ((p >> 16) & 0x000000FFu) | ((p & 0x000000FFu) << 16) | kOpaque;
}

// One row in a single pass: each pixel is read once and written once, converted on its way.
template <bool kSwap>
void convert_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    std::size_t i = 0;
    for (; i + 4 * kPixelsPerVector <= pixels; i += 4 * kPixelsPerVector) {
        Pixels v[4];
        std::memcpy(v, src + 4 * i, sizeof(v));
        for (auto& p : v) p = kSwap ? swapped_opaque(p) : opaque(p);
        std::memcpy(dst + 4 * i, v, sizeof(v));
    }
    for (; i < pixels; ++i) {
        std::uint32_t p;
        std::memcpy(&p, src + 4 * i, 4);
        p = kSwap ? swapped_opaque(p) : opaque(p);
        std::memcpy(dst + 4 * i, &p, 4);
    }
}

}  // namespace

void copy_pixels(const GrabbedImage& image, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                 std::span<std::uint8_t> out, std::uint32_t out_stride, bool rgba) {
    static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");
    // The box, clamped to the image; columns left of 0 stay at the start of each row.
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(x) + w, image.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(y) + h, image.height);
    if (right <= left || bottom <= top) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return;
    }
    const std::size_t columns = std::size_t(right - left);
    const std::size_t row_bytes = columns * 4;
    const std::size_t rows = std::min<std::size_t>(std::size_t(bottom - top), h);
    // Only what the image does not cover is cleared: the end of each row, then the rows below.
    const std::size_t row_tail = out_stride > row_bytes ? out_stride - row_bytes : 0;
    for (std::size_t out_row = 0; out_row < rows; ++out_row) {
        const std::uint8_t* src =
            image.pixels + (std::size_t(top) + out_row) * image.stride() + std::size_t(left) * 4;
        std::uint8_t* dst = out.data() + out_row * out_stride;
        if (rgba) {
            convert_row<true>(src, dst, columns);
        } else {
            convert_row<false>(src, dst, columns);
        }
        if (row_tail > 0) std::memset(dst + row_bytes, 0, row_tail);
    }
    const std::size_t covered = std::min(out.size(), (rows - 1) * std::size_t(out_stride) + row_bytes + row_tail);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(covered), out.end(), std::uint8_t{0});
}

}  // namespace quenda::capture::x11
