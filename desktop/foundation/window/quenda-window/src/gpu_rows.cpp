/*
 * Draws one window row at a time from textures, mostly in fixed-point arithmetic. plan_slot works
 * once per view and picture: it finds the covered pixels and stores, for each column and row, the
 * two texels to blend, their weight and whether the image is there at all. draw_row then blends
 * the two texture rows into scratch buffers and hands them to the fastest span function the plan
 * allows, which blends across columns and converts to pixels. Plans are only read while drawing,
 * so several threads can share them, each with its own Scratch.
 */
#include "gpu_rows.hpp"

#include <quenda/row_workers/simd_clones.hpp>

#include <algorithm>
#include <cmath>

namespace quenda::window::gpu::rows {

namespace {

// A weight of 256 stands for a whole texel. Blending two rows yields at most 255 * 256 = 65280,
// which fits 16 bits; blending two columns of that yields at most 255 * 65536, which fits a signed
// 32-bit integer.
constexpr std::int32_t kOne = 256;

// Values outside 0 to 1 are clamped and the rest rounded to nearest: 0.5 becomes 127.5 and then
// 128.
std::uint32_t unorm(float value) {
    return static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

std::uint32_t opaque_pixel(float r, float g, float b) {
    // Blue sits in the lowest byte and alpha in the highest, the layout every span function
    // writes. Pure red is 0xFFFF0000.
    return unorm(b) | unorm(g) << 8 | unorm(r) << 16 | 0xFF000000U;
}

// The first pixel index whose centre lies at or after `edge`, within [0, size].
std::uint32_t first_centre_at(double edge, std::uint32_t size) {
    // An edge at 10.5 includes pixel 10, one at 10.6 starts at pixel 11. The same rule gives both
    // the begin and the excluded end of a span, so two views that meet at an edge neither overlap
    // nor leave a gap.
    const double index = std::ceil(edge - 0.5);
    return static_cast<std::uint32_t>(std::clamp(index, 0.0, static_cast<double>(size)));
}

// Two texture rows blended: every byte a weight of 256 x 256 levels.
QUENDA_AVX2_CLONES void blend_rows(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::int32_t weight,
                                   std::size_t count, std::uint32_t* __restrict out) {
    const std::int32_t keep = kOne - weight;
    // The result keeps 256 steps per level: 100 and 200 with weight 64 give 100 * 192 + 200 * 64 =
    // 32000, which is 125 * 256.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint32_t>(a[i] * keep + b[i] * weight);
}

// Two interleaved chroma rows blended, U in the low half of each word and V in the high half.
QUENDA_AVX2_CLONES void blend_chroma_rows(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                                          std::int32_t weight, std::size_t count, std::uint32_t* __restrict out) {
    const std::int32_t keep = kOne - weight;
    for (std::size_t i = 0; i < count; ++i) {
        const auto u = static_cast<std::uint32_t>(a[2 * i] * keep + b[2 * i] * weight);
        const auto v = static_cast<std::uint32_t>(a[2 * i + 1] * keep + b[2 * i + 1] * weight);
        // Packing is possible because each blend is at most 65280, so U never carries into V's
        // half.
        out[i] = u | v << 16;
    }
}

// Two interleaved chroma rows blended into a U row and a V row.
QUENDA_AVX2_CLONES void blend_chroma_planes(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                                            std::int32_t weight, std::size_t count, std::int32_t* __restrict u,
                                            std::int32_t* __restrict v) {
    const std::int32_t keep = kOne - weight;
    for (std::size_t i = 0; i < count; ++i) {
        u[i] = a[2 * i] * keep + b[2 * i] * weight;
        v[i] = a[2 * i + 1] * keep + b[2 * i + 1] * weight;
    }
}

// What a chroma sample adds to each output level, from U and V blended down (256 per level).
QUENDA_AVX2_CLONES void chroma_terms(const std::int32_t* __restrict u, const std::int32_t* __restrict v, std::size_t count,
                                     float* __restrict red, float* __restrict green, float* __restrict blue);

// A row of n values sampled at the centres of 2n columns: a quarter of the neighbour and three
// quarters of the nearest, the neighbours past the edges taken from the opposite edge (repeat
// addressing).
QUENDA_AVX2_CLONES void upsample_row(const float* __restrict in, std::size_t n, float* __restrict out) {
    // With a single value both neighbours wrap round to the value itself. The general code below
    // would read in[1] and in[n - 2], which do not exist here.
    if (n == 1) {
        out[0] = out[1] = in[0];
        return;
    }
    // The ends are written apart so that the loop needs no wrap-around. For n = 2 the loop does
    // not run at all: inputs 0 and 4 give 1, 1, 3, 3.
    out[0] = in[n - 1] * 0.25f + in[0] * 0.75f;
    out[1] = in[0] * 0.75f + in[1] * 0.25f;
    for (std::size_t j = 1; j + 1 < n; ++j) {
        out[2 * j] = in[j - 1] * 0.25f + in[j] * 0.75f;
        out[2 * j + 1] = in[j] * 0.75f + in[j + 1] * 0.25f;
    }
    out[2 * n - 2] = in[n - 2] * 0.25f + in[n - 1] * 0.75f;
    out[2 * n - 1] = in[n - 1] * 0.75f + in[0] * 0.25f;
}

// Plain pointers into a Taps for the inner loops. They hold only as long as those vectors live and
// are not added to.
struct TapsView {
    const std::int32_t* __restrict first;
    const std::int32_t* __restrict second;
    const std::int32_t* __restrict weight;
};

TapsView view_of(const Taps& taps) { return {taps.first.data(), taps.second.data(), taps.weight.data()}; }

// Limited-range BT.601 with its constants folded for values of 255 x 65536 per level: each
// output level is one sum of products, rounded half up.
constexpr float kScale = 1.0f / (255.0f * 65536.0f) * 255.0f;
// kScale turns a value blended over both rows and columns, 65536 per level, back into levels from
// 0 to 255. Multiplied in here, it costs nothing per pixel.
constexpr float kLuma = 1.164f * kScale;
constexpr float kRedV = 1.596f * kScale;
constexpr float kGreenU = -0.392f * kScale;
constexpr float kGreenV = -0.813f * kScale;
constexpr float kBlueU = 2.017f * kScale;
constexpr float kOffsetY = -0.06274509804f * 1.164f * 255.0f;
// Gathers all that does not depend on the pixel: the black level, the chroma centre of one half,
// and a final 0.5 that turns the truncation in the conversion to integers into rounding. Luma 126
// with V at 128 gives red 146.664 + 204.288 - 221.614 = 129.338, stored as 129.
constexpr float kRedOffset = kOffsetY - 0.5f * 1.596f * 255.0f + 0.5f;
constexpr float kGreenOffset = kOffsetY + 0.5f * (0.392f + 0.813f) * 255.0f + 0.5f;
constexpr float kBlueOffset = kOffsetY - 0.5f * 2.017f * 255.0f + 0.5f;

inline std::uint32_t bt601(std::int32_t y, std::int32_t u, std::int32_t v) {
    const float fy = static_cast<float>(y) * kLuma;
    const float fu = static_cast<float>(u);
    const float fv = static_cast<float>(v);
    const float r = fy + fv * kRedV + kRedOffset;
    const float g = fy + fu * kGreenU + fv * kGreenV + kGreenOffset;
    const float b = fy + fu * kBlueU + kBlueOffset;
    // Clamping comes before the conversion because a negative float has no defined value as an
    // unsigned integer. Strong colours do leave the range, so it is needed in ordinary pictures
    // too.
    const auto rb = static_cast<std::uint32_t>(std::min(std::max(r, 0.0f), 255.0f));
    const auto gb = static_cast<std::uint32_t>(std::min(std::max(g, 0.0f), 255.0f));
    const auto bb = static_cast<std::uint32_t>(std::min(std::max(b, 0.0f), 255.0f));
    return bb | gb << 8 | rb << 16 | 0xFF000000U;
}

// Blended luma and chroma converted, then the background where the image is not.
QUENDA_AVX2_CLONES void nv12_span(const std::uint32_t* __restrict luma, const std::uint32_t* __restrict chroma, TapsView x,
                                  TapsView cx, const std::uint32_t* __restrict inside, std::uint32_t background,
                                  std::size_t count, std::uint32_t* __restrict out) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t w = x.weight[i];
        // Second half of the bilinear blend: the rows are already blended, now the two columns
        // are. The result is in 65536 steps per level, as bt601 expects.
        const std::int32_t y = static_cast<std::int32_t>(luma[x.first[i]]) * (kOne - w) +
                               static_cast<std::int32_t>(luma[x.second[i]]) * w;
        const std::uint32_t p = chroma[cx.first[i]];
        const std::uint32_t q = chroma[cx.second[i]];
        const std::int32_t cw = cx.weight[i];
        // Takes U out of the low half of both words and blends it across columns; V follows from
        // the high halves with the same weight.
        const std::int32_t u = static_cast<std::int32_t>(p & 0xFFFFU) * (kOne - cw) + static_cast<std::int32_t>(q & 0xFFFFU) * cw;
        const std::int32_t v = static_cast<std::int32_t>(p >> 16) * (kOne - cw) + static_cast<std::int32_t>(q >> 16) * cw;
        // The mask is all ones or all zeros, so it picks image or background without a branch,
        // which lets the loop be vectorised.
        out[i] = (bt601(y, u, v) & inside[i]) | (background & ~inside[i]);
    }
}

// The same where the columns take whole texels one after another (a view of the frame's
// own width): luma is read straight from `luma`, which starts at the first column's texel.
QUENDA_AVX2_CLONES void nv12_span_direct(const std::uint32_t* __restrict luma, const std::uint32_t* __restrict chroma,
                                         TapsView cx, const std::uint32_t* __restrict inside, std::uint32_t background,
                                         std::size_t count, std::uint32_t* __restrict out) {
    for (std::size_t i = 0; i < count; ++i) {
        // Multiplying by the full weight matches what nv12_span computes when the column weight is
        // zero, so both paths give bt601 the same scale.
        const std::int32_t y = static_cast<std::int32_t>(luma[i]) * kOne;
        const std::uint32_t p = chroma[cx.first[i]];
        const std::uint32_t q = chroma[cx.second[i]];
        const std::int32_t cw = cx.weight[i];
        const std::int32_t u = static_cast<std::int32_t>(p & 0xFFFFU) * (kOne - cw) + static_cast<std::int32_t>(q & 0xFFFFU) * cw;
        const std::int32_t v = static_cast<std::int32_t>(p >> 16) * (kOne - cw) + static_cast<std::int32_t>(q >> 16) * cw;
        out[i] = (bt601(y, u, v) & inside[i]) | (background & ~inside[i]);
    }
}

QUENDA_AVX2_CLONES void chroma_terms(const std::int32_t* __restrict u, const std::int32_t* __restrict v, std::size_t count,
                                     float* __restrict red, float* __restrict green, float* __restrict blue) {
    // The inputs carry 256 steps per level, so they are first brought down to levels. The factors
    // of 65536 below undo the part of kScale that is then no longer wanted.
    constexpr float kPerLevel = 1.0f / 256.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float fu = static_cast<float>(u[i]) * kPerLevel;
        const float fv = static_cast<float>(v[i]) * kPerLevel;
        // The offset already holds the black level and the rounding half, so only luma is left to
        // add. It passes through upsample_row unchanged, as the weights there sum to 1. Nothing
        // may be clamped yet, since a term alone can lie far outside 0 to 255.
        red[i] = fv * (kRedV * 65536.0f) + kRedOffset;
        green[i] = fu * (kGreenU * 65536.0f) + fv * (kGreenV * 65536.0f) + kGreenOffset;
        blue[i] = fu * (kBlueU * 65536.0f) + kBlueOffset;
    }
}

// The same with chroma's share already at every column, luma straight from a texture row (256
// per level when `blended`, else its bytes): no texel is gathered.
QUENDA_AVX2_CLONES void nv12_span_upsampled(const std::uint8_t* __restrict luma, const float* __restrict red,
                                            const float* __restrict green, const float* __restrict blue,
                                            const std::uint32_t* __restrict inside, std::uint32_t background,
                                            std::size_t count, std::uint32_t* __restrict out) {
    // Luma arrives here as whole bytes, so one step is a full level and counts 1.164.
    constexpr float kLumaLevel = kLuma * 65536.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float fy = static_cast<float>(luma[i]) * kLumaLevel;
        const auto rb = static_cast<std::uint32_t>(std::min(std::max(fy + red[i], 0.0f), 255.0f));
        const auto gb = static_cast<std::uint32_t>(std::min(std::max(fy + green[i], 0.0f), 255.0f));
        const auto bb = static_cast<std::uint32_t>(std::min(std::max(fy + blue[i], 0.0f), 255.0f));
        const std::uint32_t pixel = bb | gb << 8 | rb << 16 | 0xFF000000U;
        out[i] = (pixel & inside[i]) | (background & ~inside[i]);
    }
}

// Two texture rows blended to bytes, rounded: luma between rows for the path above.
QUENDA_AVX2_CLONES void blend_rows_to_bytes(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                                            std::int32_t weight, std::size_t count, std::uint8_t* __restrict out) {
    const std::int32_t keep = kOne - weight;
    // Adding 128 rounds to the nearest byte: 10 and 11 at weight 128 give 2688 + 128 = 2816, which
    // shifts down to 11. The largest sum, 255 * 256 + 128, still yields 255.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>((a[i] * keep + b[i] * weight + 128) >> 8);
}

// Four-channel texels (in the texture's byte order, `rgba` when red comes first), blended.
QUENDA_AVX2_CLONES void colour_span(const std::uint32_t* __restrict texels, TapsView x, const std::uint32_t* __restrict inside,
                                    std::uint32_t background, bool rgba, bool premultiply, std::size_t count,
                                    std::uint32_t* __restrict out) {
    // Only the reading side differs between the two byte orders; the pixel is always put together
    // with blue lowest.
    const int red = rgba ? 0 : 2;
    const int blue = rgba ? 2 : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t w = x.weight[i];
        const std::int32_t keep = kOne - w;
        // Each texel takes four words, since blend_rows writes one word per byte of the texture
        // row.
        const std::uint32_t* p = texels + 4 * static_cast<std::ptrdiff_t>(x.first[i]);
        const std::uint32_t* q = texels + 4 * static_cast<std::ptrdiff_t>(x.second[i]);
        const auto channel = [&](int c) {
            return (static_cast<std::uint32_t>(static_cast<std::int32_t>(p[c]) * keep + static_cast<std::int32_t>(q[c]) * w) +
                    32768U) >>
                   16;
        };
        std::uint32_t r = channel(red);
        std::uint32_t g = channel(1);
        std::uint32_t b = channel(blue);
        std::uint32_t a = channel(3);
        if (premultiply) {
            // Adding 127 rounds the division: 200 at alpha 128 gives 25727 / 255 = 100. A colour
            // never exceeds its alpha, as premultiplied pixels require, because 255 gives exactly
            // the alpha itself.
            r = (r * a + 127) / 255;
            g = (g * a + 127) / 255;
            b = (b * a + 127) / 255;
        } else {
            // On an opaque surface the texture's alpha is dropped and its colours are taken as
            // they are.
            a = 255;
        }
        const std::uint32_t pixel = b | g << 8 | r << 16 | a << 24;
        out[i] = (pixel & inside[i]) | (background & ~inside[i]);
    }
}

}  // namespace

Paint paint_of(bool has_alpha, bool dark_mode) {
    Paint paint;
    paint.premultiply = has_alpha;
    // Fully transparent where no view covers the window. Without alpha, the clear colour is an
    // opaque one chosen by the mode.
    if (has_alpha) paint.clear = 0;
    else if (dark_mode) paint.clear = opaque_pixel(10 / 255.0f, 10 / 255.0f, 10 / 255.0f);
    else paint.clear = opaque_pixel(1, 1, 1);
    // Fills the bars inside a view around its image. The values repeat the background colours that
    // fragment uses in gpu.cpp and have to change together with them.
    paint.background = dark_mode ? opaque_pixel(0.09019607843f, 0.09019607843f, 0.09019607843f)
                                 : opaque_pixel(0.96484375f, 0.973f, 0.96484375f);
    return paint;
}

// Appends exactly one entry to each of the three vectors on every path, so entry i always belongs
// to the i-th covered column or row. A coordinate of 0.5 over 4 texels gives 1.5: texels 1 and 2
// with weight 128.
void Taps::add(float coordinate, std::uint32_t size) {
    const float texel = coordinate * static_cast<float>(size) - 0.5f;
    // Must come before the conversion to an integer and the remainder by size, neither of which is
    // defined for such input.
    if (!std::isfinite(texel) || size == 0) {
        first.push_back(0);
        second.push_back(0);
        weight.push_back(0);
        return;
    }
    const float clamped = std::clamp(texel, -1e9f, 1e9f);
    const float base = std::floor(clamped);
    auto index = static_cast<std::int64_t>(base);
    auto w = static_cast<std::int32_t>(std::lround((clamped - base) * kOne));
    // A fraction close to 1 rounds up to the full 256, as 1.999 does. It is rewritten as texel 2
    // with weight 0, so a whole texel has one form only, the one plan_slot looks for.
    if (w == kOne) {
        ++index;
        w = 0;
    }
    // Repeat addressing: a tap past an edge reads the opposite edge.
    const auto n = static_cast<std::int64_t>(size);
    // For coordinate 0 over 4 texels the position is -0.5: index -1 wraps to 3, the second tap is
    // 0, and the weight is 128.
    first.push_back(static_cast<std::int32_t>(((index % n) + n) % n));
    second.push_back(static_cast<std::int32_t>((((index + 1) % n) + n) % n));
    weight.push_back(w);
}

SlotPlan plan_slot(const std::array<Vertex, 6>& vertices, const FrameMetadata& m, const FramebufferTexture& texture,
                   std::uint32_t width, std::uint32_t height) {
    SlotPlan plan;
    plan.texture = &texture;
    // view_vertices gives all six vertices the same flags, so the first one speaks for the quad.
    plan.nv12 = vertices[0].is_nv12 == 1;
    const bool mirrored = vertices[0].mirrored == 1;
    // Clip space to window pixels, as the rasteriser maps them; a quad drawn either way round
    // covers the same pixels, since nothing is culled.
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // Vertices 0 and 5 are opposite corners and enough for an upright rectangle. A left edge of
    // -0.5 in a window 100 wide becomes pixel 25.
    const float x_a = (vertices[0].position[0] + 1) * 0.5f * w;
    const float x_b = (vertices[5].position[0] + 1) * 0.5f * w;
    // Clip space grows upwards and rows grow downwards, so y is turned over and the upper corner
    // gives the smaller value.
    const float y_a = (1 - vertices[5].position[1]) * 0.5f * h;
    const float y_b = (1 - vertices[0].position[1]) * 0.5f * h;
    // A NaN would survive the clamp in first_centre_at and has no defined integer value, so the
    // plan goes back before any range or tap is set.
    if (!std::isfinite(x_a) || !std::isfinite(x_b) || !std::isfinite(y_a) || !std::isfinite(y_b)) return plan;
    plan.column_begin = first_centre_at(std::min(x_a, x_b), width);
    plan.column_end = first_centre_at(std::max(x_a, x_b), width);
    plan.row_begin = first_centre_at(std::min(y_a, y_b), height);
    plan.row_end = first_centre_at(std::max(y_a, y_b), height);

    const std::uint32_t tw = texture.primary.width;
    const std::uint32_t th = texture.primary.height;
    const std::uint32_t cw = texture.secondary.width;
    const std::uint32_t ch = texture.secondary.height;
    for (std::uint32_t c = plan.column_begin; c < plan.column_end; ++c) {
        // Sampled at the pixel's centre and mapped as in fragment. Only the covered part of the
        // window is walked, so entry 0 belongs to column_begin and not to column 0.
        const float nx = (static_cast<float>(c) + 0.5f - m.position[0]) / m.size[0];
        const float cx = nx * (1 - m.cropping[0]) + m.cropping[0] * 0.5f;
        plan.inside_column.push_back(cx < 0 || cx > 1 ? 0U : ~0U);
        const float u = mirrored ? 1 - cx : cx;
        // Taps are added for columns outside the image too. The span functions read them before
        // masking, and the entries have to stay in step with inside_column.
        plan.columns.add(u, tw);
        if (plan.nv12) plan.chroma_columns.add(u, cw);
    }
    // Starts true if there are columns at all and is lost at the first one that is not a whole
    // texel right after its predecessor. A mirrored view runs backwards and so fails, as does a
    // run that wraps round. What passes lies inside the texture row, which lets nv12_span_direct
    // read ahead without taps.
    plan.direct_luma = plan.nv12 && !plan.columns.first.empty();
    for (std::size_t i = 0; plan.direct_luma && i < plan.columns.first.size(); ++i)
        plan.direct_luma = plan.columns.weight[i] == 0 &&
                           plan.columns.first[i] == plan.columns.first[0] + static_cast<std::int32_t>(i);
    // With chroma at half the luma width, whole luma texels sample chroma at fixed quarters:
    // an even texel a quarter of the chroma texel before its own, an odd one a quarter of the
    // one after (repeat addressing past the edges).
    plan.upsampled_chroma = plan.direct_luma && cw * 2 == tw;
    const auto n = static_cast<std::int32_t>(cw);
    // Checked column by column against the real taps, so rounding in the coordinates merely leads
    // to a slower path. With 8 luma and 4 chroma columns, luma texel 2 samples chroma at 0.75,
    // texels 0 and 1 with weight 192; texel 3 samples at 1.25, texels 1 and 2 with weight 64.
    for (std::size_t i = 0; plan.upsampled_chroma && i < plan.columns.first.size(); ++i) {
        const std::int32_t k = plan.columns.first[i];
        const std::int32_t own = k / 2;
        const Taps& c = plan.chroma_columns;
        plan.upsampled_chroma = k % 2 == 0
                                    ? c.first[i] == (own + n - 1) % n && c.second[i] == own && c.weight[i] == 192
                                    : c.first[i] == own && c.second[i] == (own + 1) % n && c.weight[i] == 64;
    }
    // Rows are treated like columns, except that mirroring does not touch them: it swaps left and
    // right only.
    for (std::uint32_t r = plan.row_begin; r < plan.row_end; ++r) {
        const float ny = (static_cast<float>(r) + 0.5f - m.position[1]) / m.size[1];
        const float cy = ny * (1 - m.cropping[1]) + m.cropping[1] * 0.5f;
        plan.inside_row.push_back(cy < 0 || cy > 1 ? 0 : 1);
        plan.rows.add(cy, th);
        if (plan.nv12) plan.chroma_rows.add(cy, ch);
    }
    return plan;
}

void draw_row(const std::vector<SlotPlan>& plans, const Paint& paint, std::uint32_t row, std::uint32_t* out,
              std::uint32_t width, Scratch& scratch) {
    // Wipes what the last picture left here. The plans are then drawn in order, each over the ones
    // before it.
    std::fill(out, out + width, paint.clear);
    for (const SlotPlan& plan : plans) {
        if (row < plan.row_begin || row >= plan.row_end || plan.column_begin >= plan.column_end) continue;
        const std::size_t k = row - plan.row_begin;
        std::uint32_t* span = out + plan.column_begin;
        const std::size_t count = plan.column_end - plan.column_begin;
        // The whole row is a bar above or below the image, so no texel has to be read.
        if (!plan.inside_row[k]) {
            std::fill(span, span + count, paint.background);
            continue;
        }
        const FramebufferTexture& texture = *plan.texture;
        const Texture& primary = texture.primary;
        if (plan.nv12) {
            const Texture& chroma = texture.secondary;
            const std::size_t luma_row = primary.width;
            const std::uint8_t* luma0 = primary.texels.data() + plan.rows.first[k] * luma_row;
            const std::uint8_t* luma1 = primary.texels.data() + plan.rows.second[k] * luma_row;
            const std::size_t chroma_row = std::size_t{chroma.width} * 2;
            const std::uint8_t* chroma0 = chroma.texels.data() + plan.chroma_rows.first[k] * chroma_row;
            const std::uint8_t* chroma1 = chroma.texels.data() + plan.chroma_rows.second[k] * chroma_row;
            // Quickest of three NV12 paths: chroma is converted once per chroma column and then
            // widened, so no pixel has to look up its texels.
            if (plan.upsampled_chroma) {
                const std::size_t first = static_cast<std::size_t>(plan.columns.first[0]);
                const std::uint8_t* luma = luma0;
                // With weight zero the texture row itself is used, without a copy. This is the
                // usual case when the view has the frame's own height.
                if (plan.rows.weight[k] != 0) {
                    scratch.luma.resize(primary.width);
                    blend_rows_to_bytes(luma0, luma1, plan.rows.weight[k], primary.width, scratch.luma.data());
                    luma = scratch.luma.data();
                }
                scratch.u.resize(chroma.width);
                // The scratch vectors keep their memory between rows, so they allocate only when a
                // wider texture comes along.
                scratch.v.resize(chroma.width);
                scratch.terms.resize(std::size_t{chroma.width} * 3);
                scratch.columns.resize(std::size_t{chroma.width} * 6);
                blend_chroma_planes(chroma0, chroma1, plan.chroma_rows.weight[k], chroma.width, scratch.u.data(), scratch.v.data());
                float* terms = scratch.terms.data();
                float* columns = scratch.columns.data();
                const std::size_t cw = chroma.width;
                // Red, green and blue terms lie one after another, cw floats each. Widened, each
                // takes 2 * cw floats, which is why scratch.columns holds six times the chroma
                // width.
                chroma_terms(scratch.u.data(), scratch.v.data(), cw, terms, terms + cw, terms + 2 * cw);
                for (std::size_t c = 0; c < 3; ++c) upsample_row(terms + c * cw, cw, columns + c * 2 * cw);
                // All four inputs start at the texel under the first covered column, which is
                // above zero when the view is cropped or the window cuts it off on the left.
                nv12_span_upsampled(luma + first, columns + first, columns + 2 * cw + first, columns + 4 * cw + first,
                                    plan.inside_column.data(), paint.background, count, span);
                continue;
            }
            scratch.primary.resize(primary.width);
            scratch.secondary.resize(chroma.width);
            // Both full texture rows are blended once and then serve every column, so each pixel
            // has only the horizontal blend left to do.
            blend_rows(luma0, luma1, plan.rows.weight[k], primary.width, scratch.primary.data());
            blend_chroma_rows(chroma0, chroma1, plan.chroma_rows.weight[k], chroma.width, scratch.secondary.data());
            if (plan.direct_luma)
                nv12_span_direct(scratch.primary.data() + plan.columns.first[0], scratch.secondary.data(),
                                 view_of(plan.chroma_columns), plan.inside_column.data(), paint.background, count, span);
            else
                nv12_span(scratch.primary.data(), scratch.secondary.data(), view_of(plan.columns), view_of(plan.chroma_columns),
                          plan.inside_column.data(), paint.background, count, span);
        } else {
            // Rows are blended byte by byte whatever the colour order, so the scratch row needs
            // one word for each of the four bytes of a texel.
            const std::size_t row_bytes = std::size_t{primary.width} * 4;
            scratch.primary.resize(row_bytes);
            blend_rows(primary.texels.data() + plan.rows.first[k] * row_bytes,
                       primary.texels.data() + plan.rows.second[k] * row_bytes, plan.rows.weight[k], row_bytes,
                       scratch.primary.data());
            // Any format other than Rgba8Unorm is read with blue first. Premultiplying happens
            // after the blend, on the blended colour and alpha.
            colour_span(scratch.primary.data(), view_of(plan.columns), plan.inside_column.data(), paint.background,
                        primary.format == TextureFormat::Rgba8Unorm, paint.premultiply, count, span);
        }
    }
}

}  // namespace quenda::window::gpu::rows
