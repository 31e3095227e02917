#include <quenda/render/linear_resample.hpp>

#include "channel_pairs.hpp"
#include <quenda/row_workers/simd_clones.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

namespace quenda::render {
namespace {

constexpr int kWeightBits = 8;
constexpr std::int32_t kOne = 1 << kWeightBits;

// The two source pixels around a position and their weights; a pixel outside the source
// weighs nothing and is read from inside it.
struct Taps {
    int first = 0;
    int second = 0;
    std::int32_t w0 = 0;
    std::int32_t w1 = 0;
};

Taps taps_at(double position, int size) {
    const double f = position - 0.5;
    const double base = std::floor(f);
    const auto w1 = static_cast<std::int32_t>(std::lround((f - base) * kOne));
    // Far outside the source both pixels are outside: the clamp keeps the index an int.
    const double clamped = std::clamp(base, -2.0, static_cast<double>(size) + 1.0);
    const int i0 = static_cast<int>(clamped);
    const int i1 = i0 + 1;
    const bool in0 = i0 >= 0 && i0 < size;
    const bool in1 = i1 >= 0 && i1 < size;
    return {std::clamp(i0, 0, size - 1), std::clamp(i1, 0, size - 1), in0 ? kOne - w1 : 0, in1 ? w1 : 0};
}

// One row across: four 16-bit channels per output pixel, in 32-bit ARGB byte order
// (b, g, r, a) whatever the source order.
QUENDA_AVX2_CLONES void across_row_portable(const std::uint8_t* __restrict src, const Taps* __restrict columns,
                                            int count, std::uint16_t* __restrict dst, bool rgba) {
    const int r = rgba ? 0 : 2;
    const int b = rgba ? 2 : 0;
    for (int i = 0; i < count; ++i) {
        const Taps& t = columns[i];
        const std::uint8_t* p = src + static_cast<std::ptrdiff_t>(t.first) * 4;
        const std::uint8_t* q = src + static_cast<std::ptrdiff_t>(t.second) * 4;
        std::uint16_t* o = dst + static_cast<std::ptrdiff_t>(i) * 4;
        o[0] = static_cast<std::uint16_t>(p[b] * t.w0 + q[b] * t.w1);
        o[1] = static_cast<std::uint16_t>(p[1] * t.w0 + q[1] * t.w1);
        o[2] = static_cast<std::uint16_t>(p[r] * t.w0 + q[r] * t.w1);
        o[3] = static_cast<std::uint16_t>(p[3] * t.w0 + q[3] * t.w1);
    }
}

static_assert(sizeof(Taps) == 4 * sizeof(std::int32_t), "a column's taps are four 32-bit values in a row");

// The same, four output pixels at a time with the same integers, where each of the four
// reads two neighbouring pixels (all but a column at an edge of the source): each column's
// pair is read as eight bytes (a gather would be slower on processors that guard it), each
// channel's pair of bytes multiplied by the pair of weights and summed by _mm256_madd_epi16
// (weights within [0, 256], sums within [0, 65280], so the unsigned 16-bit pack keeps
// them as they are).
[[gnu::target("avx2")]] void across_row_avx2(const std::uint8_t* __restrict src, const Taps* __restrict columns, int count,
                                             std::uint16_t* __restrict dst, bool rgba) {
    const __m256i order = channel_pairs(rgba);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low_half = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m256i one = _mm256_set1_epi64x(1);
    const auto pair = [src](int first) { return reinterpret_cast<const double*>(src + static_cast<std::ptrdiff_t>(first) * 4); };
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        // Columns 0 and 1, then 2 and 3: (first, second, w0, w1) each; columns 0 and 2 in
        // the low half, 1 and 3 in the high half.
        const __m256i c01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + i));
        const __m256i c23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + i + 2));
        const __m256i at = _mm256_unpacklo_epi64(c01, c23);
        const __m256i step = _mm256_and_si256(_mm256_sub_epi32(_mm256_srli_epi64(at, 32), at), low_half);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi64(step, one)) != -1) {
            across_row_portable(src, columns + i, 4, dst + static_cast<std::ptrdiff_t>(i) * 4, rgba);
            continue;
        }
        const __m128d p02 = _mm_loadh_pd(_mm_load_sd(pair(columns[i].first)), pair(columns[i + 2].first));
        const __m128d p13 = _mm_loadh_pd(_mm_load_sd(pair(columns[i + 1].first)), pair(columns[i + 3].first));
        const __m256i pixels = _mm256_set_m128i(_mm_castpd_si128(p13), _mm_castpd_si128(p02));
        const __m256i pairs = _mm256_shuffle_epi8(pixels, order);
        const __m256i weights = _mm256_packs_epi32(_mm256_unpackhi_epi64(c01, c23), zero);
        // Columns 0 | 1, then 2 | 3.
        const __m256i first = _mm256_madd_epi16(_mm256_unpacklo_epi8(pairs, zero), _mm256_shuffle_epi32(weights, 0x00));
        const __m256i second = _mm256_madd_epi16(_mm256_unpackhi_epi8(pairs, zero), _mm256_shuffle_epi32(weights, 0x55));
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(first, second), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + static_cast<std::ptrdiff_t>(i) * 4), words);
    }
    across_row_portable(src, columns + i, count - i, dst + static_cast<std::ptrdiff_t>(i) * 4, rgba);
}

void across_row(const std::uint8_t* src, const Taps* columns, int count, std::uint16_t* dst, bool rgba) {
    if (row_workers::has_avx2())
        across_row_avx2(src, columns, count, dst, rgba);
    else
        across_row_portable(src, columns, count, dst, rgba);
}

// Whole pixels, in 32-bit ARGB byte order.
QUENDA_AVX2_CLONES void copy_row(const std::uint8_t* __restrict src, std::size_t count,
                                                        std::uint8_t* __restrict dst, bool rgba) {
    if (!rgba) {
        std::memcpy(dst, src, count * 4);
        return;
    }
    for (std::size_t i = 0; i < count * 4; i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = src[i + 3];
    }
}

// One row down: every byte from the same channel of two rows across, rounded once.
QUENDA_AVX2_CLONES void down_row_portable(const std::uint16_t* __restrict r0, const std::uint16_t* __restrict r1,
                                          std::int32_t w0, std::int32_t w1, std::uint8_t* __restrict dst,
                                          std::size_t bytes) {
    constexpr std::int32_t kHalf = 1 << (2 * kWeightBits - 1);
    for (std::size_t i = 0; i < bytes; ++i)
        dst[i] = static_cast<std::uint8_t>((r0[i] * w0 + r1[i] * w1 + kHalf) >> (2 * kWeightBits));
}

// The same, 32 bytes at a time in 16-bit lanes. A channel across is r = 256 · high + low
// (both bytes), and with w0 + w1 <= 256 (as the taps give) the rounded byte of
// 256 · A + B + 2^15, where A and B are the weighted sums of the highs and of the lows (each at
// most 255 · 256), is (A + B / 256 + 128) / 256, all divisions whole: that byte is at most
// 255, so the sum before the last division stays below 2^16.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rounded_down(const std::uint16_t* p0, const std::uint16_t* p1,
                                                                          __m256i w0, __m256i w1) {
    const __m256i byte = _mm256_set1_epi16(0xFF);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1));
    const __m256i high = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_srli_epi16(x, 8), w0), _mm256_mullo_epi16(_mm256_srli_epi16(y, 8), w1));
    const __m256i low = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_and_si256(x, byte), w0), _mm256_mullo_epi16(_mm256_and_si256(y, byte), w1));
    return _mm256_srli_epi16(_mm256_add_epi16(high, _mm256_add_epi16(_mm256_srli_epi16(low, 8), _mm256_set1_epi16(128))), 8);
}

[[gnu::target("avx2")]] void down_row_avx2(const std::uint16_t* __restrict r0, const std::uint16_t* __restrict r1,
                                           std::int32_t w0, std::int32_t w1, std::uint8_t* __restrict dst,
                                           std::size_t bytes) {
    const __m256i a = _mm256_set1_epi16(static_cast<std::int16_t>(w0));
    const __m256i b = _mm256_set1_epi16(static_cast<std::int16_t>(w1));
    std::size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i packed = _mm256_packus_epi16(rounded_down(r0 + i, r1 + i, a, b), rounded_down(r0 + i + 16, r1 + i + 16, a, b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    down_row_portable(r0 + i, r1 + i, w0, w1, dst + i, bytes - i);
}

void down_row(const std::uint16_t* r0, const std::uint16_t* r1, std::int32_t w0, std::int32_t w1, std::uint8_t* dst,
              std::size_t bytes) {
    if (row_workers::has_avx2())
        down_row_avx2(r0, r1, w0, w1, dst, bytes);
    else
        down_row_portable(r0, r1, w0, w1, dst, bytes);
}

// The rows across that one band needs, each made once: consecutive output rows reach
// overlapping pairs, in order.
class AcrossRows {
public:
    static constexpr int kSlots = 4;

    AcrossRows(const SourcePixels& src, const std::vector<Taps>& columns)
        : src_(src), columns_(columns), rows_(static_cast<std::size_t>(kSlots) * columns.size() * 4), tags_{} {
        tags_.fill(-1);
    }

    const std::uint16_t* row(int index) {
        const auto slot = static_cast<std::size_t>(index & (kSlots - 1));
        std::uint16_t* r = rows_.data() + slot * columns_.size() * 4;
        if (tags_[slot] != index) {
            across_row(src_.bits + static_cast<std::ptrdiff_t>(index) * src_.stride, columns_.data(),
                       static_cast<int>(columns_.size()), r, src_.rgba);
            tags_[slot] = index;
        }
        return r;
    }

private:
    const SourcePixels& src_;
    const std::vector<Taps>& columns_;
    std::vector<std::uint16_t> rows_;
    std::array<int, kSlots> tags_;
};

}  // namespace

void resample_linear(const SourcePixels& src, const AxisMapping& m, PixelLayer& out, RowWorkers& workers) {
    if (out.width <= 0 || out.height <= 0) return;
    if (src.width <= 0 || src.height <= 0) {
        std::fill(out.pixels.begin(), out.pixels.end(), 0U);
        return;
    }
    std::vector<Taps> columns(static_cast<std::size_t>(out.width));
    for (int i = 0; i < out.width; ++i)
        columns[static_cast<std::size_t>(i)] = taps_at(m.xx * (out.x + i + 0.5) + m.x0, src.width);
    std::vector<Taps> rows(static_cast<std::size_t>(out.height));
    for (int j = 0; j < out.height; ++j)
        rows[static_cast<std::size_t>(j)] = taps_at(m.yy * (out.y + j + 0.5) + m.y0, src.height);

    // Whole source pixels across, one device pixel each (a sample drawn at its own size on
    // whole pixels, as backgrounds are): a row that also falls on one source row is that
    // row's pixels, which the passes would give exactly.
    bool whole_columns = true;
    for (int i = 0; i < out.width && whole_columns; ++i)
        whole_columns = columns[static_cast<std::size_t>(i)].w0 == kOne && columns[static_cast<std::size_t>(i)].first == columns[0].first + i;

    const auto bytes = static_cast<std::size_t>(out.width) * 4;
    workers.run(static_cast<std::size_t>(out.height), [&](std::size_t begin, std::size_t end) {
        AcrossRows made(src, columns);
        for (std::size_t j = begin; j < end; ++j) {
            const Taps& t = rows[j];
            auto* dst = reinterpret_cast<std::uint8_t*>(out.pixels.data() + j * static_cast<std::size_t>(out.width));
            if (t.w0 == 0 && t.w1 == 0) {
                std::fill_n(dst, bytes, std::uint8_t{0});
                continue;
            }
            if (whole_columns && t.w0 == kOne) {
                copy_row(src.bits + static_cast<std::ptrdiff_t>(t.first) * src.stride +
                             static_cast<std::ptrdiff_t>(columns[0].first) * 4,
                         static_cast<std::size_t>(out.width), dst, src.rgba);
                continue;
            }
            // A row outside the source weighs nothing: read the other one for both.
            const std::uint16_t* r0 = made.row(t.w0 != 0 ? t.first : t.second);
            const std::uint16_t* r1 = t.w1 != 0 ? made.row(t.second) : r0;
            down_row(r0, r1, t.w0, t.w1, dst, bytes);
        }
    });
}

}  // namespace quenda::render
