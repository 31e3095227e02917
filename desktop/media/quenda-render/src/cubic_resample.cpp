#include <quenda/render/cubic_resample.hpp>
#include <quenda/render/paint.hpp>

#include "channel_pairs.hpp"
#include "pixman_affine.hpp"
#include <quenda/row_workers/simd_clones.hpp>

#include <pixman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

namespace quenda::render {
namespace {

constexpr int kPhaseBits = 4;
constexpr int kTaps = 4;
constexpr int kPhaseShift = 16 - kPhaseBits;
// From the middle of the phase back to the first tap, as pixman reckons it.
constexpr pixman_fixed_t kReach = ((kTaps << 16) - pixman_fixed_1) >> 1;

// The four weights of each phase, for one axis (both axes have the same).
const std::array<std::int32_t, (1 << kPhaseBits) * kTaps>& phase_weights() {
    static const auto weights = [] {
        const auto params = catmull_rom_filter_params(kPhaseBits);
        std::array<std::int32_t, (1 << kPhaseBits) * kTaps> w{};
        std::copy_n(params.begin() + 4, w.size(), w.begin());
        return w;
    }();
    return weights;
}

// Four consecutive source pixels from `first` and their weights.
struct Taps {
    int first = 0;
    std::array<std::int32_t, kTaps> w{};
};

// The taps at fixed-point position v: v is moved to the middle of its phase first.
Taps taps_at(pixman_fixed_t v) {
    const pixman_fixed_t centred = ((v >> kPhaseShift) << kPhaseShift) + ((1 << kPhaseShift) >> 1);
    const int phase = (centred & 0xFFFF) >> kPhaseShift;
    Taps t{pixman_fixed_to_int(centred - pixman_fixed_e - kReach), {}};
    std::copy_n(phase_weights().begin() + phase * kTaps, kTaps, t.w.begin());
    return t;
}

// The same taps moved to start inside [0, size - 4] (size >= 4), a tap outside [0, size)
// keeping weight 0: pixels outside the source are transparent.
Taps within(const Taps& t, int size) {
    Taps moved{std::clamp(t.first, 0, size - kTaps), {}};
    for (int k = 0; k < kTaps; ++k) {
        const int at = t.first + k;
        if (at >= 0 && at < size) moved.w[static_cast<std::size_t>(at - moved.first)] = t.w[static_cast<std::size_t>(k)];
    }
    return moved;
}

// Where `t` puts the centre of pixel (x, y), rounded as pixman rounds it.
bool centre_of(const pixman_transform_t& t, int x, int y, pixman_vector_t& v) {
    v.vector[0] = pixman_int_to_fixed(x) + pixman_fixed_1 / 2;
    v.vector[1] = pixman_int_to_fixed(y) + pixman_fixed_1 / 2;
    v.vector[2] = pixman_fixed_1;
    return pixman_transform_point_3d(&t, &v) != 0;
}

[[gnu::always_inline]] inline std::uint32_t to8(std::int32_t sum) {
    return static_cast<std::uint32_t>(std::clamp((sum + 0x8000) >> 16, 0, 255));
}

// The four weights of a column split for 16-bit multiplies, w = high · 256 + low: a weight
// may reach 65536 (1.0), past 16 bits, while high stays within [-256, 256] and low within
// [0, 255]. The highs of the four taps, then the lows.
using SplitWeights = std::array<std::int16_t, 2 * kTaps>;

SplitWeights split(const Taps& t) {
    SplitWeights s{};
    for (std::size_t k = 0; k < kTaps; ++k) {
        s[k] = static_cast<std::int16_t>(t.w[k] >> 8);
        s[kTaps + k] = static_cast<std::int16_t>(t.w[k] & 0xFF);
    }
    return s;
}

// One row across: every output pixel from four neighbouring source pixels. The result is
// 32-bit ARGB whatever the source byte order.
void across_row_portable(const std::uint8_t* __restrict src, const Taps* __restrict columns, int count,
                         std::uint32_t* __restrict dst, bool rgba) {
    for (int i = 0; i < count; ++i) {
        const Taps& t = columns[i];
        const std::uint8_t* p = src + static_cast<std::ptrdiff_t>(t.first) * 4;
        std::int32_t s[4];
        for (int c = 0; c < 4; ++c) s[c] = p[c] * t.w[0] + p[4 + c] * t.w[1] + p[8 + c] * t.w[2] + p[12 + c] * t.w[3];
        const std::uint32_t c0 = to8(s[0]), c1 = to8(s[1]), c2 = to8(s[2]), a = to8(s[3]);
        dst[i] = rgba ? a << 24 | c0 << 16 | c1 << 8 | c2 : a << 24 | c2 << 16 | c1 << 8 | c0;
    }
}

// The exact sums of two output pixels, the first's four channels in the low half: the same
// integers as the portable loop's, by _mm256_madd_epi16 on pairs of taps. `order` lays each
// column's 16 source bytes out as (tap 0, tap 1) pairs per channel, then (tap 2, tap 3);
// it also puts the channels in output order.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i two_sums(const std::uint8_t* src, const Taps* columns,
                                                                    const SplitWeights* weights, int i, __m256i order) {
    const auto at = [&](int column) {
        return reinterpret_cast<const __m128i*>(src + static_cast<std::ptrdiff_t>(columns[column].first) * 4);
    };
    const __m256i pixels = _mm256_shuffle_epi8(_mm256_loadu2_m128i(at(i + 1), at(i)), order);
    const __m256i taps01 = _mm256_unpacklo_epi8(pixels, _mm256_setzero_si256());
    const __m256i taps23 = _mm256_unpackhi_epi8(pixels, _mm256_setzero_si256());
    const __m256i w = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(weights + i + 1),
                                          reinterpret_cast<const __m128i*>(weights + i));
    const __m256i high = _mm256_add_epi32(_mm256_madd_epi16(taps01, _mm256_shuffle_epi32(w, 0x00)),
                                          _mm256_madd_epi16(taps23, _mm256_shuffle_epi32(w, 0x55)));
    const __m256i low = _mm256_add_epi32(_mm256_madd_epi16(taps01, _mm256_shuffle_epi32(w, 0xAA)),
                                         _mm256_madd_epi16(taps23, _mm256_shuffle_epi32(w, 0xFF)));
    return _mm256_add_epi32(_mm256_slli_epi32(high, 8), low);
}

// The same, four output pixels at a time. Rounding as to8 does: packs cannot saturate a
// 16-bit shift of a 32-bit sum, and packus clamps to [0, 255].
[[gnu::target("avx2")]] void across_row_avx2(const std::uint8_t* __restrict src, const Taps* __restrict columns,
                                             const SplitWeights* __restrict weights, int count,
                                             std::uint32_t* __restrict dst, bool rgba) {
    const __m256i order = channel_pairs(rgba);
    const __m256i half = _mm256_set1_epi32(0x8000);
    // packs and packus leave pixels 0, 2 in the low half and 1, 3 in the high half.
    const __m256i in_turn = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i first = _mm256_srai_epi32(_mm256_add_epi32(two_sums(src, columns, weights, i, order), half), 16);
        const __m256i second = _mm256_srai_epi32(_mm256_add_epi32(two_sums(src, columns, weights, i + 2, order), half), 16);
        const __m256i words = _mm256_packs_epi32(first, second);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), in_turn);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_castsi256_si128(bytes));
    }
    across_row_portable(src, columns + i, count - i, dst + i, rgba);
}

void across_row(const std::uint8_t* src, const Taps* columns, const SplitWeights* weights, int count, std::uint32_t* dst,
                bool rgba) {
    if (row_workers::has_avx2())
        across_row_avx2(src, columns, weights, count, dst, rgba);
    else
        across_row_portable(src, columns, count, dst, rgba);
}

// One row down: every byte from the same byte of four rows.
QUENDA_AVX2_CLONES void down_row_portable(const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1, const std::uint8_t* __restrict r2,
              const std::uint8_t* __restrict r3, const std::array<std::int32_t, kTaps>& w, std::uint8_t* __restrict dst,
              std::size_t bytes) {
    const std::int32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    for (std::size_t b = 0; b < bytes; ++b) {
        const std::int32_t sum = r0[b] * w0 + r1[b] * w1 + r2[b] * w2 + r3[b] * w3;
        dst[b] = static_cast<std::uint8_t>(std::clamp((sum + 0x8000) >> 16, 0, 255));
    }
}

// A weight pair for _mm256_madd_epi16: a for the even 16-bit lanes, b for the odd ones.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i weight_pair(std::int32_t a, std::int32_t b) {
    return _mm256_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(b) << 16 | (static_cast<std::uint32_t>(a) & 0xFFFFU)));
}

// Four bytes' exact sums over four rows (as pairs of rows, 16-bit lanes interleaved), with
// the weights split as high · 256 + low, rounded and shifted as the portable loop does.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rounded_sums(__m256i rows01, __m256i rows23, const __m256i (&w)[4]) {
    const __m256i high = _mm256_add_epi32(_mm256_madd_epi16(rows01, w[0]), _mm256_madd_epi16(rows23, w[1]));
    const __m256i low = _mm256_add_epi32(_mm256_madd_epi16(rows01, w[2]), _mm256_madd_epi16(rows23, w[3]));
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(high, 8), low), _mm256_set1_epi32(0x8000)), 16);
}

// The same, sixteen bytes at a time with the same integers: each weight split as
// high · 256 + low (high within [-256, 256], low within [0, 255]) so that _mm256_madd_epi16
// multiplies pairs of rows exactly; the 16-bit pack saturates nothing that the clamp to
// [0, 255] keeps, and the unsigned pack is that clamp.
[[gnu::target("avx2")]] void down_row_avx2(const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1,
                                           const std::uint8_t* __restrict r2, const std::uint8_t* __restrict r3,
                                           const std::array<std::int32_t, kTaps>& w, std::uint8_t* __restrict dst,
                                           std::size_t bytes) {
    const __m256i split[4] = {weight_pair(w[0] >> 8, w[1] >> 8), weight_pair(w[2] >> 8, w[3] >> 8),
                              weight_pair(w[0] & 0xFF, w[1] & 0xFF), weight_pair(w[2] & 0xFF, w[3] & 0xFF)};
    std::size_t b = 0;
    for (; b + 16 <= bytes; b += 16) {
        const __m256i x0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + b)));
        const __m256i x1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + b)));
        const __m256i x2 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + b)));
        const __m256i x3 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r3 + b)));
        // Bytes 0-3 | 8-11, then 4-7 | 12-15: the packs keep them in order within each half.
        const __m256i words = _mm256_packs_epi32(rounded_sums(_mm256_unpacklo_epi16(x0, x1), _mm256_unpacklo_epi16(x2, x3), split),
                                                 rounded_sums(_mm256_unpackhi_epi16(x0, x1), _mm256_unpackhi_epi16(x2, x3), split));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + b), _mm256_castsi256_si128(packed));
    }
    down_row_portable(r0 + b, r1 + b, r2 + b, r3 + b, w, dst + b, bytes - b);
}

void down_row(const std::uint8_t* r0, const std::uint8_t* r1, const std::uint8_t* r2, const std::uint8_t* r3,
              const std::array<std::int32_t, kTaps>& w, std::uint8_t* dst, std::size_t bytes) {
    if (row_workers::has_avx2())
        down_row_avx2(r0, r1, r2, r3, w, dst, bytes);
    else
        down_row_portable(r0, r1, r2, r3, w, dst, bytes);
}

// The rows across that one band needs, each made once: consecutive output rows reach
// overlapping sets of four, in order.
class AcrossRows {
public:
    static constexpr int kSlots = 8;

    AcrossRows(const SourcePixels& src, int first_row, const std::vector<Taps>& columns,
               const std::vector<SplitWeights>& weights)
        : src_(src), first_row_(first_row), columns_(columns), weights_(weights),
          rows_(static_cast<std::size_t>(kSlots) * columns.size()), tags_{} {
        tags_.fill(-1);
    }

    const std::uint32_t* row(int index) {
        const auto slot = static_cast<std::size_t>(index & (kSlots - 1));
        std::uint32_t* r = rows_.data() + slot * columns_.size();
        if (tags_[slot] != index) {
            across_row(src_.bits + static_cast<std::ptrdiff_t>(first_row_ + index) * src_.stride, columns_.data(),
                       weights_.data(), static_cast<int>(columns_.size()), r, src_.rgba);
            tags_[slot] = index;
        }
        return r;
    }

private:
    const SourcePixels& src_;
    int first_row_;
    const std::vector<Taps>& columns_;
    const std::vector<SplitWeights>& weights_;
    std::vector<std::uint32_t> rows_;
    std::array<int, kSlots> tags_;
};

}  // namespace

void resample_catmull_rom(const SourcePixels& source, const AxisMapping& m, PixelLayer& out, RowWorkers& workers) {
    // Every pixel is written: by the passes below, or here when nothing of the sample shows.
    const auto transparent = [&out] { std::fill(out.pixels.begin(), out.pixels.end(), 0U); };
    if (out.width <= 0 || out.height <= 0 || source.width <= 0 || source.height <= 0) return transparent();

    // The taps read four pixels side by side: a source narrower than that is read from a
    // copy padded with transparent pixels.
    SourcePixels src = source;
    std::vector<std::uint8_t> padded;
    if (src.width < kTaps) {
        padded.assign(static_cast<std::size_t>(src.height) * kTaps * 4, 0);
        for (int y = 0; y < src.height; ++y)
            std::memcpy(padded.data() + static_cast<std::size_t>(y) * kTaps * 4,
                        src.bits + static_cast<std::ptrdiff_t>(y) * src.stride, static_cast<std::size_t>(src.width) * 4);
        src.bits = padded.data();
        src.stride = kTaps * 4;
    }

    // Source rows the output rows reach, with the kernel's reach on either side.
    const double ya = m.yy * (out.y + 0.5) + m.y0;
    const double yb = m.yy * (out.y + out.height - 0.5) + m.y0;
    const int r0 = std::max(0, static_cast<int>(std::floor(std::min(ya, yb))) - 3);
    const int r1 = std::min(src.height, static_cast<int>(std::ceil(std::max(ya, yb))) + 3);
    if (r1 <= r0) return transparent();
    const int rows = r1 - r0;

    const pixman_transform_t across = affine(m.xx, 0, m.x0, 0, 1, r0);
    const pixman_transform_t down = affine(1, 0, -out.x, 0, m.yy, m.y0 - r0);
    pixman_vector_t v;
    if (!centre_of(across, out.x, 0, v)) return transparent();
    std::vector<Taps> columns(static_cast<std::size_t>(out.width));
    pixman_fixed_t x = v.vector[0];
    for (auto& column : columns) {
        column = within(taps_at(x), std::max(source.width, kTaps));
        // Columns past the real width (a padded copy) are transparent too.
        for (int k = 0; k < kTaps; ++k)
            if (column.first + k >= source.width) column.w[static_cast<std::size_t>(k)] = 0;
        x += across.matrix[0][0];
    }
    std::vector<SplitWeights> column_weights(columns.size());
    std::transform(columns.begin(), columns.end(), column_weights.begin(), split);
    std::vector<Taps> row_taps(static_cast<std::size_t>(out.height));
    for (int j = 0; j < out.height; ++j) {
        if (!centre_of(down, out.x, out.y + j, v)) return transparent();
        row_taps[static_cast<std::size_t>(j)] = taps_at(v.vector[1]);
    }

    const std::vector<std::uint32_t> none(columns.size(), 0U);
    workers.run(static_cast<std::size_t>(out.height), [&](std::size_t begin, std::size_t end) {
        AcrossRows made(src, r0, columns, column_weights);
        for (std::size_t j = begin; j < end; ++j) {
            const Taps& t = row_taps[j];
            std::array<const std::uint32_t*, kTaps> from{};
            std::array<std::int32_t, kTaps> w{};
            for (int k = 0; k < kTaps; ++k) {
                const int index = t.first + k;
                const bool inside = index >= 0 && index < rows && t.w[static_cast<std::size_t>(k)] != 0;
                from[static_cast<std::size_t>(k)] = inside ? made.row(index) : none.data();
                w[static_cast<std::size_t>(k)] = inside ? t.w[static_cast<std::size_t>(k)] : 0;
            }
            const auto as_bytes = [](const std::uint32_t* p) { return reinterpret_cast<const std::uint8_t*>(p); };
            down_row(as_bytes(from[0]), as_bytes(from[1]), as_bytes(from[2]), as_bytes(from[3]), w,
                     reinterpret_cast<std::uint8_t*>(out.pixels.data() + j * static_cast<std::size_t>(out.width)),
                     static_cast<std::size_t>(out.width) * 4);
        }
    });
}

}  // namespace quenda::render
