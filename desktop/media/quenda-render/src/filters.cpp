#include <quenda/render/filters.hpp>

#include "pixel_store.hpp"
#include <quenda/row_workers/simd_clones.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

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

[[gnu::always_inline]] inline std::uint32_t to8(float v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0F, 255.0F) + 0.5F); }

[[gnu::always_inline]] inline std::uint32_t pack(const Rgba& c) { return to8(c.a) << 24 | to8(c.r) << 16 | to8(c.g) << 8 | to8(c.b); }

constexpr float kLumaR = 0.2126F, kLumaG = 0.7152F, kLumaB = 0.0722F;

// What a premultiplied colour of alpha `alpha` (0..255) is scaled by to give its
// unpremultiplied value (0..1).
[[gnu::always_inline]] inline float unpremultiplying_scale(float alpha) {
    const float a = alpha / 255.0F;
    return 1.0F / (a > 1e-6F ? 255.0F * a : 255.0F);
}

// Luminances of a row of premultiplied pixels, from their unpremultiplied colours (0..1).
void luminance_row_portable(const std::uint32_t* __restrict pixels, std::size_t width, float* __restrict luma) {
    for (std::size_t x = 0; x < width; ++x) {
        const Rgba c = unpack(pixels[x]);
        luma[x] = (kLumaR * c.r + kLumaG * c.g + kLumaB * c.b) * unpremultiplying_scale(c.a);
    }
}

// The scale of each alpha, worked out as above.
const std::array<float, 256>& unpremultiplying_scales() {
    static const std::array<float, 256> scales = [] {
        std::array<float, 256> s{};
        for (std::size_t a = 0; a < s.size(); ++a) s[a] = unpremultiplying_scale(static_cast<float>(a));
        return s;
    }();
    return scales;
}

// The same, eight pixels at a time with the same operations in the same order; the scale
// comes from the table (one value where all eight are opaque, as most of a picture is).
[[gnu::target("avx2")]] void luminance_row_avx2(const std::uint32_t* __restrict pixels, std::size_t width, float* __restrict luma) {
    const float* scales = unpremultiplying_scales().data();
    const __m256 opaque_scale = _mm256_set1_ps(scales[255]);
    const __m256i byte = _mm256_set1_epi32(0xFF);
    const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000U));
    const __m256 kr = _mm256_set1_ps(kLumaR), kg = _mm256_set1_ps(kLumaG), kb = _mm256_set1_ps(kLumaB);
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + x));
        const __m256 r = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(p, 16), byte));
        const __m256 g = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(p, 8), byte));
        const __m256 b = _mm256_cvtepi32_ps(_mm256_and_si256(p, byte));
        const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(kr, r), _mm256_mul_ps(kg, g)), _mm256_mul_ps(kb, b));
        const bool all_opaque = _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(p, opaque), opaque)) == -1;
        const __m256 scale = all_opaque ? opaque_scale : _mm256_i32gather_ps(scales, _mm256_srli_epi32(p, 24), 4);
        _mm256_storeu_ps(luma + x, _mm256_mul_ps(sum, scale));
    }
    luminance_row_portable(pixels + x, width - x, luma + x);
}

void luminance_row(const std::uint32_t* pixels, std::size_t width, float* luma) {
    if (row_workers::has_avx2())
        luminance_row_avx2(pixels, width, luma);
    else
        luminance_row_portable(pixels, width, luma);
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
QUENDA_AVX2_CLONES void sharpen_luma_row_portable(const std::uint32_t* __restrict pixels, const float* __restrict luma,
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

// One channel of eight pixels scaled, clamped to [0, alpha] and rounded to a byte, as to8 does.
// to8's own clamp to [0, 255] changes nothing that is already within [0, alpha] (a NaN, which
// no scale gives, would pass through both clamps alike), so it is left out.
template <int Shift>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i scaled_channel(__m256i pixel, __m256 scale, __m256 alpha) {
    const __m256 c = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(pixel, Shift), _mm256_set1_epi32(0xFF)));
    const __m256 v = _mm256_min_ps(alpha, _mm256_max_ps(_mm256_setzero_ps(), _mm256_mul_ps(c, scale)));
    return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5F)));
}

// The same, eight pixels at a time with the same operations in the same order: std::max(v, lo)
// is _mm256_max_ps(lo, v) and std::min(v, hi) is _mm256_min_ps(hi, v), NaN or not.
//
// Where the picture is flat or changes slowly, most pixels come out as they went in, and
// eight such pixels are stored as they are without the division or the channels. An opaque
// pixel does when it is kept, and also when its scale is within 2^-10 of one: each channel
// c <= 255 then scales to within 0.25 of itself and rounds back to c (and a clamp to
// [0, 255] gives c too). The scale is (l_src + gain · l_diff) / l_src, and for l_src above
// the dark limit |numerator - l_src| <= l_src / 2048 (a subtraction that is exact there, and
// a product by a power of two) puts the exact quotient within 2^-11 of one and its rounding
// within 2^-10.
[[gnu::target("avx2")]] void sharpen_luma_row_avx2(const std::uint32_t* __restrict pixels, const float* __restrict luma,
                                                   const float* __restrict blur, std::size_t width, float amount,
                                                   float threshold, std::uint32_t* __restrict out) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0F);
    const __m256 tiny = _mm256_set1_ps(1e-6F);
    const __m256 gain = _mm256_set1_ps(amount);
    const __m256 limit = _mm256_set1_ps(threshold);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256i alpha_bits = _mm256_set1_epi32(static_cast<int>(0xFF000000U));
    const __m256 no_gain = amount == 0.0F ? _mm256_castsi256_ps(_mm256_set1_epi32(-1)) : zero;
    const __m256 near = _mm256_set1_ps(1.0F / 2048.0F);
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i pixel = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + x));
        const __m256 l_src = _mm256_loadu_ps(luma + x);
        const __m256 l_diff = _mm256_sub_ps(l_src, _mm256_loadu_ps(blur + x));
        const __m256 passes = _mm256_cmp_ps(_mm256_and_ps(l_diff, magnitude), limit, _CMP_GT_OQ);
        const __m256 dark = _mm256_cmp_ps(l_src, tiny, _CMP_LE_OQ);
        const __m256 keep = _mm256_or_ps(_mm256_or_ps(_mm256_andnot_ps(passes, _mm256_castsi256_ps(_mm256_set1_epi32(-1))), no_gain), dark);
        const __m256 numerator = _mm256_add_ps(l_src, _mm256_mul_ps(gain, l_diff));
        const __m256 near_one = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(numerator, l_src), magnitude),
                                              _mm256_mul_ps(l_src, near), _CMP_LE_OQ);
        const __m256i opaque = _mm256_cmpeq_epi32(_mm256_and_si256(pixel, alpha_bits), alpha_bits);
        const __m256 unchanged = _mm256_and_ps(_mm256_castsi256_ps(opaque), _mm256_or_ps(keep, near_one));
        if (_mm256_movemask_ps(unchanged) == 0xFF) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), pixel);
            continue;
        }
        const __m256 lit = _mm256_cmp_ps(l_src, tiny, _CMP_GT_OQ);
        const __m256 scale = _mm256_div_ps(numerator, _mm256_blendv_ps(one, l_src, lit));
        const __m256 a = _mm256_cvtepi32_ps(_mm256_srli_epi32(pixel, 24));
        const __m256i sharpened = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(pixel, alpha_bits), _mm256_slli_epi32(scaled_channel<16>(pixel, scale, a), 16)),
            _mm256_or_si256(_mm256_slli_epi32(scaled_channel<8>(pixel, scale, a), 8), scaled_channel<0>(pixel, scale, a)));
        const __m256i kept = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(sharpened), _mm256_castsi256_ps(pixel), keep));
        const __m256i clear = _mm256_cmpeq_epi32(_mm256_and_si256(pixel, alpha_bits), _mm256_setzero_si256());
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_andnot_si256(clear, kept));
    }
    sharpen_luma_row_portable(pixels + x, luma + x, blur + x, width - x, amount, threshold, out + x);
}

void sharpen_luma_row(const std::uint32_t* pixels, const float* luma, const float* blur, std::size_t width, float amount,
                      float threshold, std::uint32_t* out) {
    if (row_workers::has_avx2())
        sharpen_luma_row_avx2(pixels, luma, blur, width, amount, threshold, out);
    else
        sharpen_luma_row_portable(pixels, luma, blur, width, amount, threshold, out);
}

// A sample's column (or row) and the weight of the pixel after it.
struct Tap {
    int first;       // the left (or upper) pixel, relative to the layer
    float fraction;  // the weight of the pixel after it
};

// Transparent pixels on either side of a mixed row: a column tap two or more pixels outside
// the layer reads two of them.
constexpr int kBlurPad = 2;

// The motion blur works in 16-bit fixed point: twice the lanes of floats, half the memory.
// Colours are in eighths of a level, so the sum of twenty samples still fits 16 bits;
// weights are in 1/32768, the scale of _mm256_mulhrs_epi16. Each of a sample's two linear
// steps rounds to the nearest eighth, so a pixel's mean is within 0.14 of a level of the
// exact one, and its byte at most 1 level from it.
constexpr int kFractionBits = 3;
constexpr int kChannels = 4;  // each pixel's channels in byte order (b, g, r, a)

inline std::int16_t weight_of(float fraction) {
    return static_cast<std::int16_t>(std::min(static_cast<int>(fraction * 32768.0F + 0.5F), 32767));
}

// a + (b - a) · w / 32768, rounded as _mm256_mulhrs_epi16 rounds: the portable code and the
// AVX2 code give the same bits.
[[gnu::always_inline]] inline std::int16_t lerp_fixed(int a, int b, int w) {
    return static_cast<std::int16_t>(a + (((b - a) * w + 0x4000) >> 15));
}

// A row pair is mixed for a few samples at once (their weights stay in registers).
constexpr std::size_t kMixesAtOnce = 4;

// Calls f with a number of mixes from 1 to kMixesAtOnce as a constant, for the loops over
// them to unroll.
template <typename F>
void with_mixes(std::size_t count, F&& f) {
    static_assert(kMixesAtOnce == 4);
    switch (count) {
        case 4: return f(std::integral_constant<std::size_t, 4>{});
        case 3: return f(std::integral_constant<std::size_t, 3>{});
        case 2: return f(std::integral_constant<std::size_t, 2>{});
        default: return f(std::integral_constant<std::size_t, 1>{});
    }
}

// Samples of a row next to each other often read the same pair of layer rows: the pair is
// read and widened once for all of them, and mixed down at each one's vertical weight into
// its own row.
struct RowMixes {
    std::array<std::int16_t, kMixesAtOnce> weight{};
    std::array<std::int16_t*, kMixesAtOnce> out{};
    std::size_t count = 0;
};

void mix_rows_portable(const std::uint32_t* __restrict upper, const std::uint32_t* __restrict lower, std::size_t pixels,
                       const RowMixes& mixes) {
    for (std::size_t i = 0; i < mixes.count; ++i)
        for (std::size_t c = 0; c < pixels; ++c)
            for (int k = 0; k < kChannels; ++k)
                mixes.out[i][c * kChannels + static_cast<std::size_t>(k)] =
                    lerp_fixed(static_cast<int>((upper[c] >> (8 * k)) & 0xFF) << kFractionBits,
                               static_cast<int>((lower[c] >> (8 * k)) & 0xFF) << kFractionBits, mixes.weight[i]);
}

// Four pixels of the pair, mixed down at each weight into its row.
template <std::size_t Mixes>
[[gnu::target("avx2"), gnu::always_inline]] inline void mix_four(const std::uint32_t* __restrict upper, const std::uint32_t* __restrict lower,
                                                                 std::size_t c, const __m256i* w, std::int16_t* const* out) {
    const __m256i u = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + c))), kFractionBits);
    const __m256i l = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + c))), kFractionBits);
    const __m256i d = _mm256_sub_epi16(l, u);
    for (std::size_t i = 0; i < Mixes; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i] + c * kChannels), _mm256_add_epi16(u, _mm256_mulhrs_epi16(d, w[i])));
}

// The same, four pixels (sixteen channels) at a time, the last four again where the count
// leaves a tail (they come out the same); the number of mixes is fixed, so that their loop
// unrolls.
template <std::size_t Mixes>
[[gnu::target("avx2")]] void mix_rows_avx2(const std::uint32_t* __restrict upper, const std::uint32_t* __restrict lower,
                                           std::size_t pixels, const RowMixes& mixes) {
    if (pixels < 4) return mix_rows_portable(upper, lower, pixels, mixes);
    __m256i w[Mixes];
    std::int16_t* out[Mixes];
    for (std::size_t i = 0; i < Mixes; ++i) {
        w[i] = _mm256_set1_epi16(mixes.weight[i]);
        out[i] = mixes.out[i];
    }
    std::size_t c = 0;
    for (; c + 4 <= pixels; c += 4) mix_four<Mixes>(upper, lower, c, w, out);
    if (c < pixels) mix_four<Mixes>(upper, lower, pixels - 4, w, out);
}

void mix_rows(const std::uint32_t* upper, const std::uint32_t* lower, std::size_t pixels, const RowMixes& mixes) {
    if (row_workers::has_avx2())
        with_mixes(mixes.count, [&](auto n) { mix_rows_avx2<n()>(upper, lower, pixels, mixes); });
    else
        mix_rows_portable(upper, lower, pixels, mixes);
}

// An output row is made a chunk of columns at a time: every sample's mixed pixels for the
// chunk stay in cache while each column sums all its samples in registers. (Narrower chunks
// fit the first-level cache but cost more in setting up each chunk's mixes than they save.)
constexpr std::size_t kChunkColumns = 256;
constexpr std::size_t kColumnsAtOnce = 4;

// One sample of four columns: each column's horizontal weight for each of its channels.
struct alignas(32) QuadWeights {
    std::array<std::int16_t, kColumnsAtOnce * kChannels> weight;
};

// Adds one sample after another into the sum: left to itself, the compiler regroups the
// unrolled additions into a tree whose partial sums spill to the stack.
[[gnu::target("avx2"), gnu::always_inline]] inline void keep_order(__m256i& sum) { __asm__("" : "+x"(sum)); }

// A chunk of one or two output rows: the mixed rows of their samples, the second row's
// `row_channels` after the first's; per column and sample, where its left neighbour lies in
// them (in channels) and its horizontal weight (sample i of column x at i * stride + x);
// per four columns and sample, their weights and where the four would start if they started
// at consecutive mixed pixels (most do when the motion scales little), in bytes, placed so
// that the first hit column starts right; per four columns, the samples whose hit columns
// do not (`fixes`, from fix_begin[q] to fix_begin[q + 1]). Output rows share their
// columns' samples, which are read once for both.
constexpr std::size_t kRowsAtOnce = 2;
struct BlurChunk {
    const std::int16_t* mixed;
    std::size_t row_channels;
    const std::int32_t* at;
    const std::int16_t* weight;
    std::size_t stride;
    const QuadWeights* quad_weights;
    const std::uint32_t* quad_at;
    const std::uint32_t* fix_begin;
    const std::uint8_t* fixes;
    std::size_t samples;
    float scale;  // a sum to its mean
    const char* hits;
    std::size_t columns;
    std::array<std::uint32_t*, kRowsAtOnce> out;
    std::size_t rows;
};

// Each hit column sums its samples (the mixed colours of its two neighbours at its
// horizontal weight; sums wrap as 16-bit lanes do), and its pixel is their mean rounded to
// bytes; columns that miss are transparent.
void blur_columns_portable(const BlurChunk& c, std::size_t from) {
    for (std::size_t row = 0; row < c.rows; ++row)
        for (std::size_t x = from; x < c.columns; ++x) {
            if (c.hits[x] == 0) {
                c.out[row][x] = 0;
                continue;
            }
            std::array<std::uint16_t, kChannels> sum{};
            for (std::size_t i = 0; i < c.samples; ++i) {
                const std::int16_t* m = c.mixed + row * c.row_channels + c.at[i * c.stride + x];
                const int w = c.weight[i * c.stride + x];
                for (std::size_t k = 0; k < kChannels; ++k) sum[k] = static_cast<std::uint16_t>(sum[k] + lerp_fixed(m[k], m[kChannels + k], w));
            }
            const auto byte = [&](int k) { return to8(static_cast<float>(sum[static_cast<std::size_t>(k)]) * c.scale); };
            c.out[row][x] = byte(3) << 24 | byte(2) << 16 | byte(1) << 8 | byte(0);
        }
}

// Two columns' sums as rounded means. A mean lies within [0, 255] (every sample does), so
// to8's clamp changes nothing and its rounding is adding a half and truncating.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rounded_means(__m128i sums, __m256 scale) {
    const __m256 means = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(sums)), scale);
    return _mm256_cvttps_epi32(_mm256_add_ps(means, _mm256_set1_ps(0.5F)));
}

// Four columns' pixels from their sums: their means, transparent where a column misses.
[[gnu::target("avx2"), gnu::always_inline]] inline __m128i four_pixels(__m256i sum, __m256 scale, std::uint32_t four_hits) {
    // packus leaves columns 0, 2 in the low half and 1, 3 in the high half.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
    const __m256i words = _mm256_packus_epi32(rounded_means(_mm256_castsi256_si128(sum), scale),
                                              rounded_means(_mm256_extracti128_si256(sum, 1), scale));
    const __m128i pixels = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order));
    const __m128i missed = _mm_cmpeq_epi32(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(static_cast<int>(four_hits))), _mm_setzero_si128());
    return _mm_andnot_si128(missed, pixels);
}

// One sample of four columns at their weights, from their left and right neighbours.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i four_samples(__m256i left, __m256i right, __m256i weights) {
    return _mm256_add_epi16(left, _mm256_mulhrs_epi16(_mm256_sub_epi16(right, left), weights));
}

// The same, four columns and Rows rows at a time: a 16-byte load at a column's left
// neighbour holds both its neighbours, and four such loads give the left and the right
// neighbours of four columns; where the four start at consecutive pixels, two 32-byte
// loads side by side do. The numbers of samples and rows are fixed, so that their loops
// unroll.
template <std::size_t Samples, std::size_t Rows>
[[gnu::target("avx2")]] void blur_columns_avx2(const BlurChunk& c) {
    const __m256 scale = _mm256_set1_ps(c.scale);
    const std::int16_t* m = c.mixed;
    const std::size_t next_row = c.row_channels;
    std::size_t x = 0;
    for (; x + kColumnsAtOnce <= c.columns; x += kColumnsAtOnce) {
        std::uint32_t four_hits = 0;
        std::memcpy(&four_hits, c.hits + x, sizeof four_hits);
        if (four_hits == 0) {
            for (std::size_t row = 0; row < Rows; ++row) _mm_storeu_si128(reinterpret_cast<__m128i*>(c.out[row] + x), _mm_setzero_si128());
            continue;
        }
        const QuadWeights* weights = c.quad_weights + x / kColumnsAtOnce * Samples;
        const std::uint32_t* ats = c.quad_at + x / kColumnsAtOnce * Samples;
        const char* rows[Rows];
        for (std::size_t row = 0; row < Rows; ++row) rows[row] = reinterpret_cast<const char*>(m + row * next_row);
        __m256i sum[Rows];
        for (std::size_t row = 0; row < Rows; ++row) sum[row] = _mm256_setzero_si256();
#pragma GCC unroll 20
        for (std::size_t i = 0; i < Samples; ++i) {
            const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(weights[i].weight.data()));
            for (std::size_t row = 0; row < Rows; ++row) {
                const auto* at = reinterpret_cast<const std::int16_t*>(rows[row] + ats[i]);
                sum[row] = _mm256_add_epi16(sum[row], four_samples(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                                                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + kChannels)), w));
                keep_order(sum[row]);
            }
        }
        // The samples whose columns do not start at consecutive pixels: what was added for
        // them is taken off again (the sums wrap) and their columns' own neighbours added.
        for (std::uint32_t fix = c.fix_begin[x / kColumnsAtOnce]; fix < c.fix_begin[x / kColumnsAtOnce + 1]; ++fix) {
            const std::size_t i = c.fixes[fix];
            const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(weights[i].weight.data()));
            const std::int32_t* f = c.at + i * c.stride + x;
            for (std::size_t row = 0; row < Rows; ++row) {
                const auto* at = reinterpret_cast<const std::int16_t*>(rows[row] + ats[i]);
                const __m256i added = four_samples(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + kChannels)), w);
                const std::int16_t* r = m + row * next_row;
                // a: columns 0 and 2, b: columns 1 and 3, each as (left, right).
                const __m256i a = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(r + f[2]), reinterpret_cast<const __m128i*>(r + f[0]));
                const __m256i b = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(r + f[3]), reinterpret_cast<const __m128i*>(r + f[1]));
                const __m256i own = four_samples(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b), w);
                sum[row] = _mm256_add_epi16(_mm256_sub_epi16(sum[row], added), own);
            }
        }
        for (std::size_t row = 0; row < Rows; ++row)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(c.out[row] + x), four_pixels(sum[row], scale, four_hits));
    }
    blur_columns_portable(c, x);
}

// A moving layer's pixel has kMotionSamples samples, a still one's one.
constexpr std::size_t kMotionSamples = 20;

template <std::size_t Samples>
void blur_columns_avx2_rows(const BlurChunk& c) {
    if (c.rows == kRowsAtOnce)
        blur_columns_avx2<Samples, kRowsAtOnce>(c);
    else
        blur_columns_avx2<Samples, 1>(c);
}

void blur_columns(const BlurChunk& c) {
    if (!row_workers::has_avx2())
        blur_columns_portable(c, 0);
    else if (c.samples == kMotionSamples)
        blur_columns_avx2_rows<kMotionSamples>(c);
    else
        blur_columns_avx2_rows<1>(c);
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
                    luminance_row(in.pixels.data() + static_cast<std::size_t>(y) * width, width, r);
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
    constexpr int kSamples = static_cast<int>(kMotionSamples);
    // The sums of a pixel's samples are unsigned 16-bit lanes.
    static_assert(kSamples * (255 << kFractionBits) <= 0xFFFF);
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
    PixelLayer out = unset_layer(x0, y0, x1, y1);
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
    // Sample by sample, each a row of the output's columns: the mixed pixel each column
    // starts at and its weight. Each sample of a row reads one pair of layer rows, mixed
    // down into a row of colours from which every column takes its two neighbours; columns
    // outside the layer read the transparent pixels around the mixed row.
    std::vector<std::int32_t> column_first(us * ow);
    std::vector<std::int16_t> column_weight(us * ow);
    for (int x = x0; x < x1; ++x) {
        const float cx = static_cast<float>(x) + 0.5F;
        const float vx = cx - ((cx - p.current.left) / cur_w * prev_w + p.previous.left);
        for (std::size_t i = 0; i < us; ++i) {
            const Tap t = tap(cx, vx, along[i], p.image_width, in.x);
            const std::size_t at = i * ow + static_cast<std::size_t>(x - x0);
            column_first[at] = std::clamp(t.first, -2, in.width) + kBlurPad;
            column_weight[at] = weight_of(t.fraction);
        }
    }
    // The mixed pixels [first, last) each chunk's hit columns reach, over all samples; a
    // chunk with none stays transparent.
    const std::size_t chunks = (ow + kChunkColumns - 1) / kChunkColumns;
    std::vector<std::pair<int, int>> reach(chunks * us, {in.width + 2 * kBlurPad, 0});
    for (std::size_t x = 0; x < ow; ++x) {
        if (column_hits[static_cast<std::size_t>(x0) + x] == 0) continue;
        for (std::size_t i = 0; i < us; ++i) {
            auto& r = reach[x / kChunkColumns * us + i];
            const int first = column_first[i * ow + x];
            r = {std::min(r.first, first), std::max(r.second, first + 2)};
        }
    }
    // Each sample's mixed pixels of a chunk lie in a slot of their own, of the same span for
    // all samples of the chunk: from kChunkSlack pixels before the first any of them reaches,
    // as columns that miss next to ones that hit read up to three pixels beyond.
    constexpr int kChunkSlack = 3;
    std::vector<int> chunk_start(chunks, 0);
    int slot_pixels = 0;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        int first = in.width + 2 * kBlurPad, last = 0;
        for (std::size_t i = 0; i < us; ++i) {
            first = std::min(first, reach[chunk * us + i].first);
            last = std::max(last, reach[chunk * us + i].second);
        }
        chunk_start[chunk] = first - kChunkSlack;
        slot_pixels = std::max(slot_pixels, last - first + 2 * kChunkSlack);
    }
    // Slots of whole quads of pixels.
    slot_pixels = (slot_pixels + 3) / 4 * 4;
    const auto chunk_hit = [&](std::size_t chunk) { return reach[chunk * us].second > reach[chunk * us].first; };
    // Where each column's sample starts in its chunk's mixed rows (in channels); a column
    // that misses reads the start of the slot.
    const auto slot_channel = [&](std::size_t i, std::size_t x, int first) {
        const int pixel = first - chunk_start[x / kChunkColumns];
        return static_cast<std::int32_t>((static_cast<int>(i) * slot_pixels + pixel) * kChannels);
    };
    std::vector<std::int32_t> column_at(us * ow);
    for (std::size_t i = 0; i < us; ++i)
        for (std::size_t x = 0; x < ow; ++x)
            column_at[i * ow + x] = column_hits[static_cast<std::size_t>(x0) + x] == 0
                                        ? slot_channel(i, x, chunk_start[x / kChunkColumns])
                                        : slot_channel(i, x, column_first[i * ow + x]);
    const std::size_t quads = ow / kColumnsAtOnce;
    std::vector<QuadWeights> quad_weights(quads * us);
    std::vector<std::uint32_t> quad_at(quads * us, 0);
    std::vector<std::uint32_t> fix_begin(quads + 1, 0);
    std::vector<std::uint8_t> fixes;
    for (std::size_t q = 0; q < quads; ++q) {
        const std::size_t x = q * kColumnsAtOnce;
        fix_begin[q] = static_cast<std::uint32_t>(fixes.size());
        int hit = 0;  // the first hit column
        while (hit < static_cast<int>(kColumnsAtOnce) && column_hits[static_cast<std::size_t>(x0) + x + static_cast<std::size_t>(hit)] == 0) ++hit;
        if (hit == static_cast<int>(kColumnsAtOnce)) continue;  // all four stay transparent
        for (std::size_t i = 0; i < us; ++i) {
            const std::int32_t* f = column_first.data() + i * ow + x;
            for (std::size_t c = 0; c < kColumnsAtOnce * kChannels; ++c)
                quad_weights[q * us + i].weight[c] = column_weight[i * ow + x + c / kChannels];
            // A run placed by the first hit column reads within what the chunk's hit
            // columns reach, give or take three pixels.
            const int start = f[hit] - hit;
            quad_at[q * us + i] = static_cast<std::uint32_t>(slot_channel(i, x, start)) * sizeof(std::int16_t);
            bool run = true;
            for (std::size_t c = 0; c < kColumnsAtOnce; ++c)
                run = run && (column_hits[static_cast<std::size_t>(x0) + x + c] == 0 || f[c] == start + static_cast<int>(c));
            if (!run) fixes.push_back(static_cast<std::uint8_t>(i));
        }
    }
    fix_begin[quads] = static_cast<std::uint32_t>(fixes.size());
    const auto layer_width = static_cast<std::size_t>(in.width);
    const std::vector<std::uint32_t> none(layer_width, 0U);
    const auto source_row = [&](int r) -> const std::uint32_t* {
        return r >= 0 && r < in.height ? in.pixels.data() + static_cast<std::size_t>(r) * layer_width : none.data();
    };
    const float mean_scale = 1.0F / static_cast<float>(samples << kFractionBits);
    workers.run(static_cast<std::size_t>(y1 - y0), [&](std::size_t begin, std::size_t end) {
        const std::size_t row_channels = us * static_cast<std::size_t>(slot_pixels) * kChannels;
        // Slots start on 32-byte boundaries, so that the mixes store whole quads of pixels
        // aligned.
        std::vector<std::int16_t> mixed_store(kRowsAtOnce * row_channels + kColumnsAtOnce * kChannels, 0);
        void* mixed_start = mixed_store.data();
        std::size_t mixed_space = mixed_store.size() * sizeof(std::int16_t);
        auto* const mixed = static_cast<std::int16_t*>(
            std::align(sizeof(__m256i), kRowsAtOnce * row_channels * sizeof(std::int16_t), mixed_start, mixed_space));
        // A row's samples: samples next to each other that read the same pair of layer rows
        // (the positions move along a line) are mixed together; `groups` holds the first of
        // each group, and one past the last.
        struct RowSamples {
            std::array<Tap, kSamples> taps{};
            std::array<std::int16_t, kSamples> weight{};
            std::array<std::size_t, kSamples + 1> groups{};
            std::size_t group_count = 0;
        };
        std::array<RowSamples, kRowsAtOnce> plans;
        const auto plan = [&](RowSamples& r, int y) {
            const float cy = static_cast<float>(y) + 0.5F;
            const float vy = cy - ((cy - p.current.top) / cur_h * prev_h + p.previous.top);
            r.group_count = 0;
            for (std::size_t i = 0; i < us; ++i) {
                r.taps[i] = tap(cy, vy, along[i], p.image_height, in.y);
                r.weight[i] = weight_of(r.taps[i].fraction);
                if (i == 0 || r.taps[i].first != r.taps[i - 1].first || i - r.groups[r.group_count - 1] == kMixesAtOnce)
                    r.groups[r.group_count++] = i;
            }
            r.groups[r.group_count] = us;
        };
        // Each sample's mixed pixels of the chunk into its slot.
        const auto mix_chunk = [&](const RowSamples& r, std::size_t chunk, std::int16_t* slots) {
            const auto slot = [&](std::size_t i, int pixel) {
                return slots + (i * static_cast<std::size_t>(slot_pixels) + static_cast<std::size_t>(pixel - chunk_start[chunk])) * kChannels;
            };
            for (std::size_t g = 0; g < r.group_count; ++g) {
                const std::size_t i = r.groups[g], next = r.groups[g + 1];
                int from = in.width + 2 * kBlurPad, to = 0;
                for (std::size_t k = i; k < next; ++k) {
                    from = std::min(from, reach[chunk * us + k].first);
                    to = std::max(to, reach[chunk * us + k].second);
                }
                // The layer's pixels are mixed; the transparent ones around it are zeros. The
                // mix runs over whole quads of the slot where the layer allows.
                int lo = std::max(from, kBlurPad), hi = std::min(to, kBlurPad + in.width);
                if (const int aligned = lo - (lo - chunk_start[chunk]) % 4; aligned >= kBlurPad) lo = aligned;
                if (const int aligned = hi + (4 - (hi - chunk_start[chunk]) % 4) % 4; aligned <= kBlurPad + in.width) hi = aligned;
                if (hi > lo) {
                    RowMixes mixes;
                    mixes.count = next - i;
                    for (std::size_t k = 0; k < mixes.count; ++k) {
                        mixes.weight[k] = r.weight[i + k];
                        mixes.out[k] = slot(i + k, lo);
                    }
                    mix_rows(source_row(r.taps[i].first) + (lo - kBlurPad), source_row(r.taps[i].first + 1) + (lo - kBlurPad),
                             static_cast<std::size_t>(hi - lo), mixes);
                }
                for (std::size_t k = i; k < next; ++k) {
                    const auto clear = [&](int a, int b) {
                        if (b > a) std::fill_n(slot(k, a), static_cast<std::size_t>(b - a) * kChannels, std::int16_t{0});
                    };
                    clear(from, std::min(to, kBlurPad));
                    clear(std::max(from, kBlurPad + in.width), to);
                }
            }
        };
        for (std::size_t row = begin; row < end;) {
            std::uint32_t* o = out.pixels.data() + row * ow;
            if (row_hits[static_cast<std::size_t>(y0) + row] == 0) {
                std::fill_n(o, ow, 0U);
                ++row;
                continue;
            }
            // This row and the next, where it hits too.
            std::size_t rows = 1;
            while (rows < kRowsAtOnce && row + rows < end && row_hits[static_cast<std::size_t>(y0) + row + rows] != 0) ++rows;
            for (std::size_t k = 0; k < rows; ++k) plan(plans[k], y0 + static_cast<int>(row + k));
            for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
                const std::size_t cx = chunk * kChunkColumns;
                const std::size_t columns = std::min(kChunkColumns, ow - cx);
                if (!chunk_hit(chunk)) {
                    for (std::size_t k = 0; k < rows; ++k) std::fill_n(o + k * ow + cx, columns, 0U);
                    continue;
                }
                for (std::size_t k = 0; k < rows; ++k) mix_chunk(plans[k], chunk, mixed + k * row_channels);
                blur_columns(BlurChunk{mixed, row_channels, column_at.data() + cx, column_weight.data() + cx, ow,
                                       quad_weights.data() + cx / kColumnsAtOnce * us, quad_at.data() + cx / kColumnsAtOnce * us,
                                       fix_begin.data() + cx / kColumnsAtOnce, fixes.data(), us, mean_scale,
                                       column_hits.data() + static_cast<std::size_t>(x0) + cx, columns, {o + cx, rows > 1 ? o + ow + cx : nullptr}, rows});
            }
            row += rows;
        }
    });
    return out;
}

namespace {

// A blurred alpha plane, rows of floats; made without clearing, as every value is written
// before it is read.
using AlphaPlane = std::vector<float, UninitializedAllocator<float>>;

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

// One box pass along rows (stride 1) of the first `h` rows of a plane `w` wide, zero outside.
void box_rows(AlphaPlane& plane, int w, int h, std::pair<int, int> window, RowWorkers& workers) {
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

// The rows of a plane of height `h` that a box pass along columns reads to give its first
// `rows` rows: the sums run from the top.
int rows_read(int rows, int h, std::pair<int, int> window) {
    return window.first + window.second == 0 ? rows : std::min(rows + window.second, h);
}

// One box pass along columns of a plane `w` × `h`, zero outside, giving its first `rows`
// rows from the rows_read ones above them (the rows below are left as they are). Each band
// of columns runs down its columns in strips narrow enough for their running sums to stay
// in cache, and writes the strip back before the next: one pass over the plane, with no
// wait between summing and writing.
void box_columns(AlphaPlane& plane, int w, int h, int rows, std::pair<int, int> window, RowWorkers& workers) {
    const int size = window.first + window.second + 1;
    if (size == 1) return;
    const float inv = 1.0F / static_cast<float>(size);
    const auto uw = static_cast<std::size_t>(w);
    const auto summed = static_cast<std::size_t>(rows_read(rows, h, window));
    constexpr std::size_t kStrip = 64;
    workers.run(uw, [&](std::size_t begin, std::size_t end) {
        std::vector<double> prefix((summed + 1) * kStrip);
        for (std::size_t first = begin; first < end; first += kStrip) {
            const std::size_t n = std::min(kStrip, end - first);
            std::fill_n(prefix.begin(), n, 0.0);
            for (std::size_t y = 0; y < summed; ++y) {
                const float* row = plane.data() + y * uw + first;
                const double* above = prefix.data() + y * kStrip;
                double* below = prefix.data() + (y + 1) * kStrip;
                for (std::size_t i = 0; i < n; ++i) below[i] = above[i] + row[i];
            }
            for (int y = 0; y < rows; ++y) {
                const auto lo = static_cast<std::size_t>(std::max(y - window.first, 0));
                const auto hi = static_cast<std::size_t>(std::min(y + window.second + 1, h));
                float* row = plane.data() + static_cast<std::size_t>(y) * uw + first;
                for (std::size_t i = 0; i < n; ++i)
                    row[i] = static_cast<float>(prefix[hi * kStrip + i] - prefix[lo * kStrip + i]) * inv;
            }
        }
    });
}

// Whether all `count` pixels from `p` are opaque. Inlined, so a constant count unrolls.
[[gnu::always_inline]] inline bool all_opaque(const std::uint32_t* p, std::size_t count) {
    std::uint32_t all = 0xFF000000U;
    for (std::size_t i = 0; i < count; ++i) all &= p[i];
    return all == 0xFF000000U;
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
            if (!all_opaque(row, static_cast<std::size_t>(area.x1 - area.x0))) opaque.store(false, std::memory_order_relaxed);
        }
    });
    return opaque.load();
}

// Bytes every one of which is written before it is read: never cleared, and their storage is
// kept from one content to the next (a layer's alphas are taken every frame, at sizes that
// change a little while it moves).
using AlphaBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// A blurred alpha plane, the content alpha it was made from and how many of its rows from
// the top hold the blur (the rest are never read).
struct BlurredAlpha {
    int width = 0;
    int height = 0;
    float sigma = 0.0F;
    int rows = 0;
    AlphaBytes coverage;  // the content's alpha, rows of `width`
    std::shared_ptr<const AlphaPlane> plane;
};

constexpr std::size_t kKeptAlphas = 3;  // a frame's shadowed layers: screen, camera, cursor
constexpr int kOpaqueRun = 8;           // pixels tested and copied at once where content hides its shadow

// This drawing thread's last blurred alphas, the most recent last.
std::vector<BlurredAlpha>& blurred_alphas() {
    thread_local std::vector<BlurredAlpha> kept;
    return kept;
}

// Storage for this drawing thread's next content alphas.
AlphaBytes& spare_alphas() {
    thread_local AlphaBytes spare;
    return spare;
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
        PixelLayer out = unset_layer(area.x0, area.y0, area.x1, area.y1);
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
    // Every pixel is written below; an area wholly outside the limit has none. An output
    // that is the content's own area is written over the content (each pixel reads only its
    // own content pixel), so the opaque pixels are not copied.
    const bool in_place = area.x0 == in.x && area.y0 == in.y && area.x1 == in.x + in.width && area.y1 == in.y + in.height;
    PixelLayer out = in_place ? PixelLayer{in.x, in.y, in.width, in.height, {}} : unset_layer(area.x0, area.y0, area.x1, area.y1);

    // The blurred alpha, over the content grown by the margin. It depends on the content's
    // alpha alone, which most layers keep from frame to frame: the last few are kept.
    const int bx = in.x - margin, by = in.y - margin;
    const int bw = in.width + 2 * margin, bh = in.height + 2 * margin;
    AlphaBytes coverage = std::move(spare_alphas());
    coverage.resize(static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height));
    // Content rows whose every pixel is opaque: there the shadow is hidden and never read.
    std::vector<char> opaque_rows(static_cast<std::size_t>(in.height));
    // The kept blurs of contents of this size, each compared with this content's alphas as
    // the bands take them.
    auto& kept = blurred_alphas();
    std::array<std::atomic<bool>, kKeptAlphas> differs{};
    for (std::size_t k = 0; k < kKeptAlphas; ++k)
        differs[k] = k >= kept.size() || kept[k].width != in.width || kept[k].height != in.height || kept[k].sigma != p.sigma;
    workers.run(static_cast<std::size_t>(in.height), [&](std::size_t begin, std::size_t end) {
        const auto w = static_cast<std::size_t>(in.width);
        const std::uint32_t* __restrict pixels = in.pixels.data();
        std::uint8_t* __restrict alphas = coverage.data();
        for (std::size_t y = begin; y < end; ++y) {
            std::uint8_t all = 0xFF;
            for (std::size_t i = y * w; i < (y + 1) * w; ++i) {
                const auto a = static_cast<std::uint8_t>(pixels[i] >> 24);
                alphas[i] = a;
                all &= a;
            }
            opaque_rows[y] = all == 0xFF ? 1 : 0;
        }
        for (std::size_t k = 0; k < kKeptAlphas; ++k)
            if (w > 0 && !differs[k].load(std::memory_order_relaxed) &&
                std::memcmp(alphas + begin * w, kept[k].coverage.data() + begin * w, (end - begin) * w) != 0)
                differs[k].store(true, std::memory_order_relaxed);
    });
    // Where each output row reads the blurred alpha (the pixel's centre moved back by the
    // offset): the same for a whole row, so worked out once, with the arithmetic of a single
    // bilinear tap; and the rows of the plane from the top that any output pixel not hidden
    // by opaque content reads. A layer as wide as the output whose content is opaque but for
    // a few rows at its top (a zoomed picture's first row of samples, half outside it) reads
    // only the plane's top rows, and only those are blurred.
    struct AxisTap {
        int first;
        float fraction;
    };
    const auto axis_tap = [](int c, float offset, int origin) {
        const float f = (static_cast<float>(c) + 0.5F - offset - static_cast<float>(origin)) - 0.5F;
        const float base = std::floor(f);
        return AxisTap{static_cast<int>(base), f - base};
    };
    const bool columns_outside = out.x < in.x || out.x + out.width > in.x + in.width;
    int needed_rows = 0;
    for (int y = 0; y < out.height; ++y) {
        const int cy = out.y + y;
        const bool hidden = !columns_outside && cy >= in.y && cy < in.y + in.height &&
                            opaque_rows[static_cast<std::size_t>(cy - in.y)] != 0;
        if (!hidden) needed_rows = std::max(needed_rows, std::clamp(axis_tap(cy, p.dy, by).first + 2, 0, bh));
    }
    std::size_t same = 0;
    while (same < kept.size() && (differs[same].load() || kept[same].rows < needed_rows)) ++same;
    std::shared_ptr<const AlphaPlane> plane;
    if (same < kept.size()) {
        plane = kept[same].plane;
        std::rotate(kept.begin() + static_cast<std::ptrdiff_t>(same), kept.begin() + static_cast<std::ptrdiff_t>(same) + 1,
                    kept.end());  // the most recent last
        spare_alphas() = std::move(coverage);
    } else {
        // The rows each pass gives, from the last pass back to the first: a pass along
        // columns reads rows below the ones it gives.
        const auto windows = box_windows(p.sigma);
        std::array<int, 4> rows{};
        rows[3] = needed_rows;
        for (int i = 2; i >= 0; --i)
            rows[static_cast<std::size_t>(i)] = rows_read(rows[static_cast<std::size_t>(i) + 1], bh, windows[static_cast<std::size_t>(i)]);
        const int filled = std::clamp(rows[0] - margin, 0, in.height);  // content rows that reach them
        auto made = std::make_shared<AlphaPlane>(static_cast<std::size_t>(bw) * static_cast<std::size_t>(rows[0]));
        AlphaPlane& alpha = *made;
        // Every value written here, by the bands: the content's alphas and zeros around them.
        workers.run(static_cast<std::size_t>(rows[0]), [&](std::size_t begin, std::size_t end) {
            const std::uint8_t* __restrict alphas = coverage.data();
            const auto w = static_cast<std::size_t>(in.width), m = static_cast<std::size_t>(margin);
            for (std::size_t r = begin; r < end; ++r) {
                float* __restrict row = alpha.data() + r * static_cast<std::size_t>(bw);
                if (r < m || r >= m + static_cast<std::size_t>(filled)) {
                    std::fill_n(row, bw, 0.0F);
                    continue;
                }
                const std::uint8_t* __restrict content = alphas + (r - m) * w;
                std::fill_n(row, m, 0.0F);
                for (std::size_t x = 0; x < w; ++x) row[m + x] = static_cast<float>(content[x]) / 255.0F;
                std::fill(row + m + w, row + bw, 0.0F);
            }
        });
        for (std::size_t i = 0; i < windows.size(); ++i) {
            box_rows(alpha, bw, rows[i], windows[i], workers);
            box_columns(alpha, bw, bh, rows[i + 1], windows[i], workers);
        }
        plane = made;
        if (kept.size() == kKeptAlphas) {
            spare_alphas() = std::move(kept.front().coverage);
            kept.erase(kept.begin());
        }
        kept.push_back({in.width, in.height, p.sigma, needed_rows, std::move(coverage), std::move(made)});
    }
    const AlphaPlane& alpha = *plane;
    const int plane_rows = static_cast<int>(alpha.size() / static_cast<std::size_t>(bw));
    // Where each output column reads the blurred alpha, likewise.
    std::vector<AxisTap> columns(static_cast<std::size_t>(out.width));
    for (int x = 0; x < out.width; ++x) columns[static_cast<std::size_t>(x)] = axis_tap(out.x + x, p.dx, bx);

    const float ca = static_cast<float>(p.color >> 24) / 255.0F;
    const Rgba tint{static_cast<float>((p.color >> 16) & 0xFF) * ca, static_cast<float>((p.color >> 8) & 0xFF) * ca,
                    static_cast<float>(p.color & 0xFF) * ca, 255.0F * ca};
    // Rows past the plane's blurred ones are read by no pixel that shows its shadow.
    const auto plane_row = [&](int r) -> const float* {
        return r >= 0 && r < plane_rows ? alpha.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(bw) : nullptr;
    };
    const auto at = [bw](const float* row, int x) { return row != nullptr && x >= 0 && x < bw ? row[x] : 0.0F; };
    workers.run(static_cast<std::size_t>(out.height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
            const int cy = out.y + static_cast<int>(y);
            // Over the content, a row of opaque pixels is already the output.
            if (in_place && opaque_rows[static_cast<std::size_t>(cy - in.y)] != 0) continue;
            const std::uint32_t* content = cy >= in.y && cy < in.y + in.height
                                               ? in.pixels.data() + static_cast<std::size_t>(cy - in.y) * static_cast<std::size_t>(in.width)
                                               : nullptr;
            const AxisTap row = axis_tap(cy, p.dy, by);
            const float* upper = plane_row(row.first);
            const float* lower = plane_row(row.first + 1);
            const float ty = row.fraction;
            std::uint32_t* o = (in_place ? in.pixels.data() : out.pixels.data()) + y * static_cast<std::size_t>(out.width);
            // The content's columns within this row of the output, [inside_from, inside_to).
            const int inside_from = content != nullptr ? std::clamp(in.x - out.x, 0, out.width) : 0;
            const int inside_to = content != nullptr ? std::clamp(in.x + in.width - out.x, 0, out.width) : 0;
            int run_from = inside_from;
            for (int x = 0; x < out.width; ++x) {
                const int cx = out.x + x;
                // Inside the content, eight opaque pixels in a row (most of a picture) are
                // copied as they are; eight that are not are taken one by one before the
                // next eight are tested.
                if (x >= run_from && x + kOpaqueRun <= inside_to) {
                    const std::uint32_t* run = content + (cx - in.x);
                    if (all_opaque(run, kOpaqueRun)) {
                        if (!in_place) std::copy_n(run, kOpaqueRun, o + x);
                        x += kOpaqueRun - 1;
                        continue;
                    }
                    run_from = x + kOpaqueRun;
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
    if (in_place) return in;
    give_back_pixels(std::move(in.pixels));
    return out;
}

}  // namespace quenda::render
