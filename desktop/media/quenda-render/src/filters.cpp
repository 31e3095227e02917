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

// Samples are summed a few at a time (their sums stay in registers meanwhile).
constexpr std::size_t kSamplesAtOnce = 4;

// Calls f with a number of samples from 1 to kSamplesAtOnce as a constant, for the loops
// over them to unroll.
template <typename F>
void with_samples(std::size_t count, F&& f) {
    static_assert(kSamplesAtOnce == 4);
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
    std::array<std::int16_t, kSamplesAtOnce> weight{};
    std::array<std::int16_t*, kSamplesAtOnce> out{};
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

// The same, four pixels (sixteen channels) at a time; the number of mixes is fixed, so that
// their loop unrolls.
template <std::size_t Mixes>
[[gnu::target("avx2")]] void mix_rows_avx2(const std::uint32_t* __restrict upper, const std::uint32_t* __restrict lower,
                                           std::size_t pixels, const RowMixes& mixes) {
    __m256i w[Mixes];
    std::int16_t* out[Mixes];
    for (std::size_t i = 0; i < Mixes; ++i) {
        w[i] = _mm256_set1_epi16(mixes.weight[i]);
        out[i] = mixes.out[i];
    }
    std::size_t c = 0;
    for (; c + 4 <= pixels; c += 4) {
        const __m256i u = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + c))), kFractionBits);
        const __m256i l = _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + c))), kFractionBits);
        const __m256i d = _mm256_sub_epi16(l, u);
        for (std::size_t i = 0; i < Mixes; ++i)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i] + c * kChannels), _mm256_add_epi16(u, _mm256_mulhrs_epi16(d, w[i])));
    }
    RowMixes rest = mixes;
    for (std::size_t i = 0; i < Mixes; ++i) rest.out[i] += c * kChannels;
    mix_rows_portable(upper + c, lower + c, pixels - c, rest);
}

void mix_rows(const std::uint32_t* upper, const std::uint32_t* lower, std::size_t pixels, const RowMixes& mixes) {
    if (row_workers::has_avx2())
        with_samples(mixes.count, [&](auto n) { mix_rows_avx2<n()>(upper, lower, pixels, mixes); });
    else
        mix_rows_portable(upper, lower, pixels, mixes);
}

// A few samples' rows at once, each with its mixed row and, per output column, the mixed
// pixel it starts at and its horizontal weight; and, per four columns, the first's pixel
// when the four start at consecutive pixels (else -1).
constexpr std::size_t kColumnsAtOnce = 4;
struct SampleRows {
    std::array<const std::int16_t*, kSamplesAtOnce> mixed{};
    std::array<const std::int32_t*, kSamplesAtOnce> first{};
    std::array<const std::int16_t*, kSamplesAtOnce> weight{};
    std::array<const std::int32_t*, kSamplesAtOnce> run{};
    std::size_t count = 0;
};

// Each hit column adds the samples: the mixed colours of its two neighbours at its
// horizontal weight. Sums wrap as 16-bit lanes do.
void add_samples_portable(const SampleRows& s, const char* __restrict hits, std::size_t count, std::uint16_t* __restrict sums) {
    for (std::size_t x = 0; x < count; ++x) {
        if (hits[x] == 0) continue;
        for (std::size_t i = 0; i < s.count; ++i) {
            const std::int16_t* m = s.mixed[i] + static_cast<std::ptrdiff_t>(s.first[i][x]) * kChannels;
            for (int k = 0; k < kChannels; ++k) {
                auto& sum = sums[x * kChannels + static_cast<std::size_t>(k)];
                sum = static_cast<std::uint16_t>(sum + lerp_fixed(m[k], m[kChannels + k], s.weight[i][x]));
            }
        }
    }
}

// The same, four columns at a time: a 16-byte load at a column's first pixel holds both its
// neighbours, and four such loads give the left and the right neighbours of four columns.
// The number of samples is fixed, so that their loop unrolls.
template <std::size_t Samples>
[[gnu::target("avx2")]] void add_samples_avx2(const SampleRows& s, const char* __restrict hits, std::size_t count,
                                              std::uint16_t* __restrict sums) {
    // Each column's weight across its four channels: columns 0 and 1 in the low half,
    // 2 and 3 in the high half.
    const __m256i spread = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3,  //
                                            4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7);
    std::size_t x = 0;
    for (; x + kColumnsAtOnce <= count; x += kColumnsAtOnce) {
        std::uint32_t any = 0;
        std::memcpy(&any, hits + x, sizeof any);
        if (any == 0) continue;
        __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x * kChannels));
        for (std::size_t i = 0; i < Samples; ++i) {
            const std::int16_t* m = s.mixed[i];
            const std::int32_t run = s.run[i][x / kColumnsAtOnce];
            __m256i left, right;
            if (run >= 0) {
                // The usual case (a motion that scales little): two loads side by side.
                left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + static_cast<std::ptrdiff_t>(run) * kChannels));
                right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + static_cast<std::ptrdiff_t>(run + 1) * kChannels));
            } else {
                const std::int32_t* f = s.first[i] + x;
                const auto at = [&](int column) {
                    return reinterpret_cast<const __m128i*>(m + static_cast<std::ptrdiff_t>(f[column]) * kChannels);
                };
                // a: columns 0 and 2, b: columns 1 and 3, each as (left, right).
                const __m256i a = _mm256_loadu2_m128i(at(2), at(0));
                const __m256i b = _mm256_loadu2_m128i(at(3), at(1));
                left = _mm256_unpacklo_epi64(a, b);
                right = _mm256_unpackhi_epi64(a, b);
            }
            std::int64_t four_weights = 0;
            std::memcpy(&four_weights, s.weight[i] + x, sizeof four_weights);
            const __m256i w = _mm256_shuffle_epi8(_mm256_set1_epi64x(four_weights), spread);
            sum = _mm256_add_epi16(sum, _mm256_add_epi16(left, _mm256_mulhrs_epi16(_mm256_sub_epi16(right, left), w)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x * kChannels), sum);
    }
    SampleRows rest = s;
    for (std::size_t i = 0; i < s.count; ++i) {
        rest.first[i] += x;
        rest.weight[i] += x;
    }
    add_samples_portable(rest, hits + x, count - x, sums + x * kChannels);
}

void add_samples(const SampleRows& s, const char* hits, std::size_t count, std::uint16_t* sums) {
    if (row_workers::has_avx2())
        with_samples(s.count, [&](auto n) { add_samples_avx2<n()>(s, hits, count, sums); });
    else
        add_samples_portable(s, hits, count, sums);
}

// The mean of each hit column's samples, rounded to bytes; columns that miss are transparent.
void finish_row_portable(const std::uint16_t* __restrict sums, const char* __restrict hits, std::size_t count, float k,
                         std::uint32_t* __restrict out) {
    for (std::size_t x = 0; x < count; ++x) {
        const std::uint16_t* s = sums + x * kChannels;
        const auto byte = [&](int c) { return to8(static_cast<float>(s[c]) * k); };
        out[x] = hits[x] == 0 ? 0U : byte(3) << 24 | byte(2) << 16 | byte(1) << 8 | byte(0);
    }
}

// Two columns' sums as rounded means. A mean lies within [0, 255] (every sample does), so
// to8's clamp changes nothing and its rounding is adding a half and truncating.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rounded_means(__m128i sums, __m256 scale) {
    const __m256 means = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(sums)), scale);
    return _mm256_cvttps_epi32(_mm256_add_ps(means, _mm256_set1_ps(0.5F)));
}

// The same as finish_row_portable, four columns at a time.
[[gnu::target("avx2")]] void finish_row_avx2(const std::uint16_t* __restrict sums, const char* __restrict hits,
                                             std::size_t count, float k, std::uint32_t* __restrict out) {
    const __m256 scale = _mm256_set1_ps(k);
    // packus leaves columns 0, 2 in the low half and 1, 3 in the high half.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
    std::size_t x = 0;
    for (; x + kColumnsAtOnce <= count; x += kColumnsAtOnce) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x * kChannels));
        const __m256i words = _mm256_packus_epi32(rounded_means(_mm256_castsi256_si128(s), scale),
                                                  rounded_means(_mm256_extracti128_si256(s, 1), scale));
        const __m128i pixels = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order));
        std::uint32_t four_hits = 0;
        std::memcpy(&four_hits, hits + x, sizeof four_hits);
        const __m128i missed = _mm_cmpeq_epi32(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(static_cast<int>(four_hits))), _mm_setzero_si128());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_andnot_si128(missed, pixels));
    }
    finish_row_portable(sums + x * kChannels, hits + x, count - x, k, out + x);
}

void finish_row(const std::uint16_t* sums, const char* hits, std::size_t count, int samples, std::uint32_t* out) {
    const float k = 1.0F / static_cast<float>(samples << kFractionBits);
    if (row_workers::has_avx2())
        finish_row_avx2(sums, hits, count, k, out);
    else
        finish_row_portable(sums, hits, count, k, out);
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
    constexpr int kSamples = 20;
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
    // starts at and its weight. Each sample of a row reads one pair of layer rows: mixed
    // down once into a row of colours, from which every column of the output row takes its
    // two neighbours. Columns outside the layer read the transparent pixels around the
    // mixed row.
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
    // Where four columns start at consecutive mixed pixels (most do when the motion scales
    // little), the first's pixel, else -1.
    const std::size_t quads = ow / kColumnsAtOnce;
    std::vector<std::int32_t> runs(us * quads);
    for (std::size_t i = 0; i < us; ++i)
        for (std::size_t q = 0; q < quads; ++q) {
            const std::int32_t* f = column_first.data() + i * ow + q * kColumnsAtOnce;
            runs[i * quads + q] = f[1] == f[0] + 1 && f[2] == f[0] + 2 && f[3] == f[0] + 3 ? f[0] : -1;
        }
    const auto layer_width = static_cast<std::size_t>(in.width);
    // The mixed columns each sample reaches.
    std::vector<std::pair<int, int>> reach(us, {in.width + 2 * kBlurPad, 0});
    for (int x = x0; x < x1; ++x) {
        if (column_hits[static_cast<std::size_t>(x)] == 0) continue;
        for (std::size_t i = 0; i < us; ++i) {
            const int first = column_first[i * ow + static_cast<std::size_t>(x - x0)];
            reach[i] = {std::min(reach[i].first, first), std::max(reach[i].second, first + 2)};
        }
    }
    const std::vector<std::uint32_t> none(layer_width, 0U);
    const auto source_row = [&](int r) -> const std::uint32_t* {
        return r >= 0 && r < in.height ? in.pixels.data() + static_cast<std::size_t>(r) * layer_width : none.data();
    };
    workers.run(static_cast<std::size_t>(y1 - y0), [&](std::size_t begin, std::size_t end) {
        const std::size_t mixed_width = (layer_width + 2 * kBlurPad) * kChannels;
        std::vector<std::int16_t> mixed(kSamplesAtOnce * mixed_width, 0);
        std::vector<std::uint16_t> sums(ow * kChannels);
        for (std::size_t row = begin; row < end; ++row) {
            const int y = y0 + static_cast<int>(row);
            std::uint32_t* o = out.pixels.data() + row * ow;
            if (row_hits[static_cast<std::size_t>(y)] == 0) {
                std::fill_n(o, ow, 0U);
                continue;
            }
            const float cy = static_cast<float>(y) + 0.5F;
            const float vy = cy - ((cy - p.current.top) / cur_h * prev_h + p.previous.top);
            std::fill(sums.begin(), sums.end(), std::uint16_t{0});
            // Mixed rows are made a few samples at a time, each into its own slot.
            for (std::size_t i = 0; i < us; i += kSamplesAtOnce) {
                SampleRows group;
                group.count = std::min(kSamplesAtOnce, us - i);
                std::array<Tap, kSamplesAtOnce> taps{};
                for (std::size_t g = 0; g < group.count; ++g) {
                    taps[g] = tap(cy, vy, along[i + g], p.image_height, in.y);
                    group.mixed[g] = mixed.data() + g * mixed_width;
                    group.first[g] = column_first.data() + (i + g) * ow;
                    group.weight[g] = column_weight.data() + (i + g) * ow;
                    group.run[g] = runs.data() + (i + g) * quads;
                }
                // Samples reading the same layer rows (next to each other: the positions move
                // along a line) are mixed together, over the pixels of the layer any of them
                // reaches: the padding stays transparent.
                for (std::size_t g = 0; g < group.count;) {
                    std::size_t next = g;
                    int from = in.width, to = 0;
                    for (; next < group.count && taps[next].first == taps[g].first; ++next) {
                        from = std::min(from, std::max(reach[i + next].first - kBlurPad, 0));
                        to = std::max(to, std::min(reach[i + next].second - kBlurPad, in.width));
                    }
                    if (to > from) {
                        RowMixes mixes;
                        mixes.count = next - g;
                        for (std::size_t k = 0; k < mixes.count; ++k) {
                            mixes.weight[k] = weight_of(taps[g + k].fraction);
                            mixes.out[k] = mixed.data() + (g + k) * mixed_width + static_cast<std::size_t>(kBlurPad + from) * kChannels;
                        }
                        mix_rows(source_row(taps[g].first) + from, source_row(taps[g].first + 1) + from,
                                 static_cast<std::size_t>(to - from), mixes);
                    }
                    g = next;
                }
                add_samples(group, column_hits.data() + x0, ow, sums.data());
            }
            finish_row(sums.data(), column_hits.data() + x0, ow, samples, o);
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
