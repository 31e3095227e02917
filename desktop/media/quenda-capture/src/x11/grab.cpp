#include "grab.hpp"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <xcb/composite.h>

#include <quenda/row_workers/simd_clones.hpp>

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

namespace {

// A segment of at least `bytes`, the one there when it is large enough.
base::Status ensure_segment(const std::shared_ptr<XConnection>& x, std::unique_ptr<ShmSegment>& segment,
                            std::size_t bytes) {
    if (segment && segment->size() >= bytes) return {};
    segment.reset();
    auto fresh = ShmSegment::create(x, bytes);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    segment = std::move(*fresh);
    return {};
}

xcb_shm_get_image_cookie_t ask_image(const XConnection& x, xcb_shm_seg_t segment, xcb_drawable_t drawable,
                                     std::int16_t left, std::int16_t top, std::uint16_t width, std::uint16_t height,
                                     std::size_t offset) {
    return xcb_shm_get_image(x.get(), drawable, left, top, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment,
                             static_cast<std::uint32_t>(offset));
}

base::Status check_image(const XConnection& x, xcb_shm_get_image_cookie_t cookie, std::size_t bytes) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(x.get(), cookie, &error));
    if (!reply) return std::unexpected(request_error("ShmGetImage failed", error));
    if (reply->size < bytes) return base::fail("Unsupported X pixel format");
    return {};
}

// About this many bytes to a band: a few per frame, each large enough that its request and
// reply cost little beside its pixels.
constexpr std::size_t kBandBytes = std::size_t{384} << 10;
// Memory still in the caches is grabbed in larger bands: with nothing to fetch between them,
// fewer replies to wait for (each a wake-up on either side) gain more than a finer overlap.
constexpr std::size_t kWarmBandBytes = std::size_t{768} << 10;
// The first and the last band are short: the server works alone on the first and the caller
// alone on the last.
constexpr std::size_t kEdgeBandBytes = std::size_t{32} << 10;

struct Band {
    std::uint32_t first_row;
    std::uint32_t rows;
};

// The bands of `height` rows of `stride` bytes, in order, covering every row once: one for a
// small image, else a short one at each end and bands of about `band_bytes` between them.
std::vector<Band> plan_bands(std::uint32_t height, std::size_t stride, std::size_t band_bytes) {
    std::vector<Band> bands;
    if (stride * height <= band_bytes) {
        bands.push_back({0, height});
        return bands;
    }
    const auto edge = static_cast<std::uint32_t>(std::max<std::size_t>(kEdgeBandBytes / stride, 1));
    if (height <= 2 * edge) {
        bands.push_back({0, height});
        return bands;
    }
    const std::uint32_t middle = height - 2 * edge;
    const std::size_t middle_bands = (stride * middle + band_bytes - 1) / band_bytes;
    bands.push_back({0, edge});
    std::uint32_t row = edge;
    for (std::size_t i = 0; i < middle_bands; ++i) {
        // Equal shares, the remainder spread over the first ones.
        const auto rows = static_cast<std::uint32_t>(middle / middle_bands + (i < middle % middle_bands ? 1 : 0));
        bands.push_back({row, rows});
        row += rows;
    }
    bands.push_back({row, height - row});
    return bands;
}

}  // namespace

base::Result<GrabbedImage> grab(const std::shared_ptr<XConnection>& x, std::unique_ptr<ShmSegment>& segment,
                                xcb_drawable_t drawable, std::int16_t left, std::int16_t top, std::uint16_t width,
                                std::uint16_t height) {
    const std::size_t bytes = std::size_t(width) * height * 4;
    if (bytes == 0) return GrabbedImage{nullptr, width, height};
    if (auto made = ensure_segment(x, segment, bytes); !made) return std::unexpected(std::move(made.error()));
    const auto cookie = ask_image(*x, segment->segment(), drawable, left, top, width, height, 0);
    if (auto checked = check_image(*x, cookie, bytes); !checked) return std::unexpected(std::move(checked.error()));
    return GrabbedImage{segment->data(), width, height};
}

namespace {

// Asks for the cache lines of [begin, end) with the intent to write them, without waiting
// for them.
void fetch_for_writing(const std::uint8_t* begin, const std::uint8_t* end) {
#if defined(__x86_64__)
    // PREFETCHW where the processor has it (one without it would do nothing with it), else
    // the plain prefetch.
    static const bool prefetchw = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PRFCHW) != 0;
    }();
    for (const std::uint8_t* line = begin; line < end; line += 64) {
        if (prefetchw) {
            __asm__ volatile("prefetchw %0" : : "m"(*line));
        } else {
            __builtin_prefetch(line, 1, 3);
        }
    }
#else
    for (const std::uint8_t* line = begin; line < end; line += 64) __builtin_prefetch(line, 1, 3);
#endif
}

// The grab in bands of about `band_bytes`; with `fetch_ahead`, this core asks for the lines of
// the image's memory that the server is about to write.
base::Status grab_bands(const XConnection& x, xcb_shm_seg_t segment, std::size_t offset, const GrabbedImage& image,
                        xcb_drawable_t drawable, std::int16_t left, std::int16_t top, const BandReady& band_ready,
                        std::size_t band_bytes, bool fetch_ahead) {
    const std::size_t stride = image.stride();
    const std::vector<Band> bands = plan_bands(image.height, stride, band_bytes);
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    cookies.reserve(bands.size());
    // Under a server grab no other client draws between two bands, so that the frame shows
    // one moment, as a single request would. The server, which serves one request at a time,
    // keeps other clients waiting no longer than it would for that request.
    if (bands.size() > 1) xcb_grab_server(x.get());
    for (const Band& band : bands) {
        cookies.push_back(ask_image(x, segment, drawable, left, static_cast<std::int16_t>(top + band.first_row),
                                    static_cast<std::uint16_t>(image.width), static_cast<std::uint16_t>(band.rows),
                                    offset + band.first_row * stride));
    }
    if (bands.size() > 1) xcb_ungrab_server(x.get());
    xcb_flush(x.get());
    // A frame buffer the pool lends again only after others is cold, and one core alone
    // fills cold memory slowly, each line it writes waiting to come from memory. While the
    // server writes one band, this core, whose work on a band is the shorter, asks for the
    // lines the server writes next (up to the middle of the band after the next, which
    // measured best), so that the server's stores find most of them in a cache. (Memory
    // still in the caches gains nothing from it: the lines would only move to this core and
    // back.)
    const std::size_t end = std::size_t(image.height) * stride;
    const auto middle = [&](std::size_t band) {
        return band < bands.size() ? (bands[band].first_row + bands[band].rows / 2) * stride : end;
    };
    std::size_t fetched = bands.size() > 1 ? bands[1].first_row * stride : end;
    const auto fetch_to = [&](std::size_t until) {
        if (!fetch_ahead || until <= fetched) return;
        fetch_for_writing(image.pixels + fetched, image.pixels + until);
        fetched = until;
    };
    fetch_to(middle(1));
    base::Status status;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (!status) {
            // Every answer is awaited all the same: the memory is free for other writers only
            // once the server has served the last band's request.
            Reply<xcb_shm_get_image_reply_t> late(xcb_shm_get_image_reply(x.get(), cookies[i], nullptr));
            continue;
        }
        status = check_image(x, cookies[i], bands[i].rows * stride);
        if (!status) continue;
        band_ready(image, bands[i].first_row, bands[i].rows);
        fetch_to(middle(i + 2));
    }
    return status;
}

}  // namespace

base::Status grab_in_bands(const XConnection& x, xcb_shm_seg_t segment, std::size_t offset,
                           const GrabbedImage& image, xcb_drawable_t drawable, std::int16_t left, std::int16_t top,
                           const BandReady& band_ready, bool cold) {
    return grab_bands(x, segment, offset, image, drawable, left, top, band_ready, cold ? kBandBytes : kWarmBandBytes,
                      cold);
}

base::Result<GrabbedImage> grab_in_bands(const std::shared_ptr<XConnection>& x, std::unique_ptr<ShmSegment>& segment,
                                         xcb_drawable_t drawable, std::int16_t left, std::int16_t top,
                                         std::uint16_t width, std::uint16_t height, const BandReady& band_ready) {
    const std::size_t bytes = std::size_t(width) * height * 4;
    if (bytes == 0) return GrabbedImage{nullptr, width, height};
    if (auto made = ensure_segment(x, segment, bytes); !made) return std::unexpected(std::move(made.error()));
    const GrabbedImage image{segment->data(), width, height};
    if (auto grabbed = grab_bands(*x, segment->segment(), 0, image, drawable, left, top, band_ready, kBandBytes, false);
        !grabbed)
        return std::unexpected(std::move(grabbed.error()));
    return image;
}

namespace {

struct DescriptorSupport {
    bool attaches = false;        // segments by descriptor: MIT-SHM 1.2, over a local socket
    bool shares_pixmaps = false;  // and pixmaps over them
};

// What the server takes by descriptor (a descriptor cannot cross any socket but a local one).
DescriptorSupport descriptor_support(const XConnection& x) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(xcb_get_file_descriptor(x.get()), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_UNIX)
        return {};
    Reply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(x.get(), xcb_shm_query_version(x.get()), nullptr));
    if (!version || !(version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2)))
        return {};
    // Pixmaps over segments whose rows are laid out as a frame's: whole 32-bit pixels.
    return {true, version->shared_pixmaps != 0 && version->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP};
}

bool is_direct(const xcb_render_pictforminfo_t& f, std::uint8_t depth, std::uint16_t alpha_mask) {
    const xcb_render_directformat_t& d = f.direct;
    return f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == depth && d.red_shift == 16 && d.red_mask == 0xFF &&
           d.green_shift == 8 && d.green_mask == 0xFF && d.blue_shift == 0 && d.blue_mask == 0xFF &&
           d.alpha_mask == alpha_mask && (alpha_mask == 0 || d.alpha_shift == 24);
}

}  // namespace

AttachedSections::AttachedSections(std::shared_ptr<XConnection> x) : x_(std::move(x)) {
    const DescriptorSupport support = descriptor_support(*x_);
    usable_ = support.attaches;
    shares_pixmaps_ = support.shares_pixmaps;
}

AttachedSections::~AttachedSections() {
    for (Section& section : sections_) release(section);
    if (root_picture_ != XCB_NONE) xcb_render_free_picture(x_->get(), root_picture_);
    if (!sections_.empty() || root_picture_ != XCB_NONE) xcb_flush(x_->get());
}

void AttachedSections::free_picture(const Picture& picture) {
    xcb_render_free_picture(x_->get(), picture.picture);
    xcb_free_pixmap(x_->get(), picture.pixmap);
}

// Frees the section's pictures and pixmaps, then detaches it: the server keeps a segment's
// memory while a pixmap over it lives.
void AttachedSections::release(Section& section) {
    for (const Picture& p : section.pictures) free_picture(p);
    section.pictures.clear();
    xcb_shm_detach(x_->get(), section.segment);
    ::close(section.fd);
}

std::optional<std::size_t> AttachedSections::attach(int fd) {
    if (!usable_) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    // Objects are told apart by their inodes: a name may come back on another object.
    const auto same_object = [&](const Section& s) { return s.device == st.st_dev && s.inode == st.st_ino; };
    const auto found = std::ranges::find_if(sections_, same_object);
    std::size_t index = static_cast<std::size_t>(found - sections_.begin());
    if (found == sections_.end()) {
        // One descriptor goes to the server (the connection closes it once sent, the server
        // once mapped). The one kept only watches the object's name, as a path. Both are
        // opened anew, not duplicated: a duplicate would share the owner's lock on the object,
        // which marks a live producer, and the server's mapping would keep that lock after
        // the owner let go or died, so a sweep would leave a dead producer's object behind.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int own = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (own < 0) return std::nullopt;
        const int sent = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (sent < 0) {
            ::close(own);
            return std::nullopt;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(x_->get());
        xcb_generic_error_t* error =
            xcb_request_check(x_->get(), xcb_shm_attach_fd_checked(x_->get(), segment, sent, 0));
        if (error || x_->failed()) {
            std::free(error);
            ::close(own);
            // Refused once, refused again: the grabs copy from here on.
            usable_ = false;
            return std::nullopt;
        }
        sections_.push_back({st.st_dev, st.st_ino, own, segment, {}});
        index = sections_.size() - 1;
    }
    detach_one_unlinked(index);
    // The one looked at may have been before this one.
    return static_cast<std::size_t>(std::ranges::find_if(sections_, same_object) - sections_.begin());
}

std::optional<xcb_shm_seg_t> AttachedSections::segment(int fd) {
    const auto index = attach(fd);
    if (!index) return std::nullopt;
    return sections_[*index].segment;
}

// Looks at one object in turn, not the one at `keep`, and detaches it when it lost its name:
// its owner freed it, and the attachment would keep its memory.
void AttachedSections::detach_one_unlinked(std::size_t keep) {
    if (sections_.size() < 2) return;
    next_check_ = next_check_ % sections_.size();
    if (next_check_ == keep) next_check_ = (next_check_ + 1) % sections_.size();
    Section& looked = sections_[next_check_];
    struct stat st {};
    if (::fstat(looked.fd, &st) == 0 && st.st_nlink > 0) {
        ++next_check_;
        return;
    }
    release(looked);
    sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(next_check_));
}

// Finds the server's 32-bit picture format with the fourth byte as alpha and makes the root
// window's picture, once; false when either is missing or the root's pixels are not blue,
// green and red bytes.
bool AttachedSections::prepare_pictures() {
    if (pictures_usable_) return *pictures_usable_;
    pictures_usable_ = false;
    if (!usable_ || !shares_pixmaps_) return false;
    xcb_connection_t* c = x_->get();
    const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
    if (!render || !render->present) return false;
    Reply<xcb_render_query_pict_formats_reply_t> formats(
        xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
    if (!formats) return false;
    xcb_render_pictformat_t opaque = XCB_NONE;
    std::vector<xcb_render_pictformat_t> plain;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
         xcb_render_pictforminfo_next(&it)) {
        if (is_direct(*it.data, 32, 0xFF)) opaque = it.data->id;
        if (is_direct(*it.data, 24, 0)) plain.push_back(it.data->id);
    }
    xcb_render_pictformat_t root_format = XCB_NONE;
    const xcb_visualid_t root_visual = x_->screen().root_visual;
    for (auto screens = xcb_render_query_pict_formats_screens_iterator(formats.get()); screens.rem;
         xcb_render_pictscreen_next(&screens)) {
        for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem;
             xcb_render_pictdepth_next(&depths)) {
            for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem;
                 xcb_render_pictvisual_next(&visuals)) {
                if (visuals.data->visual == root_visual) root_format = visuals.data->format;
            }
        }
    }
    if (opaque == XCB_NONE || std::ranges::find(plain, root_format) == plain.end()) return false;
    // The root's picture takes what its children show, as ShmGetImage of the root does.
    const std::uint32_t inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    const xcb_render_picture_t root = xcb_generate_id(c);
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_render_create_picture_checked(c, root, x_->root(), root_format, XCB_RENDER_CP_SUBWINDOW_MODE,
                                             &inferiors));
    if (error) {
        std::free(error);
        return false;
    }
    root_picture_ = root;
    opaque_format_ = opaque;
    pictures_usable_ = true;
    return true;
}

std::optional<AttachedSections::OpaquePicture> AttachedSections::opaque_picture(int fd, std::uint64_t offset,
                                                                               std::uint16_t width,
                                                                               std::uint16_t height) {
    if (width == 0 || height == 0 || offset > UINT32_MAX || !prepare_pictures()) return std::nullopt;
    const auto index = attach(fd);
    if (!index) return std::nullopt;
    Section& section = sections_[*index];
    const auto found = std::ranges::find_if(section.pictures, [&](const Picture& p) { return p.offset == offset; });
    if (found != section.pictures.end()) {
        if (found->width == width && found->height == height) return OpaquePicture{found->picture, width, height};
        // The buffer at that offset now holds another size of frame.
        free_picture(*found);
        section.pictures.erase(found);
    }
    xcb_connection_t* c = x_->get();
    Picture made{offset, width, height, xcb_generate_id(c), xcb_generate_id(c)};
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_shm_create_pixmap_checked(c, made.pixmap, x_->root(), width, height, 32, section.segment,
                                         static_cast<std::uint32_t>(offset)));
    if (!error) {
        error = xcb_request_check(c, xcb_render_create_picture_checked(c, made.picture, made.pixmap, opaque_format_,
                                                                       0, nullptr));
        if (error) xcb_free_pixmap(c, made.pixmap);
    }
    if (error || x_->failed()) {
        // Refused once, refused again: the grabs go through ShmGetImage from here on.
        std::free(error);
        pictures_usable_ = false;
        return std::nullopt;
    }
    section.pictures.push_back(made);
    return OpaquePicture{made.picture, width, height};
}

base::Status AttachedSections::grab_opaque(const OpaquePicture& picture, std::int16_t left, std::int16_t top) {
    xcb_connection_t* c = x_->get();
    // One request, served at one moment as ShmGetImage is; its check waits for the server to
    // have served it, and so to have written the pixels.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_render_composite_checked(c, XCB_RENDER_PICT_OP_SRC, root_picture_, XCB_NONE, picture.picture, left, top,
                                        0, 0, 0, 0, picture.width, picture.height));
    if (error || x_->failed()) {
        pictures_usable_ = false;
        return std::unexpected(request_error("Composite failed", error));
    }
    return {};
}

std::size_t AttachedSections::opaque_pictures() const {
    std::size_t count = 0;
    for (const Section& section : sections_) count += section.pictures.size();
    return count;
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

// Eight pixels at a time in the lanes of one vector: one AVX2 register, or two SSE2 ones.
using Pixels = std::uint32_t __attribute__((vector_size(32)));
constexpr std::size_t kPixelsPerVector = sizeof(Pixels) / 4;

// Pixels as little-endian words: blue in the low byte, the fourth byte in the high one.
constexpr std::uint32_t kOpaque = 0xFF000000u;

// The fourth byte becomes 255 and, with kSwap, red and blue change places. (The word is
// changed where it lies: a vector of this size is no value to pass to or return from a
// function built for SSE2.)
template <bool kSwap, class Word>
[[gnu::always_inline]] inline void convert(Word& p) {
    if constexpr (kSwap) {
        p = (p & 0x0000FF00u) | ((p >> 16) & 0x000000FFu) | ((p & 0x000000FFu) << 16) | kOpaque;
    } else {
        p = p | kOpaque;
    }
}

// One row in a single pass: each pixel is read once and written once, converted on its way.
template <bool kSwap>
[[gnu::always_inline]] inline void convert_pixels(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    std::size_t i = 0;
    // Pixel by pixel up to where the output lies on a vector's boundary (a pool buffer's bytes
    // start a few bytes into its page): vectors stored across two cache lines cost twice.
    for (; i < pixels && reinterpret_cast<std::uintptr_t>(dst + 4 * i) % sizeof(Pixels) != 0; ++i) {
        std::uint32_t p;
        std::memcpy(&p, src + 4 * i, 4);
        convert<kSwap>(p);
        std::memcpy(dst + 4 * i, &p, 4);
    }
    for (; i + 4 * kPixelsPerVector <= pixels; i += 4 * kPixelsPerVector) {
        for (std::size_t k = 0; k < 4; ++k) {
            Pixels p;
            std::memcpy(&p, src + 4 * (i + k * kPixelsPerVector), sizeof(p));
            convert<kSwap>(p);
            std::memcpy(dst + 4 * (i + k * kPixelsPerVector), &p, sizeof(p));
        }
    }
    for (; i < pixels; ++i) {
        std::uint32_t p;
        std::memcpy(&p, src + 4 * i, 4);
        convert<kSwap>(p);
        std::memcpy(dst + 4 * i, &p, 4);
    }
}

// Built twice, the processor choosing at load time: with AVX2 a row moves in a quarter fewer
// cycles, the copy keeping pace with the server's.
QUENDA_AVX2_CLONES void convert_row_opaque(const std::uint8_t* src, std::uint8_t* dst,
                                                                   std::size_t pixels) {
    convert_pixels<false>(src, dst, pixels);
}

QUENDA_AVX2_CLONES void convert_row_swapped(const std::uint8_t* src, std::uint8_t* dst,
                                                                    std::size_t pixels) {
    convert_pixels<true>(src, dst, pixels);
}

}  // namespace

PixelCopy::PixelCopy(std::uint32_t image_width, std::uint32_t image_height, std::int32_t x, std::int32_t y,
                     std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> out, std::uint32_t out_stride,
                     bool rgba)
    : out_(out), out_stride_(out_stride), rgba_(rgba) {
    // The box, clamped to the image; columns left of 0 stay at the start of each row.
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(x) + w, image_width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(y) + h, image_height);
    if (right <= left || bottom <= top) return;
    left_ = std::size_t(left);
    top_ = std::size_t(top);
    columns_ = std::size_t(right - left);
    rows_ = std::min<std::size_t>(std::size_t(bottom - top), h);
}

void PixelCopy::copy_rows(const GrabbedImage& image, std::uint32_t first_row, std::uint32_t rows) {
    static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");
    if (rows_ == 0) return;
    const std::size_t row_bytes = columns_ * 4;
    // Only what the image does not cover is cleared: the end of each row, then the rows below.
    const std::size_t row_tail = out_stride_ > row_bytes ? out_stride_ - row_bytes : 0;
    const std::size_t begin = std::max<std::size_t>(first_row, top_);
    const std::size_t end = std::min<std::size_t>(std::size_t(first_row) + rows, top_ + rows_);
    for (std::size_t row = begin; row < end; ++row) {
        const std::uint8_t* src = image.pixels + row * image.stride() + left_ * 4;
        std::uint8_t* dst = out_.data() + (row - top_) * out_stride_;
        if (rgba_) {
            convert_row_swapped(src, dst, columns_);
        } else {
            convert_row_opaque(src, dst, columns_);
        }
        if (row_tail > 0) std::memset(dst + row_bytes, 0, row_tail);
    }
}

void PixelCopy::finish() {
    std::size_t covered = 0;
    if (rows_ > 0) {
        const std::size_t row_bytes = columns_ * 4;
        const std::size_t row_tail = out_stride_ > row_bytes ? out_stride_ - row_bytes : 0;
        covered = std::min(out_.size(), (rows_ - 1) * std::size_t(out_stride_) + row_bytes + row_tail);
    }
    std::fill(out_.begin() + static_cast<std::ptrdiff_t>(covered), out_.end(), std::uint8_t{0});
}

void copy_pixels(const GrabbedImage& image, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                 std::span<std::uint8_t> out, std::uint32_t out_stride, bool rgba) {
    PixelCopy copy(image.width, image.height, x, y, w, h, out, out_stride, rgba);
    copy.copy_rows(image, 0, image.height);
    copy.finish();
}

}  // namespace quenda::capture::x11
