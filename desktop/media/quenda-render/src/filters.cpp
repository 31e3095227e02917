#include <quenda/render/filters.hpp>

#include "pixel_store.hpp"
#include "simd_clones.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>

#include <immintrin.h>

namespace quenda::render {
namespace {

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};

[[gnu::always_inline]] inline Rgba unpack(std::uint32_t p) {
    return {static_cast<float>((p >> 16) & 0xFF), static_cast<float>((p >> 8) & 0xFF), static_cast<float>(p & 0xFF),
            static_cast<float>(p >> 24)};
}

// A pixel's four channels as floats, in byte order (b, g, r, a).
using Lanes = float __attribute__((vector_size(16)));
using IntLanes = std::int32_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Lanes lanes(std::uint32_t p) {
    const IntLanes bytes{static_cast<std::int32_t>(p & 0xFF), static_cast<std::int32_t>((p >> 8) & 0xFF),
                         static_cast<std::int32_t>((p >> 16) & 0xFF), static_cast<std::int32_t>(p >> 24)};
    return __builtin_convertvector(bytes, Lanes);
}

[[gnu::always_inline]] inline std::uint32_t to8(float v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0F, 255.0F) + 0.5F); }

[[gnu::always_inline]] inline std::uint32_t pack(const Rgba& c) { return to8(c.a) << 24 | to8(c.r) << 16 | to8(c.g) << 8 | to8(c.b); }

constexpr float kLumaR = 0.2126F, kLumaG = 0.7152F, kLumaB = 0.0722F;

// Luminances of a row of premultiplied pixels, from their unpremultiplied colours (0..1).
QUENDA_AVX2_CLONES void luma_row(const std::uint32_t* __restrict pixels, std::size_t width, float* __restrict luma) {
    for (std::size_t x = 0; x < width; ++x) {
        const Rgba c = unpack(pixels[x]);
        const float a = c.a / 255.0F;
        const float scale = 1.0F / (a > 1e-6F ? 255.0F * a : 255.0F);
        luma[x] = (kLumaR * c.r + kLumaG * c.g + kLumaB * c.b) * scale;
    }
}

struct LumaTaps {
    float w0, w1, w1d, w2, norm;
};

// The 13-tap blur of one row of luminances; rows[2] is the row itself, rows[0] and
// rows[4] two above and below, each readable two pixels past either end.
QUENDA_AVX2_CLONES void blur_luma_row(const float* const* rows, std::size_t width, const LumaTaps& t, float* __restrict blur) {
    const float* __restrict up2 = rows[0];
    const float* __restrict up = rows[1];
    const float* __restrict c = rows[2];
    const float* __restrict down = rows[3];
    const float* __restrict down2 = rows[4];
    for (std::size_t x = 0; x < width; ++x)
        blur[x] = (t.w0 * c[x] + t.w1 * (c[x + 1] + c[x - 1] + up[x] + down[x]) +
                   t.w1d * (up[x + 1] + up[x - 1] + down[x + 1] + down[x - 1]) +
                   t.w2 * (c[x + 2] + c[x - 2] + up2[x] + down2[x])) *
                  t.norm;
}

// The luminance difference from the blur added back to each pixel where it passes the
// threshold; transparent pixels stay transparent. Written without branches, so that it
// vectorises.
QUENDA_AVX2_CLONES void sharpen_luma_row(const std::uint32_t* __restrict pixels, const float* __restrict luma,
                      const float* __restrict blur, std::size_t width, float amount, float threshold,
                      std::uint32_t* __restrict out) {
    // std::clamp's order of comparisons, as min and max (no NaN reaches them).
    const auto clamp = [](float v, float lo, float hi) { return std::min(std::max(v, lo), hi); };
    const auto to8 = [&](float v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(clamp(v, 0.0F, 255.0F) + 0.5F)); };
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t pixel = pixels[x];
        const float l_src = luma[x];
        const float l_diff = l_src - blur[x];
        const bool keep = !(std::abs(l_diff) > threshold) | (amount == 0.0F) | (l_src <= 1e-6F);
        const float scale = (l_src + amount * l_diff) / (l_src > 1e-6F ? l_src : 1.0F);
        const float a = static_cast<float>(pixel >> 24);
        const std::uint32_t r = to8(clamp(static_cast<float>((pixel >> 16) & 0xFF) * scale, 0.0F, a));
        const std::uint32_t g = to8(clamp(static_cast<float>((pixel >> 8) & 0xFF) * scale, 0.0F, a));
        const std::uint32_t b = to8(clamp(static_cast<float>(pixel & 0xFF) * scale, 0.0F, a));
        const std::uint32_t sharpened = (pixel & 0xFF000000U) | r << 16 | g << 8 | b;
        out[x] = (pixel >> 24) == 0 ? 0U : keep ? pixel : sharpened;
    }
}

// A sample's column (or row) and the weight of the pixel after it.
struct Tap {
    int first;       // the left (or upper) pixel, relative to the layer
    float fraction;  // the weight of the pixel after it
};

// Transparent pixels on either side of a mixed row: a column tap two or more pixels outside
// the layer reads two of them.
constexpr int kBlurPad = 2;

// Two layer rows mixed down at one sample's vertical weight, as colours.
void mix_rows_portable(const std::uint32_t* __restrict upper, const std::uint32_t* __restrict lower, std::size_t count,
                       float fraction, Lanes* __restrict out) {
    const float keep = 1 - fraction;
    for (std::size_t c = 0; c < count; ++c) out[c] = lanes(upper[c]) * keep + lanes(lower[c]) * fraction;
}

// The same, two pixels at a time with their eight channels side by side: each lane does
// what one channel would alone (a product each, then their sum), so the colours are the same.
[[gnu::target("avx2")]] void mix_rows_avx2(const std::uint32_t* __restrict upper, const std::uint32_t* __restrict lower,
                                           std::size_t count, float fraction, Lanes* __restrict out) {
    const __m256 keep = _mm256_set1_ps(1 - fraction);
    const __m256 take = _mm256_set1_ps(fraction);
    std::size_t c = 0;
    for (; c + 2 <= count; c += 2) {
        const __m256 u = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(upper + c))));
        const __m256 l = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lower + c))));
        _mm256_storeu_ps(reinterpret_cast<float*>(out + c), _mm256_add_ps(_mm256_mul_ps(u, keep), _mm256_mul_ps(l, take)));
    }
    mix_rows_portable(upper + c, lower + c, count - c, fraction, out + c);
}

void mix_rows(const std::uint32_t* upper, const std::uint32_t* lower, std::size_t count, float fraction, Lanes* out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        mix_rows_avx2(upper, lower, count, fraction, out);
    else
        mix_rows_portable(upper, lower, count, fraction, out);
}

// Each hit column adds its sample: the mixed colours of its two neighbours at its
// horizontal weight.
[[gnu::always_inline]] inline Lanes sample_of(const Lanes* mixed, const Tap& t) {
    const Lanes* m = mixed + t.first;
    return m[0] * (1 - t.fraction) + m[1] * t.fraction;
}

QUENDA_AVX2_CLONES void add_samples(const Lanes* __restrict mixed, const Tap* __restrict taps,
                                                           const char* __restrict hits, std::size_t count, Lanes* __restrict sums) {
    for (std::size_t x = 0; x < count; ++x)
        if (hits[x] != 0) sums[x] += sample_of(mixed, taps[x]);
}

// Four samples in one pass, added in their order: the sums of four passes, at a quarter of
// the traffic through the sums.
constexpr std::size_t kSamplesAtOnce = 4;

QUENDA_AVX2_CLONES void add_four_samples(const Lanes* const* mixed, const Tap* const* taps,
                                                                const char* __restrict hits, std::size_t count,
                                                                Lanes* __restrict sums) {
    const Lanes* __restrict m0 = mixed[0];
    const Lanes* __restrict m1 = mixed[1];
    const Lanes* __restrict m2 = mixed[2];
    const Lanes* __restrict m3 = mixed[3];
    const Tap* __restrict t0 = taps[0];
    const Tap* __restrict t1 = taps[1];
    const Tap* __restrict t2 = taps[2];
    const Tap* __restrict t3 = taps[3];
    for (std::size_t x = 0; x < count; ++x) {
        if (hits[x] == 0) continue;
        Lanes sum = sums[x];
        sum += sample_of(m0, t0[x]);
        sum += sample_of(m1, t1[x]);
        sum += sample_of(m2, t2[x]);
        sum += sample_of(m3, t3[x]);
        sums[x] = sum;
    }
}

}  // namespace

PixelLayer PixelLayer::transparent(int x, int y, int width, int height) {
    PixelLayer l{x, y, std::max(width, 0), std::max(height, 0), {}};
    l.pixels.assign(static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height), 0U);
    return l;
}

std::uint32_t PixelLayer::at(int cx, int cy) const {
    const int lx = cx - x;
    const int ly = cy - y;
    if (lx < 0 || ly < 0 || lx >= width || ly >= height) return 0;
    return pixels[static_cast<std::size_t>(ly) * static_cast<std::size_t>(width) + static_cast<std::size_t>(lx)];
}

PixelLayer unsharp(const PixelLayer& in, UnsharpParams params, RowWorkers& workers) {
    const float amount = std::max(params.amount, 0.0F);
    const float radius = std::max(std::max(params.radius, 0.0001F), 1e-6F);
    const float threshold = std::max(params.threshold, 0.0F);
    const auto weight = [&](float d) { return std::exp(-0.5F * (d / radius) * (d / radius)); };
    struct Tap {
        int dx, dy;
        float w;
    };
    const float w0 = weight(0), w1 = weight(1), w1d = weight(1.41421356237F), w2 = weight(2);
    const std::array<Tap, 13> taps{{{0, 0, w0},
                                    {1, 0, w1},
                                    {-1, 0, w1},
                                    {0, 1, w1},
                                    {0, -1, w1},
                                    {1, 1, w1d},
                                    {-1, 1, w1d},
                                    {1, -1, w1d},
                                    {-1, -1, w1d},
                                    {2, 0, w2},
                                    {-2, 0, w2},
                                    {0, 2, w2},
                                    {0, -2, w2}}};
    float total = 0;
    for (const auto& t : taps) total += t.w;
    const float norm = 1.0F / std::max(total, 1e-6F);

    const int pw = in.width + 4;
    const int ph = in.height + 4;
    PixelLayer out{in.x, in.y, in.width, in.height, take_pixels(in.pixels.size())};  // every pixel is written

    if (params.luma_only) {
        // Only luminances are blurred: the colour is then scaled by l_out / l_src, which in
        // premultiplied terms is c × scale clamped to [0, alpha]. Each band keeps the
        // luminance rows its taps reach in a small ring, two rows either side of the row
        // being sharpened, with two transparent pixels at either end.
        const LumaTaps weights{w0, w1, w1d, w2, norm};
        const auto width = static_cast<std::size_t>(in.width);
        workers.run(static_cast<std::size_t>(in.height), [&](std::size_t begin, std::size_t end) {
            constexpr std::size_t kSlots = 8;
            std::vector<float> ring(kSlots * (width + 4), 0.0F);
            std::vector<float> blur(width);
            std::array<std::ptrdiff_t, kSlots> tags;
            tags.fill(-1);
            const std::vector<float> none(width + 4, 0.0F);
            const auto row = [&](std::ptrdiff_t y) -> const float* {
                if (y < 0 || y >= in.height) return none.data() + 2;
                const auto slot = static_cast<std::size_t>(y) % kSlots;
                float* r = ring.data() + slot * (width + 4) + 2;
                if (tags[slot] != y) {
                    luma_row(in.pixels.data() + static_cast<std::size_t>(y) * width, width, r);
                    tags[slot] = y;
                }
                return r;
            };
            for (std::size_t y = begin; y < end; ++y) {
                const auto iy = static_cast<std::ptrdiff_t>(y);
                const float* rows[5] = {row(iy - 2), row(iy - 1), row(iy), row(iy + 1), row(iy + 2)};
                blur_luma_row(rows, width, weights, blur.data());
                sharpen_luma_row(in.pixels.data() + y * width, rows[2], blur.data(), width, amount, threshold,
                                 out.pixels.data() + y * width);
            }
        });
        return out;
    }

    // Unpremultiplied colours (0..1) with a transparent border of two pixels, so every tap
    // reads inside the plane.
    std::vector<Rgba> plane(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph));
    workers.run(static_cast<std::size_t>(in.height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
            for (int x = 0; x < in.width; ++x) {
                Rgba c = unpack(in.pixels[y * static_cast<std::size_t>(in.width) + static_cast<std::size_t>(x)]);
                const float a = c.a / 255.0F;
                const float scale = a > 1e-6F ? 1.0F / (255.0F * a) : 1.0F / 255.0F;
                plane[(y + 2) * static_cast<std::size_t>(pw) + static_cast<std::size_t>(x + 2)] = {
                    c.r * scale, c.g * scale, c.b * scale, a};
            }
    });

    workers.run(static_cast<std::size_t>(in.height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y)
            for (int x = 0; x < in.width; ++x) {
                const std::size_t centre = (y + 2) * static_cast<std::size_t>(pw) + static_cast<std::size_t>(x + 2);
                const Rgba src = plane[centre];
                const std::size_t o = y * static_cast<std::size_t>(in.width) + static_cast<std::size_t>(x);
                if (src.a == 0.0F) {
                    out.pixels[o] = 0;
                    continue;
                }
                Rgba blur;
                for (const auto& t : taps) {
                    const Rgba& c = plane[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(centre) +
                                                                   static_cast<std::ptrdiff_t>(t.dy) * pw + t.dx)];
                    blur.r += c.r * t.w;
                    blur.g += c.g * t.w;
                    blur.b += c.b * t.w;
                }
                blur.r *= norm;
                blur.g *= norm;
                blur.b *= norm;
                const float l_src = kLumaR * src.r + kLumaG * src.g + kLumaB * src.b;
                const float l_blur = kLumaR * blur.r + kLumaG * blur.g + kLumaB * blur.b;
                const float l_diff = l_src - l_blur;
                const float gate = std::abs(l_diff) > threshold ? 1.0F : 0.0F;
                const Rgba res{src.r + gate * amount * (src.r - blur.r), src.g + gate * amount * (src.g - blur.g),
                               src.b + gate * amount * (src.b - blur.b), src.a};
                const float k = 255.0F * src.a;
                out.pixels[o] = pack({std::clamp(res.r, 0.0F, 1.0F) * k, std::clamp(res.g, 0.0F, 1.0F) * k,
                                      std::clamp(res.b, 0.0F, 1.0F) * k, k});
            }
    });
    return out;
}

PixelLayer motion_blur(const PixelLayer& in, const MotionBlurParams& p, RowWorkers& workers) {
    const int w = static_cast<int>(std::ceil(p.image_width));
    const int h = static_cast<int>(std::ceil(p.image_height));
    const float cur_w = p.current.width(), cur_h = p.current.height();
    const float prev_w = p.previous.width(), prev_h = p.previous.height();
    const bool still = p.current == p.previous;
    constexpr int kSamples = 20;
    const int samples = still ? 1 : kSamples;
    // The sample positions of a pixel move along a line, x by column and y by row alone, and
    // a bilinear tap more than a pixel outside the layer reads nothing: a column or row whose
    // whole sweep misses the layer stays transparent without sampling. The output covers
    // only the columns and rows whose sweep can reach the layer (for a small layer such as
    // the cursor, a small part of the canvas), so the filters after it and the compositing
    // work on that box alone.
    const float last_f = 1.0F - p.zoom_factor * static_cast<float>(samples - 1) / kSamples;
    const auto sweep_hits = [&](float c, float v, float limit, int lo, int size) {
        const float a = std::clamp(c + v, 1.0F, limit - 1.0F);
        const float b = std::clamp(c + v * last_f, 1.0F, limit - 1.0F);
        return std::max(a, b) >= static_cast<float>(lo) - 1.0F && std::min(a, b) <= static_cast<float>(lo + size) + 1.0F;
    };
    // The hit columns of one axis and the range [first, last) they span.
    const auto hits = [&](int count, float left, float current, float previous_size, float previous_left, float limit,
                          int lo, int size, int& first, int& last) {
        std::vector<char> hit(static_cast<std::size_t>(std::max(count, 0)));
        first = count;
        last = 0;
        for (int i = 0; i < count; ++i) {
            const float c = static_cast<float>(i) + 0.5F;
            const float v = c - ((c - left) / current * previous_size + previous_left);
            if (!sweep_hits(c, v, limit, lo, size)) continue;
            hit[static_cast<std::size_t>(i)] = 1;
            first = std::min(first, i);
            last = i + 1;
        }
        return hit;
    };
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    const std::vector<char> column_hits =
        hits(w, p.current.left, cur_w, prev_w, p.previous.left, p.image_width, in.x, in.width, x0, x1);
    const std::vector<char> row_hits =
        hits(h, p.current.top, cur_h, prev_h, p.previous.top, p.image_height, in.y, in.height, y0, y1);
    if (x1 <= x0 || y1 <= y0) return PixelLayer::transparent(0, 0, 0, 0);
    // Every pixel is written below, transparent where its row or column misses.
    PixelLayer out{x0, y0, x1 - x0, y1 - y0,
                   take_pixels(static_cast<std::size_t>(x1 - x0) * static_cast<std::size_t>(y1 - y0))};
    const auto ow = static_cast<std::size_t>(out.width);
    // A sample's column and its horizontal weight depend on the output column alone, its
    // row and vertical weight on the output row alone: both are worked out once, not per
    // pixel, with the same arithmetic as a single bilinear tap.
    std::array<float, kSamples> along{};
    for (int i = 0; i < samples; ++i) along[static_cast<std::size_t>(i)] = 1.0F - p.zoom_factor * static_cast<float>(i) / kSamples;
    const auto tap = [](float c, float v, float f, float limit, int origin) {
        const float s = std::clamp(c + v * f, 1.0F, limit - 1.0F);
        const float fs = s - 0.5F;
        const float floor_s = std::floor(fs);
        return Tap{static_cast<int>(floor_s) - origin, fs - floor_s};
    };
    const auto us = static_cast<std::size_t>(samples);
    // Sample by sample, each a row of the output's columns.
    std::vector<Tap> column_taps(us * ow);
    for (int x = x0; x < x1; ++x) {
        const float cx = static_cast<float>(x) + 0.5F;
        const float vx = cx - ((cx - p.current.left) / cur_w * prev_w + p.previous.left);
        for (std::size_t i = 0; i < us; ++i)
            column_taps[i * ow + static_cast<std::size_t>(x - x0)] = tap(cx, vx, along[i], p.image_width, in.x);
    }
    // Each sample of a row reads one pair of layer rows: mixed down once into a row of
    // colours, from which every column of the output row takes its two neighbours.
    // Columns outside the layer read the transparent pixels around the mixed row.
    const auto layer_width = static_cast<std::size_t>(in.width);
    for (auto& t : column_taps) t.first = std::clamp(t.first, -2, in.width) + kBlurPad;
    // The mixed columns each sample reaches.
    std::vector<std::pair<int, int>> reach(us, {in.width + 2 * kBlurPad, 0});
    for (int x = x0; x < x1; ++x) {
        if (column_hits[static_cast<std::size_t>(x)] == 0) continue;
        for (std::size_t i = 0; i < us; ++i) {
            const int first = column_taps[i * ow + static_cast<std::size_t>(x - x0)].first;
            reach[i] = {std::min(reach[i].first, first), std::max(reach[i].second, first + 2)};
        }
    }
    const std::vector<std::uint32_t> none(layer_width, 0U);
    const auto source_row = [&](int r) -> const std::uint32_t* {
        return r >= 0 && r < in.height ? in.pixels.data() + static_cast<std::size_t>(r) * layer_width : none.data();
    };
    workers.run(static_cast<std::size_t>(y1 - y0), [&](std::size_t begin, std::size_t end) {
        const std::size_t mixed_width = layer_width + 2 * kBlurPad;
        std::vector<Lanes> mixed(kSamplesAtOnce * mixed_width, Lanes{});
        std::vector<Lanes> sums(ow);
        for (std::size_t row = begin; row < end; ++row) {
            const int y = y0 + static_cast<int>(row);
            std::uint32_t* o = out.pixels.data() + row * ow;
            if (row_hits[static_cast<std::size_t>(y)] == 0) {
                std::fill_n(o, ow, 0U);
                continue;
            }
            const float cy = static_cast<float>(y) + 0.5F;
            const float vy = cy - ((cy - p.current.top) / cur_h * prev_h + p.previous.top);
            std::fill(sums.begin(), sums.end(), Lanes{});
            // Mixed rows are made a few samples at a time, each into its own slot.
            const auto mix = [&](std::size_t i, Lanes* slot) {
                const Tap t = tap(cy, vy, along[i], p.image_height, in.y);
                // Only the pixels of the layer in reach: the padding stays transparent.
                const int from = std::max(reach[i].first - kBlurPad, 0);
                const int to = std::min(reach[i].second - kBlurPad, in.width);
                if (to > from)
                    mix_rows(source_row(t.first) + from, source_row(t.first + 1) + from, static_cast<std::size_t>(to - from),
                             t.fraction, slot + kBlurPad + from);
            };
            std::size_t i = 0;
            for (; i + kSamplesAtOnce <= us; i += kSamplesAtOnce) {
                std::array<const Lanes*, kSamplesAtOnce> slots{};
                std::array<const Tap*, kSamplesAtOnce> taps{};
                for (std::size_t g = 0; g < kSamplesAtOnce; ++g) {
                    Lanes* slot = mixed.data() + g * mixed_width;
                    mix(i + g, slot);
                    slots[g] = slot;
                    taps[g] = column_taps.data() + (i + g) * ow;
                }
                add_four_samples(slots.data(), taps.data(), column_hits.data() + x0, ow, sums.data());
            }
            for (; i < us; ++i) {
                mix(i, mixed.data());
                add_samples(mixed.data(), column_taps.data() + i * ow, column_hits.data() + x0, ow, sums.data());
            }
            const float k = 1.0F / static_cast<float>(samples);
            for (std::size_t x = 0; x < ow; ++x) {
                const Lanes sum = sums[x] * k;
                o[x] = column_hits[static_cast<std::size_t>(x0) + x] == 0 ? 0U : pack({sum[2], sum[1], sum[0], sum[3]});
            }
        }
    });
    return out;
}

namespace {

// Box sizes whose three successive passes approximate a Gaussian of sigma: each pass as
// (before, after) pixels around the output pixel.
std::array<std::pair<int, int>, 3> box_windows(float sigma) {
    const int d = static_cast<int>(std::floor(sigma * 3.0F * std::sqrt(2.0F * 3.14159265F) / 4.0F + 0.5F));
    if (d <= 1) return {{{0, 0}, {0, 0}, {0, 0}}};
    if (d % 2 == 1) {
        const int r = d / 2;
        return {{{r, r}, {r, r}, {r, r}}};
    }
    const int r = d / 2;
    return {{{r, r - 1}, {r - 1, r}, {r, r}}};
}

// One box pass along rows (stride 1) of a plane of `w` × `h`, zero outside.
void box_rows(std::vector<float>& plane, int w, int h, std::pair<int, int> window, RowWorkers& workers) {
    const int size = window.first + window.second + 1;
    if (size == 1) return;
    const float inv = 1.0F / static_cast<float>(size);
    workers.run(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
        std::vector<float> prefix(static_cast<std::size_t>(w) + 1);
        for (std::size_t y = begin; y < end; ++y) {
            float* row = plane.data() + y * static_cast<std::size_t>(w);
            prefix[0] = 0;
            for (int x = 0; x < w; ++x) prefix[static_cast<std::size_t>(x) + 1] = prefix[static_cast<std::size_t>(x)] + row[x];
            for (int x = 0; x < w; ++x) {
                const int lo = std::max(x - window.first, 0);
                const int hi = std::min(x + window.second + 1, w);
                row[x] = (prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)]) * inv;
            }
        }
    });
}

// One box pass along columns. Each band of columns runs down its columns in strips narrow
// enough for their running sums to stay in cache, and writes the strip back before the
// next: one pass over the plane, with no wait between summing and writing.
void box_columns(std::vector<float>& plane, int w, int h, std::pair<int, int> window, RowWorkers& workers) {
    const int size = window.first + window.second + 1;
    if (size == 1) return;
    const float inv = 1.0F / static_cast<float>(size);
    const auto uw = static_cast<std::size_t>(w);
    const auto uh = static_cast<std::size_t>(h);
    constexpr std::size_t kStrip = 64;
    workers.run(uw, [&](std::size_t begin, std::size_t end) {
        std::vector<double> prefix((uh + 1) * kStrip);
        for (std::size_t first = begin; first < end; first += kStrip) {
            const std::size_t n = std::min(kStrip, end - first);
            std::fill_n(prefix.begin(), n, 0.0);
            for (std::size_t y = 0; y < uh; ++y) {
                const float* row = plane.data() + y * uw + first;
                const double* above = prefix.data() + y * kStrip;
                double* below = prefix.data() + (y + 1) * kStrip;
                for (std::size_t i = 0; i < n; ++i) below[i] = above[i] + row[i];
            }
            for (int y = 0; y < h; ++y) {
                const auto lo = static_cast<std::size_t>(std::max(y - window.first, 0));
                const auto hi = static_cast<std::size_t>(std::min(y + window.second + 1, h));
                float* row = plane.data() + static_cast<std::size_t>(y) * uw + first;
                for (std::size_t i = 0; i < n; ++i)
                    row[i] = static_cast<float>(prefix[hi * kStrip + i] - prefix[lo * kStrip + i]) * inv;
            }
        }
    });
}

// Whether every pixel of `in` within `area` (which lies inside it) is opaque.
bool opaque_within(const PixelLayer& in, const PixelBounds& area, RowWorkers& workers) {
    std::atomic<bool> opaque{true};
    workers.run(static_cast<std::size_t>(area.y1 - area.y0), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end && opaque.load(std::memory_order_relaxed); ++y) {
            const std::uint32_t* row = in.pixels.data() +
                                       static_cast<std::size_t>(area.y0 - in.y + static_cast<int>(y)) *
                                           static_cast<std::size_t>(in.width) +
                                       static_cast<std::size_t>(area.x0 - in.x);
            std::uint32_t all = 0xFF000000U;
            for (int x = 0; x < area.x1 - area.x0; ++x) all &= row[x];
            if ((all >> 24) != 0xFF) opaque.store(false, std::memory_order_relaxed);
        }
    });
    return opaque.load();
}

// A blurred alpha plane and the content alpha it was made from.
struct BlurredAlpha {
    int width = 0;
    int height = 0;
    float sigma = 0.0F;
    std::vector<std::uint8_t> coverage;  // the content's alpha, rows of `width`
    std::shared_ptr<const std::vector<float>> plane;
};

constexpr std::size_t kKeptAlphas = 3;  // a frame's shadowed layers: screen, camera, cursor
constexpr int kOpaqueRun = 8;           // pixels tested and copied at once where content hides its shadow

// This drawing thread's last blurred alphas, the most recent last.
std::vector<BlurredAlpha>& blurred_alphas() {
    thread_local std::vector<BlurredAlpha> kept;
    return kept;
}

}  // namespace

PixelLayer drop_shadow(PixelLayer in, const DropShadowParams& p, RowWorkers& workers, std::optional<PixelBounds> limit) {
    // The output covers the content and its offset shadow.
    const int margin = static_cast<int>(std::ceil(3.0F * std::max(p.sigma, 0.0F))) + 1;
    const int ox0 = std::min(in.x, static_cast<int>(std::floor(static_cast<float>(in.x - margin) + p.dx)));
    const int oy0 = std::min(in.y, static_cast<int>(std::floor(static_cast<float>(in.y - margin) + p.dy)));
    const int ox1 = std::max(in.x + in.width, static_cast<int>(std::ceil(static_cast<float>(in.x + in.width + margin) + p.dx)));
    const int oy1 = std::max(in.y + in.height, static_cast<int>(std::ceil(static_cast<float>(in.y + in.height + margin) + p.dy)));
    PixelBounds area{ox0, oy0, ox1, oy1};
    if (limit)
        area = {std::max(area.x0, limit->x0), std::max(area.y0, limit->y0), std::min(area.x1, limit->x1),
                std::min(area.y1, limit->y1)};
    // Opaque content hides its shadow: when it covers the whole output, no blur is needed,
    // and when the output is the content itself, not even a copy.
    const bool inside = area.x1 > area.x0 && area.y1 > area.y0 && area.x0 >= in.x && area.y0 >= in.y && area.x1 <= in.x + in.width && area.y1 <= in.y + in.height;
    if (inside && opaque_within(in, area, workers)) {
        if (area.x0 == in.x && area.y0 == in.y && area.x1 == in.x + in.width && area.y1 == in.y + in.height) return in;
        PixelLayer out{area.x0, area.y0, area.x1 - area.x0, area.y1 - area.y0,
                       take_pixels(static_cast<std::size_t>(area.x1 - area.x0) * static_cast<std::size_t>(area.y1 - area.y0))};
        const auto ow = static_cast<std::size_t>(out.width);
        workers.run(static_cast<std::size_t>(out.height), [&](std::size_t begin, std::size_t end) {
            for (std::size_t y = begin; y < end; ++y) {
                const auto* row = in.pixels.data() +
                                  (static_cast<std::size_t>(area.y0 - in.y) + y) * static_cast<std::size_t>(in.width) +
                                  static_cast<std::size_t>(area.x0 - in.x);
                std::copy_n(row, ow, out.pixels.data() + y * ow);
            }
        });
        give_back_pixels(std::move(in.pixels));
        return out;
    }
    // Every pixel is written below; an area wholly outside the limit has none.
    const int out_width = std::max(area.x1 - area.x0, 0);
    const int out_height = std::max(area.y1 - area.y0, 0);
    PixelLayer out{area.x0, area.y0, out_width, out_height,
                   take_pixels(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height))};

    // The blurred alpha, over the content grown by the margin. It depends on the content's
    // alpha alone, which most layers keep from frame to frame: the last few are kept.
    const int bx = in.x - margin, by = in.y - margin;
    const int bw = in.width + 2 * margin, bh = in.height + 2 * margin;
    std::vector<std::uint8_t> coverage(static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height));
    workers.run(static_cast<std::size_t>(in.height), [&](std::size_t begin, std::size_t end) {
        const auto w = static_cast<std::size_t>(in.width);
        for (std::size_t i = begin * w; i < end * w; ++i) coverage[i] = static_cast<std::uint8_t>(in.pixels[i] >> 24);
    });
    auto& kept = blurred_alphas();
    const auto same = std::find_if(kept.begin(), kept.end(), [&](const BlurredAlpha& k) {
        return k.width == in.width && k.height == in.height && k.sigma == p.sigma && k.coverage == coverage;
    });
    std::shared_ptr<const std::vector<float>> plane;
    if (same != kept.end()) {
        plane = same->plane;
        std::rotate(same, same + 1, kept.end());  // the most recent last
    } else {
        auto made = std::make_shared<std::vector<float>>(static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh), 0.0F);
        std::vector<float>& alpha = *made;
        workers.run(static_cast<std::size_t>(in.height), [&](std::size_t begin, std::size_t end) {
            for (std::size_t y = begin; y < end; ++y)
                for (int x = 0; x < in.width; ++x)
                    alpha[(y + static_cast<std::size_t>(margin)) * static_cast<std::size_t>(bw) +
                          static_cast<std::size_t>(x + margin)] =
                        static_cast<float>(coverage[y * static_cast<std::size_t>(in.width) + static_cast<std::size_t>(x)]) /
                        255.0F;
        });
        for (const auto& window : box_windows(p.sigma)) {
            box_rows(alpha, bw, bh, window, workers);
            box_columns(alpha, bw, bh, window, workers);
        }
        plane = made;
        if (kept.size() == kKeptAlphas) kept.erase(kept.begin());
        kept.push_back({in.width, in.height, p.sigma, std::move(coverage), std::move(made)});
    }
    const std::vector<float>& alpha = *plane;
    // Where each output column and row reads the blurred alpha (the pixel's centre moved back
    // by the offset): the same for a whole column or row, so worked out once each, with the
    // arithmetic of a single bilinear tap.
    struct AxisTap {
        int first;
        float fraction;
    };
    const auto axis_tap = [](int c, float offset, int origin) {
        const float f = (static_cast<float>(c) + 0.5F - offset - static_cast<float>(origin)) - 0.5F;
        const float base = std::floor(f);
        return AxisTap{static_cast<int>(base), f - base};
    };
    std::vector<AxisTap> columns(static_cast<std::size_t>(out.width));
    for (int x = 0; x < out.width; ++x) columns[static_cast<std::size_t>(x)] = axis_tap(out.x + x, p.dx, bx);

    const float ca = static_cast<float>(p.color >> 24) / 255.0F;
    const Rgba tint{static_cast<float>((p.color >> 16) & 0xFF) * ca, static_cast<float>((p.color >> 8) & 0xFF) * ca,
                    static_cast<float>(p.color & 0xFF) * ca, 255.0F * ca};
    const auto plane_row = [&](int r) -> const float* {
        return r >= 0 && r < bh ? alpha.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(bw) : nullptr;
    };
    const auto at = [bw](const float* row, int x) { return row != nullptr && x >= 0 && x < bw ? row[x] : 0.0F; };
    workers.run(static_cast<std::size_t>(out.height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
            const int cy = out.y + static_cast<int>(y);
            const std::uint32_t* content = cy >= in.y && cy < in.y + in.height
                                               ? in.pixels.data() + static_cast<std::size_t>(cy - in.y) * static_cast<std::size_t>(in.width)
                                               : nullptr;
            const AxisTap row = axis_tap(cy, p.dy, by);
            const float* upper = plane_row(row.first);
            const float* lower = plane_row(row.first + 1);
            const float ty = row.fraction;
            std::uint32_t* o = out.pixels.data() + y * static_cast<std::size_t>(out.width);
            // The content's columns within this row of the output, [inside_from, inside_to).
            const int inside_from = content != nullptr ? std::clamp(in.x - out.x, 0, out.width) : 0;
            const int inside_to = content != nullptr ? std::clamp(in.x + in.width - out.x, 0, out.width) : 0;
            for (int x = 0; x < out.width; ++x) {
                const int cx = out.x + x;
                // Inside the content, eight opaque pixels in a row (most of a picture) are
                // copied as they are.
                if (x >= inside_from && x + kOpaqueRun <= inside_to) {
                    const std::uint32_t* run = content + (cx - in.x);
                    std::uint32_t all = 0xFF000000U;
                    for (int k = 0; k < kOpaqueRun; ++k) all &= run[k];
                    if (all == 0xFF000000U) {
                        std::copy_n(run, kOpaqueRun, o + x);
                        x += kOpaqueRun - 1;
                        continue;
                    }
                }
                const std::uint32_t pixel = content != nullptr && cx >= in.x && cx < in.x + in.width ? content[cx - in.x] : 0U;
                if (pixel >> 24 == 0xFF) {  // opaque content hides its shadow
                    o[x] = pixel;
                    continue;
                }
                const AxisTap& column = columns[static_cast<std::size_t>(x)];
                const float tx = column.fraction;
                const float w00 = (1 - tx) * (1 - ty), w10 = tx * (1 - ty), w01 = (1 - tx) * ty, w11 = tx * ty;
                const float sh = at(upper, column.first) * w00 + at(upper, column.first + 1) * w10 +
                                 at(lower, column.first) * w01 + at(lower, column.first + 1) * w11;
                const Rgba src = unpack(pixel);
                const float keep = 1.0F - src.a / 255.0F;
                o[x] = pack({src.r + tint.r * sh * keep, src.g + tint.g * sh * keep, src.b + tint.b * sh * keep,
                             src.a + tint.a * sh * keep});
            }
        }
    });
    give_back_pixels(std::move(in.pixels));
    return out;
}

}  // namespace quenda::render
