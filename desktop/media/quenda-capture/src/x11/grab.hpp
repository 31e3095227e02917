#pragma once

// Reading pixels from the X server: a monitor's rectangle of the root window, or a window's
// own contents through its Composite pixmap (so covered parts are still right), both into a
// MIT-SHM segment shared with the server, or a monitor's straight into a frame buffer of the
// shared pool that the server has attached, where the server can also make it opaque itself.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <quenda/base/error.hpp>

#include "x_connection.hpp"

namespace quenda::capture::x11 {

// A System V segment attached to the server. It is marked for removal as soon as both sides
// have attached it, so nothing outlives the process.
class ShmSegment {
public:
    static base::Result<std::unique_ptr<ShmSegment>> create(std::shared_ptr<XConnection> x, std::size_t bytes);
    ~ShmSegment();
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] const std::uint8_t* data() const { return data_; }
    [[nodiscard]] xcb_shm_seg_t segment() const { return segment_; }

private:
    ShmSegment(std::shared_ptr<XConnection> x, std::uint8_t* data, std::size_t size, xcb_shm_seg_t segment)
        : x_(std::move(x)), data_(data), size_(size), segment_(segment) {}
    std::shared_ptr<XConnection> x_;
    std::uint8_t* data_;
    std::size_t size_;
    xcb_shm_seg_t segment_;
};

// An image in the segment: rows of width × 4 bytes, blue, green, red and an unused byte.
struct GrabbedImage {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    [[nodiscard]] std::uint32_t stride() const { return width * 4; }
};

// Grabs the rectangle of `drawable` into `segment`, growing it when too small.
base::Result<GrabbedImage> grab(const std::shared_ptr<XConnection>& x, std::unique_ptr<ShmSegment>& segment,
                                xcb_drawable_t drawable, std::int16_t left, std::int16_t top, std::uint16_t width,
                                std::uint16_t height);

// Grabs like `grab` in bands of rows, all asked for at once: `band_ready(image, first_row,
// rows)` runs for each band in order as soon as the server has filled it, while it fills the
// next, so that the caller's work on a frame overlaps the server's.
using BandReady = std::function<void(const GrabbedImage& image, std::uint32_t first_row, std::uint32_t rows)>;
base::Result<GrabbedImage> grab_in_bands(const std::shared_ptr<XConnection>& x, std::unique_ptr<ShmSegment>& segment,
                                         xcb_drawable_t drawable, std::int16_t left, std::int16_t top,
                                         std::uint16_t width, std::uint16_t height, const BandReady& band_ready);

// grab_in_bands into memory of this process's own that the server has attached as `segment`:
// the rows land from `offset` in it, where this process sees them at `image.pixels`. Memory
// gone `cold` (not written lately) goes in smaller bands, between which this thread brings the
// lines the server writes next into the caches; memory still in them in larger bands, with
// fewer replies to wait for.
base::Status grab_in_bands(const XConnection& x, xcb_shm_seg_t segment, std::size_t offset,
                           const GrabbedImage& image, xcb_drawable_t drawable, std::int16_t left, std::int16_t top,
                           const BandReady& band_ready, bool cold);

// Shared-memory objects of this process attached to the server by their descriptors
// (MIT-SHM 1.2), each once, so that it can write grabs straight into them. An object that
// lost its name is detached within as many lookups as there are attached objects; the rest
// are detached when this goes.
//
// Where the server shares pixmaps and has RENDER, a frame buffer in such an object can also
// be the server's own 32-bit picture: a grab is then one request, in which the server copies
// the root window's pixels and sets the fourth byte, and no pass of this process's own
// touches them.
class AttachedSections {
public:
    explicit AttachedSections(std::shared_ptr<XConnection> x);
    ~AttachedSections();
    AttachedSections(const AttachedSections&) = delete;
    AttachedSections& operator=(const AttachedSections&) = delete;

    // The segment of the object open at `fd`, attached at its first lookup; none when the
    // server cannot attach it (a server without descriptor passing, a connection not over a
    // local socket, a refused attachment).
    std::optional<xcb_shm_seg_t> segment(int fd);
    struct OpaquePicture {
        xcb_render_picture_t picture = XCB_NONE;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
    };
    // A picture over the `width` × `height` pixels from `offset` in the object open at `fd`,
    // made at its first lookup; none when the server cannot make one (see above), or when
    // the root window's pixels are not blue, green and red bytes, so that its grab would
    // differ from the one of ShmGetImage.
    std::optional<OpaquePicture> opaque_picture(int fd, std::uint64_t offset, std::uint16_t width,
                                                std::uint16_t height);
    // Grabs the root window's box at (`left`, `top`) of the picture's size into it, opaque,
    // and waits for the server to have written it. A failure stops the pictures: lookups
    // find none from then on.
    base::Status grab_opaque(const OpaquePicture& picture, std::int16_t left, std::int16_t top);
    [[nodiscard]] std::size_t attached() const { return sections_.size(); }
    // The pictures made so far and still held.
    [[nodiscard]] std::size_t opaque_pictures() const;

private:
    struct Picture {
        std::uint64_t offset;
        std::uint16_t width;
        std::uint16_t height;
        xcb_pixmap_t pixmap;
        xcb_render_picture_t picture;
    };
    struct Section {
        dev_t device;
        ino_t inode;
        int fd;  // a path descriptor of our own, which tells when the object lost its name
        xcb_shm_seg_t segment;
        std::vector<Picture> pictures;
    };
    std::optional<std::size_t> attach(int fd);
    void detach_one_unlinked(std::size_t keep);
    void free_picture(const Picture& picture);
    void release(Section& section);
    bool prepare_pictures();

    std::shared_ptr<XConnection> x_;
    bool usable_;
    bool shares_pixmaps_ = false;
    // Whether pictures may be made: unknown until the first lookup, false once one failed.
    std::optional<bool> pictures_usable_;
    xcb_render_pictformat_t opaque_format_ = XCB_NONE;
    xcb_render_picture_t root_picture_ = XCB_NONE;
    std::vector<Section> sections_;
    std::size_t next_check_ = 0;
};

// A window's off-screen pixmap under automatic Composite redirection, with its size; the
// pixmap is named anew after the window is resized or remapped.
struct WindowPixmap {
    xcb_pixmap_t pixmap = XCB_NONE;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
base::Result<WindowPixmap> name_window_pixmap(const XConnection& x, xcb_window_t window);
void free_pixmap(const XConnection& x, WindowPixmap& pixmap);

// One grab of a window's whole contents, through a fresh pixmap.
base::Result<GrabbedImage> grab_window(const std::shared_ptr<XConnection>& x, std::unique_ptr<ShmSegment>& segment,
                                       xcb_window_t window);

// Copies `image` into `out` (rows of out_stride bytes) for the box [x, x+w) × [y, y+h) of the
// image, clamped to it; bytes the image does not cover are 0. The fourth byte becomes 255 and,
// with `rgba`, red and blue change places.
void copy_pixels(const GrabbedImage& image, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                 std::span<std::uint8_t> out, std::uint32_t out_stride, bool rgba);

// copy_pixels in steps, for an image that arrives in bands of rows: each band's rows are
// copied as it comes, and what the box does not cover is cleared once every row is in.
class PixelCopy {
public:
    PixelCopy(std::uint32_t image_width, std::uint32_t image_height, std::int32_t x, std::int32_t y, std::uint32_t w,
              std::uint32_t h, std::span<std::uint8_t> out, std::uint32_t out_stride, bool rgba);
    // The box's rows among the image's rows [first_row, first_row + rows).
    void copy_rows(const GrabbedImage& image, std::uint32_t first_row, std::uint32_t rows);
    void finish();

private:
    std::span<std::uint8_t> out_;
    std::uint32_t out_stride_;
    bool rgba_;
    std::size_t left_ = 0;
    std::size_t top_ = 0;
    std::size_t columns_ = 0;
    std::size_t rows_ = 0;  // 0 when the box misses the image
};

}  // namespace quenda::capture::x11
