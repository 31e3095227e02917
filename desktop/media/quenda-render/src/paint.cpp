#include <quenda/render/paint.hpp>

#include <quenda/render/cubic_resample.hpp>
#include <quenda/render/linear_resample.hpp>

#include "pixel_store.hpp"
#include "pixman_affine.hpp"
#include <quenda/row_workers/simd_clones.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include <immintrin.h>

namespace quenda::render {
namespace {

constexpr int kSubsampleBits = 4;

// Catmull-Rom at distance d from the sample point.
double catmull_rom(double d) {
    d = std::abs(d);
    if (d < 1.0) return (3.0 * d * d * d - 5.0 * d * d + 2.0) / 2.0;
    if (d < 2.0) return (-d * d * d + 5.0 * d * d - 8.0 * d + 4.0) / 2.0;
    return 0.0;
}

const std::vector<pixman_fixed_t>& cubic_params() {
    static const std::vector<pixman_fixed_t> params = catmull_rom_filter_params(kSubsampleBits);
    return params;
}

struct PixmanImage {
    pixman_image_t* image = nullptr;
    explicit PixmanImage(pixman_image_t* i) : image(i) {}
    ~PixmanImage() {
        if (image) pixman_image_unref(image);
    }
    PixmanImage(const PixmanImage&) = delete;
    PixmanImage& operator=(const PixmanImage&) = delete;
};

// Device pixels a rectangle of user space covers under the matrix, grown to whole pixels.
struct IntBox {
    int x0, y0, x1, y1;
    [[nodiscard]] bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool operator==(const IntBox&) const = default;
};

IntBox device_box(const cairo_matrix_t& m, const Rect& r) {
    double xs[4] = {r.left, r.right, r.right, r.left};
    double ys[4] = {r.top, r.top, r.bottom, r.bottom};
    for (int i = 0; i < 4; ++i) cairo_matrix_transform_point(&m, &xs[i], &ys[i]);
    return {static_cast<int>(std::floor(*std::min_element(xs, xs + 4))),
            static_cast<int>(std::floor(*std::min_element(ys, ys + 4))),
            static_cast<int>(std::ceil(*std::max_element(xs, xs + 4))),
            static_cast<int>(std::ceil(*std::max_element(ys, ys + 4)))};
}

IntBox intersect(IntBox a, IntBox b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Pixels read by pixman: the bits (never written), their format, size and row stride.
struct SourceBits {
    pixman_format_code_t format;
    int width;
    int height;
    const std::uint8_t* bits;
    int stride;
};

// Samples `src` through `transform` (device pixels -> source pixels) into `out`, whose
// pixel (i, j) is device pixel (src_x + i, src_y + j); rows are split across the workers,
// each band wrapping the bits in images of its own (pixman images are not shared between
// threads). Outside the source is transparent.
void resample(const SourceBits& src, const pixman_transform_t& transform, pixman_filter_t filter,
              const std::vector<pixman_fixed_t>* params, PixelLayer& out, int src_x, int src_y, RowWorkers& workers) {
    workers.run(static_cast<std::size_t>(out.height), [&](std::size_t begin, std::size_t end) {
        PixmanImage in(pixman_image_create_bits_no_clear(src.format, src.width, src.height,
                                                         reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(src.bits)),
                                                         src.stride));
        PixmanImage dst(pixman_image_create_bits_no_clear(PIXMAN_a8r8g8b8, out.width, out.height, out.pixels.data(),
                                                          out.width * 4));
        if (!in.image || !dst.image) return;
        pixman_image_set_transform(in.image, &transform);
        pixman_image_set_repeat(in.image, PIXMAN_REPEAT_NONE);
        pixman_image_set_filter(in.image, filter, params ? params->data() : nullptr,
                                params ? static_cast<int>(params->size()) : 0);
        pixman_image_composite32(PIXMAN_OP_SRC, in.image, nullptr, dst.image, src_x, src_y + static_cast<int>(begin), 0,
                                 0, 0, static_cast<int>(begin), out.width, static_cast<int>(end - begin));
    });
}

// The sample mapped through `to_device` (sample pixels -> device pixels) into a layer
// covering `box`. Axis-aligned mappings run as two one-axis passes of our own, on the
// drawing threads and in either byte order (pixman has fast paths for neither the
// separable cubic nor RGBA sources). Catmull-Rom uses the same weights in both passes
// (4 + 4 taps a pixel instead of 16); its 8-bit rows between the passes are rounded and
// clamped, which moves a few pixels where the overshoot of two sharp edges meets (a
// stroke's corner) by some levels. Rotated mappings go through pixman's own
// two-dimensional filters.
PixelLayer sample_layer(const SamplePaint& paint, const SourceBits& src, const cairo_matrix_t& to_device, IntBox box,
                        RowWorkers& workers) {
    cairo_matrix_t inv = to_device;
    if (cairo_matrix_invert(&inv) != CAIRO_STATUS_SUCCESS)  // a degenerate mapping draws nothing
        return PixelLayer::transparent(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
    if (inv.xy == 0 && inv.yx == 0) {
        PixelLayer layer = unset_layer(box.x0, box.y0, box.x1, box.y1);
        const SourcePixels pixels{src.bits, src.width, src.height, src.stride, src.format == PIXMAN_a8b8g8r8};
        const AxisMapping mapping{inv.xx, inv.x0, inv.yy, inv.y0};
        if (paint.sampling() == Sampling::CatmullRom)
            resample_catmull_rom(pixels, mapping, layer, workers);
        else
            resample_linear(pixels, mapping, layer, workers);
        return layer;
    }
    PixelLayer layer = PixelLayer::transparent(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
    if (paint.sampling() == Sampling::Linear) {
        resample(src, affine(inv.xx, inv.xy, inv.x0, inv.yx, inv.yy, inv.y0), PIXMAN_FILTER_BILINEAR, nullptr, layer,
                 box.x0, box.y0, workers);
        return layer;
    }
    resample(src, affine(inv.xx, inv.xy, inv.x0, inv.yx, inv.yy, inv.y0), PIXMAN_FILTER_SEPARABLE_CONVOLUTION,
             &cubic_params(), layer, box.x0, box.y0, workers);
    return layer;
}

// The device pixels within `box` that the rounded rectangle `rect` (user space, mapped by an
// axis-aligned `ctm`) covers whole: the rows between its corners' arcs, from its first whole
// column to its last, a pixel in from each side so that no edge's antialiasing reaches them.
// Empty when the mapping is not axis-aligned or nothing is covered whole.
IntBox whole_inside(const cairo_matrix_t& ctm, const Rect& rect, double radius, IntBox box) {
    if (ctm.xy != 0 || ctm.yx != 0 || !(ctm.xx > 0) || !(ctm.yy > 0)) return {0, 0, 0, 0};
    const double w = rect.width(), h = rect.height();
    const double r = std::max(std::min({radius, w / 2, h / 2}), 0.0);  // as the path takes it
    const double left = ctm.xx * rect.left + ctm.x0, right = ctm.xx * rect.right + ctm.x0;
    const double top = ctm.yy * (rect.top + r) + ctm.y0, bottom = ctm.yy * (rect.bottom - r) + ctm.y0;
    const auto in_from = [](double v) { return static_cast<int>(std::min(std::max(std::ceil(v) + 1, -1e9), 1e9)); };
    const auto in_to = [](double v) { return static_cast<int>(std::min(std::max(std::floor(v) - 1, -1e9), 1e9)); };
    const IntBox inside = intersect({in_from(left), in_from(top), in_to(right), in_to(bottom)}, box);
    return inside.empty() ? IntBox{0, 0, 0, 0} : inside;
}

// A Cairo surface over a layer's pixels (no copy); the layer outlives it.
cairo_surface_t* surface_over(PixelLayer& layer) {
    return cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(layer.pixels.data()),
                                               CAIRO_FORMAT_ARGB32, layer.width, layer.height, layer.width * 4);
}

// Paints `layer` (canvas pixels) inside `rect` (user space, mapped to canvas pixels by
// `to_canvas`) on the Cairo context.
void paint_layer_in_rect(cairo_t* cr, PixelLayer& layer, const Rect& rect, double radius, double opacity,
                         const cairo_matrix_t& to_canvas) {
    cairo_surface_t* surface = surface_over(layer);
    cairo_surface_mark_dirty(surface);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
    cairo_matrix_t to_layer;
    cairo_matrix_init_translate(&to_layer, -layer.x, -layer.y);
    cairo_matrix_t user_to_layer;
    cairo_matrix_multiply(&user_to_layer, &to_canvas, &to_layer);
    cairo_pattern_set_matrix(pattern, &user_to_layer);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    cairo_save(cr);
    cairo_set_source(cr, pattern);
    rounded_rect_path(cr, rect, radius);
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, opacity);
    cairo_restore(cr);
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(surface);
}

// Rows [y0, y1) of the 32-bit pixels at `data` drawn by draw(cr) across the workers, a band
// of rows each, every band with a Cairo context of its own over its rows whose device
// pixels are those of the whole: `matrix` is the transform to them, `clip` (device pixels)
// the rectangles drawn within. Compositing is per pixel, so the bands give the pixels one
// context would. With `clear`, each band first makes its rows transparent.
void draw_in_bands(unsigned char* data, int width, int stride, int y0, int y1, const cairo_matrix_t& matrix,
                   const std::vector<cairo_rectangle_t>* clip, RowWorkers& workers,
                   const std::function<void(cairo_t*)>& draw, bool clear = false) {
    if (y1 <= y0 || width <= 0) return;
    workers.run(static_cast<std::size_t>(y1 - y0), [&](std::size_t begin, std::size_t end) {
        const int top = y0 + static_cast<int>(begin);
        if (clear)
            std::memset(data + static_cast<std::ptrdiff_t>(top) * stride, 0,
                        static_cast<std::size_t>(stride) * (end - begin));
        cairo_surface_t* band = cairo_image_surface_create_for_data(data + static_cast<std::ptrdiff_t>(top) * stride,
                                                                    CAIRO_FORMAT_ARGB32, width,
                                                                    static_cast<int>(end - begin), stride);
        cairo_t* cr = cairo_create(band);
        cairo_translate(cr, 0, -top);
        if (clip != nullptr) {
            for (const auto& r : *clip) cairo_rectangle(cr, r.x, r.y, r.width, r.height);
            cairo_clip(cr);
        }
        cairo_matrix_t m = matrix;
        m.y0 -= top;
        cairo_set_matrix(cr, &m);
        draw(cr);
        cairo_destroy(cr);
        cairo_surface_flush(band);
        cairo_surface_destroy(band);
    });
}

// The canvas's clip as rectangles of device pixels (an unclipped canvas gives its own
// bounds), or a list in error when it is no set of rectangles; the caller destroys it.
cairo_rectangle_list_t* device_clip(Canvas& canvas) {
    cairo_t* cr = canvas.cairo();
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    cairo_restore(cr);
    return list;
}

// draw(cr) on the canvas within device rows [y0, y1), in bands across the drawing threads
// with the canvas's transform and clip. A clip that is no set of rectangles is drawn by
// the canvas's own context.
void draw_on_canvas(Canvas& canvas, int y0, int y1, const std::function<void(cairo_t*)>& draw) {
    cairo_t* cr = canvas.cairo();
    cairo_rectangle_list_t* list = device_clip(canvas);
    if (list->status != CAIRO_STATUS_SUCCESS) {
        cairo_rectangle_list_destroy(list);
        draw(cr);
        return;
    }
    const std::vector<cairo_rectangle_t> clip(list->rectangles, list->rectangles + list->num_rectangles);
    cairo_rectangle_list_destroy(list);
    cairo_matrix_t ctm;
    cairo_get_matrix(cr, &ctm);
    cairo_surface_t* surface = canvas.surface();
    cairo_surface_flush(surface);
    draw_in_bands(cairo_image_surface_get_data(surface), canvas.width(), cairo_image_surface_get_stride(surface),
                  std::max(y0, 0), std::min(y1, canvas.height()), ctm, &clip, canvas.workers(), draw);
    cairo_surface_mark_dirty(surface);
}

// `s` over `d` (premultiplied 8-bit ARGB) with pixman's own arithmetic, as Cairo would
// composite them: each channel of d times 255 - alpha(s), divided by 255 and rounded,
// plus the same channel of s, saturated.
[[gnu::always_inline]] inline std::uint32_t over(std::uint32_t s, std::uint32_t d) {
    const std::uint32_t ia = 255U - (s >> 24);
    const auto times_ia = [ia](std::uint32_t two) {  // two channels, 8 bits apart
        std::uint32_t t = two * ia + 0x800080U;
        return ((t + ((t >> 8) & 0xFF00FFU)) >> 8) & 0xFF00FFU;
    };
    const auto saturated = [](std::uint32_t sum) { return (sum | (0x1000100U - ((sum >> 8) & 0xFF00FFU))) & 0xFF00FFU; };
    const std::uint32_t rb = saturated(times_ia(d & 0xFF00FFU) + (s & 0xFF00FFU));
    const std::uint32_t ag = saturated(times_ia((d >> 8) & 0xFF00FFU) + ((s >> 8) & 0xFF00FFU));
    return rb | ag << 8;
}

// s over d, where an opaque s is d's new value as it is.
[[gnu::always_inline]] inline std::uint32_t over_pixel(std::uint32_t s, std::uint32_t d) { return s >> 24 == 0xFF ? s : over(s, d); }

void over_row_portable(const std::uint32_t* __restrict s, std::uint32_t* __restrict d, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) d[i] = over_pixel(s[i], d[i]);
}

// `under` over d, then `top` over that: an opaque top pixel is the result, whatever lies under it.
void over_two_rows_portable(const std::uint32_t* __restrict under, const std::uint32_t* __restrict top,
                            std::uint32_t* __restrict d, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) d[i] = top[i] >> 24 == 0xFF ? top[i] : over(top[i], over_pixel(under[i], d[i]));
}

// Four pixels' 16-bit channels of d, each times 255 minus the alpha of s's pixel.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i times_inverse_alpha(__m256i dst16, __m256i src16) {
    const __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(src16, 0xFF), 0xFF);
    const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(dst16, _mm256_xor_si256(a, _mm256_set1_epi16(0x00FF))),
                                       _mm256_set1_epi16(0x0080));
    return _mm256_mulhi_epu16(t, _mm256_set1_epi16(0x0101));
}

// Eight pixels of src over dst, as pixman's own vector code does it (d times 255 - alpha
// plus 0x80, times 0x101, the high half; then s added, saturated).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i over_8(__m256i src, __m256i dst) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = times_inverse_alpha(_mm256_unpacklo_epi8(dst, zero), _mm256_unpacklo_epi8(src, zero));
    const __m256i hi = times_inverse_alpha(_mm256_unpackhi_epi8(dst, zero), _mm256_unpackhi_epi8(src, zero));
    return _mm256_adds_epu8(_mm256_packus_epi16(lo, hi), src);
}

[[gnu::target("avx2"), gnu::always_inline]] inline bool all_opaque_8(__m256i pixels) {
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000U));
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(pixels, alpha), alpha)) == -1;
}

// The same eight pixels at a time: runs of opaque pixels are stored as they are and runs of
// transparent ones left alone.
[[gnu::target("avx2")]] void over_row_avx2(const std::uint32_t* __restrict s, std::uint32_t* __restrict d, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i src = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        if (all_opaque_8(src)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), src);
            continue;
        }
        if (_mm256_testz_si256(src, src) != 0) continue;
        const __m256i dst = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), over_8(src, dst));
    }
    over_row_portable(s + i, d + i, count - i);
}

// The two composites eight pixels at a time: where the top's eight are opaque, neither what
// lies under them nor d is read.
[[gnu::target("avx2")]] void over_two_rows_avx2(const std::uint32_t* __restrict under, const std::uint32_t* __restrict top,
                                                std::uint32_t* __restrict d, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i));
        if (all_opaque_8(t)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), t);
            continue;
        }
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(under + i));
        __m256i dst = u;
        if (!all_opaque_8(u)) {
            dst = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
            if (_mm256_testz_si256(u, u) == 0) dst = over_8(u, dst);
        }
        if (_mm256_testz_si256(t, t) == 0) dst = over_8(t, dst);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), dst);
    }
    over_two_rows_portable(under + i, top + i, d + i, count - i);
}

void over_row(const std::uint32_t* s, std::uint32_t* d, std::size_t count) {
    if (row_workers::has_avx2())
        over_row_avx2(s, d, count);
    else
        over_row_portable(s, d, count);
}

void over_two_rows(const std::uint32_t* under, const std::uint32_t* top, std::uint32_t* d, std::size_t count) {
    if (row_workers::has_avx2())
        over_two_rows_avx2(under, top, d, count);
    else
        over_two_rows_portable(under, top, d, count);
}

// The whole number within a rounding error of `v`, if there is one. Cairo keeps a clip in
// device pixels as fixed-point boxes and gives them back through the inverse of the
// transform, which the cursor's tilt, undone, leaves a rounding residue in (around 1e-13):
// a clip that Cairo applies at whole pixels comes back a hair off them.
std::optional<int> whole_number_near(double v) {
    const double whole = std::round(v);
    if (!(std::abs(v - whole) < 1e-6) || std::abs(whole) > 1e9) return std::nullopt;
    return static_cast<int>(whole);
}

// The canvas's clip in device pixels, when it is one rectangle of whole pixels.
std::optional<IntBox> whole_pixel_clip(Canvas& canvas) {
    cairo_rectangle_list_t* list = device_clip(canvas);
    std::optional<IntBox> clip;
    if (list->status == CAIRO_STATUS_SUCCESS && list->num_rectangles == 1) {
        const cairo_rectangle_t& r = list->rectangles[0];
        const auto x0 = whole_number_near(r.x), y0 = whole_number_near(r.y);
        const auto x1 = whole_number_near(r.x + r.width), y1 = whole_number_near(r.y + r.height);
        if (x0 && y0 && x1 && y1) clip = IntBox{*x0, *y0, *x1, *y1};
    }
    cairo_rectangle_list_destroy(list);
    return clip;
}

// `layer` (device pixels) composited over the canvas at full opacity within its clip, as
// Cairo would paint it, in bands across the drawing threads and without a Cairo context
// for each band; then `next` (device pixels, full opacity) over it, row by row in the same
// pass, so that where `next` is opaque, `layer` is neither read nor drawn. False, with
// nothing drawn, when the clip is no rectangle of whole pixels.
bool composite_over(Canvas& canvas, const PixelLayer& layer, const PixelLayer* next = nullptr) {
    const auto clip = whole_pixel_clip(canvas);
    if (!clip) return false;
    const IntBox whole{0, 0, canvas.width(), canvas.height()};
    const auto area_of = [&](const PixelLayer& l) {
        const IntBox area = intersect(intersect(*clip, IntBox{l.x, l.y, l.x + l.width, l.y + l.height}), whole);
        return area.empty() ? IntBox{0, 0, 0, 0} : area;
    };
    const IntBox under = area_of(layer);
    const IntBox top = next != nullptr ? area_of(*next) : IntBox{0, 0, 0, 0};
    if (under.empty() && top.empty()) return true;
    const int y0 = under.empty() ? top.y0 : top.empty() ? under.y0 : std::min(under.y0, top.y0);
    const int y1 = under.empty() ? top.y1 : top.empty() ? under.y1 : std::max(under.y1, top.y1);
    cairo_surface_t* surface = canvas.surface();
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const auto at = [](const PixelLayer& l, int x, int y) {
        return l.pixels.data() + static_cast<std::size_t>(y - l.y) * static_cast<std::size_t>(l.width) + static_cast<std::size_t>(x - l.x);
    };
    canvas.workers().run(static_cast<std::size_t>(y1 - y0), [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const int y = y0 + static_cast<int>(j);
            auto* d = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            const bool in_under = y >= under.y0 && y < under.y1;
            const bool in_top = y >= top.y0 && y < top.y1;
            // Each of the row's pixels has `layer` composited first, then `next`.
            const auto draw = [&](const PixelLayer& l, int x0, int x1) {
                if (x0 < x1) over_row(at(l, x0, y), d + x0, static_cast<std::size_t>(x1 - x0));
            };
            const int both0 = std::max(under.x0, top.x0), both1 = std::min(under.x1, top.x1);
            if (!in_under || !in_top || both0 >= both1) {
                if (in_under) draw(layer, under.x0, under.x1);
                if (in_top) draw(*next, top.x0, top.x1);
                continue;
            }
            draw(layer, under.x0, both0);  // at most one of each pair lies on the row
            draw(*next, top.x0, both0);
            over_two_rows(at(layer, both0, y), at(*next, both0, y), d + both0, static_cast<std::size_t>(both1 - both0));
            draw(layer, both1, under.x1);
            draw(*next, both1, top.x1);
        }
    });
    cairo_surface_mark_dirty(surface);
    return true;
}

// The last unfiltered content this thread sampled at whole pixels: a background image is
// sampled the same way from the same picture frame after frame. The sample is held, so
// its pixels cannot change or go away while kept.
struct KeptContent {
    sample::VideoSampleRef sample;
    const std::uint8_t* bits = nullptr;
    cairo_matrix_t to_device{};
    IntBox box{};
    Sampling sampling = Sampling::Linear;
    PixelLayer layer;

    [[nodiscard]] bool same(const sample::VideoSampleRef& s, const std::uint8_t* b, Sampling how, const cairo_matrix_t& m,
                            IntBox at) const {
        return sample == s && bits == b && sampling == how && box == at && to_device.xx == m.xx && to_device.yx == m.yx &&
               to_device.xy == m.xy && to_device.yy == m.yy && to_device.x0 == m.x0 && to_device.y0 == m.y0;
    }
};

std::optional<KeptContent>& kept_content() {
    thread_local std::optional<KeptContent> kept;
    return kept;
}

// A paint's mapping onto the canvas under the canvas's transform.
struct Placement {
    SourceBits bits;
    cairo_matrix_t ctm;
    cairo_matrix_t to_device;
    IntBox box;         // device pixels the rectangle touches, on the canvas
    bool whole_pixels;  // the rectangle covers exactly the pixels of its box: nothing to cut away
};

Placement place(Canvas& canvas, const Rect& rect, double radius, const SourceBits& bits, const LocalMatrix& matrix) {
    Placement at{bits, {}, {}, {}, false};
    cairo_get_matrix(canvas.cairo(), &at.ctm);
    cairo_matrix_t local;
    cairo_matrix_init(&local, matrix.sx, 0, 0, matrix.sy, matrix.tx, matrix.ty);
    cairo_matrix_multiply(&at.to_device, &local, &at.ctm);
    at.box = intersect(device_box(at.ctm, rect), IntBox{0, 0, canvas.width(), canvas.height()});
    const cairo_matrix_t& ctm = at.ctm;
    at.whole_pixels = radius <= 0 && ctm.xx == 1 && ctm.yy == 1 && ctm.xy == 0 && ctm.yx == 0 && ctm.x0 == std::floor(ctm.x0) &&
                      ctm.y0 == std::floor(ctm.y0) && rect.left == std::floor(rect.left) &&
                      rect.top == std::floor(rect.top) && rect.right == std::floor(rect.right) &&
                      rect.bottom == std::floor(rect.bottom);
    return at;
}

}  // namespace

std::vector<pixman_fixed_t> catmull_rom_filter_params(int subsample_bits) {
    const int phases = 1 << subsample_bits;
    constexpr int kWidth = 4;
    std::vector<pixman_fixed_t> params;
    params.reserve(4 + 2 * static_cast<std::size_t>(phases) * kWidth);
    params.push_back(pixman_int_to_fixed(kWidth));
    params.push_back(pixman_int_to_fixed(kWidth));
    params.push_back(pixman_int_to_fixed(subsample_bits));
    params.push_back(pixman_int_to_fixed(subsample_bits));
    std::vector<pixman_fixed_t> one_axis;
    for (int p = 0; p < phases; ++p) {
        // pixman samples phase p at the fraction (p + 0.5) / phases and reads four pixels
        // from ceil(frac - 2.5), whose centres lie at x + 0.5.
        const double frac = (p + 0.5) / phases;
        const int first = static_cast<int>(std::ceil(frac - kWidth / 2.0 - 0.5));
        pixman_fixed_t weights[kWidth];
        pixman_fixed_t total = 0;
        int largest = 0;
        for (int i = 0; i < kWidth; ++i) {
            const double w = catmull_rom(first + i + 0.5 - frac);
            weights[i] = pixman_double_to_fixed(w);
            total += weights[i];
            if (std::abs(weights[i]) > std::abs(weights[largest])) largest = i;
        }
        // Rounding leftovers go to the largest weight, so each phase sums to exactly one.
        weights[largest] += pixman_fixed_1 - total;
        one_axis.insert(one_axis.end(), weights, weights + kWidth);
    }
    params.insert(params.end(), one_axis.begin(), one_axis.end());
    params.insert(params.end(), one_axis.begin(), one_axis.end());
    return params;
}

base::Result<SamplePaint> make_sample_paint(sample::VideoSampleRef sample, const SampleDrawOptions& options) {
    SamplePaint paint;
    std::shared_ptr<const sample::VideoSampleData> data = sample->data();
    sample::VideoSamplePlanes planes = data->planes();
    if (planes.planes.empty()) return base::fail("No sample planes found");
    const std::uint32_t w = sample->width();
    const std::uint32_t h = sample->height();
    switch (planes.format) {
        case sample::VideoSampleFormat::BGRA: paint.format_ = PIXMAN_a8r8g8b8; break;
        case sample::VideoSampleFormat::RGBA: paint.format_ = PIXMAN_a8b8g8r8; break;
        case sample::VideoSampleFormat::NV12: return base::fail("NV12 format is not supported");
    }
    // The plane must hold every row it claims, with rows on 32-bit boundaries and a row
    // distance the sampler can step by (a signed 32-bit count of bytes).
    const auto& plane = planes.planes.front();
    const std::uint64_t min_row = std::uint64_t{w} * 4;
    const std::uint64_t needed = h == 0 ? 0 : std::uint64_t{plane.bytes_per_row} * (h - 1) + min_row;
    if (w == 0 || h == 0 || h > 0x7FFFFFFF || plane.bytes_per_row > 0x7FFFFFFF || plane.bytes_per_row < min_row ||
        plane.bytes_per_row % 4 != 0 || plane.data.size() < needed || plane.data.data() == nullptr)
        return base::fail("Unable to create image from data");

    const Rect src = options.source_rect.value_or(Rect{0, 0, static_cast<float>(w), static_cast<float>(h)});
    const Rect dst = options.destination_rect.value_or(Rect{0, 0, static_cast<float>(w), static_cast<float>(h)});
    const float sx = dst.width() / src.width();
    const float sy = dst.height() / src.height();
    paint.matrix_ = options.mirror ? LocalMatrix{-sx, sy, dst.left + dst.width() + src.left * sx, dst.top - src.top * sy}
                                   : LocalMatrix{sx, sy, dst.left - src.left * sx, dst.top - src.top * sy};
    paint.sampling_ = options.sharpen && sx > 1.0F ? Sampling::CatmullRom : Sampling::Linear;
    paint.opacity_ = options.opacity;
    if (options.sharpen) paint.filters_.emplace_back(UnsharpParams{1.8F, 0.4F, 0.0F, true});
    if (options.motion_blur)
        paint.filters_.emplace_back(MotionBlurParams{Rect{dst.left, dst.top, dst.left + dst.width(), dst.top + dst.height()},
                                                     options.motion_blur->previous_rect, options.canvas_size.first,
                                                     options.canvas_size.second, options.motion_blur->zoom_factor});
    if (options.drop_shadow)
        paint.filters_.emplace_back(DropShadowParams{options.drop_shadow->dx, options.drop_shadow->dy,
                                                     options.drop_shadow->sigma, options.drop_shadow->color});
    paint.sample_ = std::move(sample);
    paint.data_ = std::move(data);
    paint.planes_ = std::move(planes.planes);
    paint.width_ = w;
    paint.height_ = h;
    return paint;
}

base::Result<void> draw_sample_rect(Canvas& canvas, const Rect& rect, const SamplePaint& paint, double radius,
                                    PreparedSampleRect* then) {
    auto prepared = PreparedSampleRect::prepare(canvas, rect, paint, radius);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return prepared->composite(canvas, then);
}

PreparedSampleRect::~PreparedSampleRect() { release(); }

void PreparedSampleRect::release() {
    if (layer_) give_back_pixels(std::move(layer_->pixels));
    layer_.reset();
    drawn_ = true;
}

const PixelLayer* PreparedSampleRect::full_opacity_layer() const {
    return layer_ && paint_->opacity_ == 1.0F ? &*layer_ : nullptr;
}

base::Result<void> PreparedSampleRect::draw_unfiltered(Canvas& canvas, const PixelLayer* next, bool& drew_next) const {
    const SamplePaint& paint = *paint_;
    const auto& plane = paint.planes_.front();
    const Placement at = place(canvas, rect_, radius_, {paint.format_, static_cast<int>(paint.width_), static_cast<int>(paint.height_),
                                                        plane.data.data(), static_cast<int>(plane.bytes_per_row)},
                               paint.matrix_);
    if (at.box.empty()) return {};
    PixelLayer sampled;
    PixelLayer* content = &sampled;
    if (at.whole_pixels && paint.opacity_ == 1.0F) {
        // A plain opaque paint of whole pixels (a background image): its content is kept
        // for the next frame and composited straight onto the canvas.
        auto& kept = kept_content();
        if (!kept || !kept->same(paint.sample_, at.bits.bits, paint.sampling_, at.to_device, at.box)) {
            if (kept) give_back_pixels(std::move(kept->layer.pixels));
            kept = KeptContent{paint.sample_, at.bits.bits, at.to_device, at.box, paint.sampling_,
                               sample_layer(paint, at.bits, at.to_device, at.box, canvas.workers())};
        }
        if (composite_over(canvas, kept->layer, next)) {
            drew_next = next != nullptr;
            return {};
        }
        content = &kept->layer;  // a clip of part pixels or of several rectangles is Cairo's to draw in
    } else {
        sampled = sample_layer(paint, at.bits, at.to_device, at.box, canvas.workers());
    }
    draw_on_canvas(canvas, at.box.y0, at.box.y1,
                   [&](cairo_t* band) { paint_layer_in_rect(band, *content, rect_, radius_, paint.opacity_, at.ctm); });
    give_back_pixels(std::move(sampled.pixels));
    return {};
}

base::Result<void> PreparedSampleRect::composite_filtered(Canvas& canvas, const PixelLayer* next, bool& drew_next) {
    PixelLayer layer = std::move(*layer_);
    layer_.reset();
    if (layer.width == 0 || layer.height == 0) return {};
    // The result is in device pixels: composited without the canvas's transform.
    if (paint_->opacity_ == 1.0F && composite_over(canvas, layer, next)) {
        drew_next = next != nullptr;
        give_back_pixels(std::move(layer.pixels));
        return {};
    }
    cairo_t* cr = canvas.cairo();
    cairo_save(cr);
    cairo_identity_matrix(cr);
    draw_on_canvas(canvas, layer.y, layer.y + layer.height, [&](cairo_t* band) {
        cairo_surface_t* result = surface_over(layer);
        cairo_set_source_surface(band, result, layer.x, layer.y);
        cairo_paint_with_alpha(band, paint_->opacity_);
        cairo_surface_destroy(result);
    });
    cairo_restore(cr);
    give_back_pixels(std::move(layer.pixels));
    return {};
}

base::Result<void> PreparedSampleRect::composite(Canvas& canvas, PreparedSampleRect* then) {
    if (drawn_) return then != nullptr ? then->composite(canvas) : base::Result<void>{};
    drawn_ = true;
    const PixelLayer* next = then != nullptr ? then->full_opacity_layer() : nullptr;
    bool drew_next = false;
    auto drawn = layer_ ? composite_filtered(canvas, next, drew_next) : draw_unfiltered(canvas, next, drew_next);
    if (!drawn || then == nullptr) return drawn;
    if (drew_next) {
        then->release();
        return {};
    }
    return then->composite(canvas);
}

base::Result<PreparedSampleRect> PreparedSampleRect::prepare(Canvas& canvas, const Rect& rect, const SamplePaint& paint,
                                                             double radius) {
    PreparedSampleRect prepared(paint, rect, radius);
    if (paint.filters_.empty()) return prepared;
    const auto& plane = paint.planes_.front();
    const Placement at = place(canvas, rect, radius, {paint.format_, static_cast<int>(paint.width_), static_cast<int>(paint.height_),
                                                      plane.data.data(), static_cast<int>(plane.bytes_per_row)},
                               paint.matrix_);
    const IntBox box = at.box;
    const cairo_matrix_t& ctm = at.ctm;

    // Filters see the content alone: drawn into a transparent layer, limited to the
    // rectangle, filtered in order, then composited with the paint's opacity.
    PixelLayer layer;
    if (!box.empty() && at.whole_pixels) {
        layer = sample_layer(paint, at.bits, at.to_device, box, canvas.workers());
    } else if (box.empty()) {
        layer = PixelLayer::transparent(box.x0, box.y0, std::max(box.x1 - box.x0, 0), std::max(box.y1 - box.y0, 0));
    } else {
        PixelLayer content = sample_layer(paint, at.bits, at.to_device, box, canvas.workers());
        cairo_matrix_t to_layer;
        cairo_matrix_init_translate(&to_layer, -content.x, -content.y);
        cairo_matrix_t user_to_layer;
        cairo_matrix_multiply(&user_to_layer, &ctm, &to_layer);
        const IntBox inside = whole_inside(ctm, rect, radius, box);
        if (inside.empty()) {
            // Cleared band by band as the content is drawn in.
            layer = unset_layer(box.x0, box.y0, box.x1, box.y1);
            draw_in_bands(reinterpret_cast<unsigned char*>(layer.pixels.data()), layer.width, layer.width * 4, 0,
                          layer.height, user_to_layer, nullptr, canvas.workers(),
                          [&](cairo_t* band) { paint_layer_in_rect(band, content, rect, radius, 1.0, ctm); }, true);
            give_back_pixels(std::move(content.pixels));
        } else {
            // The pixels the rounded rectangle covers whole are the content's own (painted over
            // transparency at full coverage): the content is the layer there. Cairo draws the
            // edges and corners around them, each strip over its pixels cleared first, from a
            // copy of the strip's content.
            layer = std::move(content);
            const IntBox in{inside.x0 - layer.x, inside.y0 - layer.y, inside.x1 - layer.x, inside.y1 - layer.y};
            std::vector<IntBox> edges;  // in the layer's pixels
            if (in.y0 > 0) edges.push_back({0, 0, layer.width, in.y0});
            if (in.y1 < layer.height) edges.push_back({0, in.y1, layer.width, layer.height});
            if (in.x0 > 0) edges.push_back({0, in.y0, in.x0, in.y1});
            if (in.x1 < layer.width) edges.push_back({in.x1, in.y0, layer.width, in.y1});
            const auto w = static_cast<std::size_t>(layer.width);
            for (const IntBox& e : edges) {
                PixelLayer strip = unset_layer(layer.x + e.x0, layer.y + e.y0, layer.x + e.x1, layer.y + e.y1);
                const auto sw = static_cast<std::size_t>(e.x1 - e.x0);
                for (int y = e.y0; y < e.y1; ++y) {
                    std::uint32_t* row = layer.pixels.data() + static_cast<std::size_t>(y) * w + static_cast<std::size_t>(e.x0);
                    std::copy_n(row, sw, strip.pixels.data() + static_cast<std::size_t>(y - e.y0) * sw);
                    std::fill_n(row, sw, 0U);
                }
                const std::vector<cairo_rectangle_t> clip{{static_cast<double>(e.x0), static_cast<double>(e.y0),
                                                           static_cast<double>(e.x1 - e.x0), static_cast<double>(e.y1 - e.y0)}};
                draw_in_bands(reinterpret_cast<unsigned char*>(layer.pixels.data()), layer.width, layer.width * 4, e.y0, e.y1,
                              user_to_layer, &clip, canvas.workers(),
                              [&](cairo_t* band) { paint_layer_in_rect(band, strip, rect, radius, 1.0, ctm); });
                give_back_pixels(std::move(strip.pixels));
            }
        }
    }
    const IntBox whole{0, 0, canvas.width(), canvas.height()};
    for (const auto& filter : paint.filters_) {
        PixelLayer next = std::visit(
            [&](const auto& params) -> PixelLayer {
                using P = std::decay_t<decltype(params)>;
                if constexpr (std::is_same_v<P, UnsharpParams>)
                    return unsharp(layer, params, canvas.workers());
                else if constexpr (std::is_same_v<P, MotionBlurParams>)
                    return motion_blur(layer, params, canvas.workers());
                else  // only the part on the canvas can be seen
                    return drop_shadow(std::move(layer), params, canvas.workers(), PixelBounds{0, 0, whole.x1, whole.y1});
            },
            filter);
        give_back_pixels(std::move(layer.pixels));
        layer = std::move(next);
    }
    prepared.layer_ = std::move(layer);
    return prepared;
}

}  // namespace quenda::render
