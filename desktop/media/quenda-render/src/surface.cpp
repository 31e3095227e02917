/*
 * Turns a cairo image surface into video frames, either as packed BGRA or converted to NV12, with
 * the rows shared out over the row workers when there are any. `create_surface_manager` tries the
 * GPU manager first and falls back to the CPU one, whose `finish` goes through `read_back`: it
 * picks a buffer, flushes the surface and fills the buffer. The AVX2 and portable row converters
 * use the same integer weights and give the same bytes, so the CPU in use does not change the
 * picture.
 */
#include <quenda/render/surface.hpp>

#include <quenda/log/log.hpp>
#include <quenda/row_workers/simd_clones.hpp>

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <immintrin.h>

namespace quenda::render {
namespace {

constexpr std::string_view kSurfaceTarget = "quenda_render::video::pipeline::surface";

// Limited-range BT.601 in integers, with the bytes libswscale gives for BGRA to NV12 with
// point sampling: Y = (RY r + GY g + BY b + bias) >> 15 for each pixel; each chroma pair from
// the sums of two pixels side by side in the lower row of a pair of rows, >> 16. The biases
// hold the offsets (16 and 128) and the rounding of the converter's two steps; no result
// leaves [16, 240], so none is clamped.
constexpr std::int32_t kRY = 8414, kGY = 16519, kBY = 3208, kYBias = 540928;
constexpr std::int32_t kRU = -4865, kGU = -9528, kBU = 14392;
constexpr std::int32_t kRV = 14392, kGV = -12061, kBV = -2332, kChromaBias = 8421888;

// The bytes of a pixel are b, g, r, a. White gives (28141 * 255 + 540928) >> 15 = 235, and black
// leaves just the bias, 540928 >> 15 = 16.
void luma_row_portable(const std::uint8_t* __restrict bgra, std::size_t width, std::uint8_t* __restrict y) {
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* p = bgra + 4 * x;
        y[x] = static_cast<std::uint8_t>((kRY * p[2] + kGY * p[1] + kBY * p[0] + kYBias) >> 15);
    }
}

// The two pixels are summed and not averaged; shifting by 16 where luma shifts by 15 takes in the
// halving. Each set of weights adds up to -1, so greys stay at 128: for white, (-510 + 8421888) >>
// 16 = 128.
void chroma_row_portable(const std::uint8_t* __restrict bgra, std::size_t pairs, std::uint8_t* __restrict uv) {
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::uint8_t* p = bgra + 8 * i;
        const std::int32_t b = p[0] + p[4], g = p[1] + p[5], r = p[2] + p[6];
        uv[2 * i] = static_cast<std::uint8_t>((kRU * r + kGU * g + kBU * b + kChromaBias) >> 16);
        uv[2 * i + 1] = static_cast<std::uint8_t>((kRV * r + kGV * g + kBV * b + kChromaBias) >> 16);
    }
}

// Eight pixels' sums, in order: each pixel's (b, g, r, a) widened to 16 bits and multiplied
// by (BY, GY, RY, 0) in pairs, the pairs added.
[[gnu::target("avx2")]] inline __m256i luma_of_8(__m256i pixels, __m256i weights, __m256i bias) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(pixels, zero), weights);  // pixels 0, 1 | 4, 5
    // Unpacking and the horizontal add both work within each 128-bit half, so the add brings
    // pixels 0-3 together in the lower half and 4-7 in the upper, with no permute needed.
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(pixels, zero), weights);  // pixels 2, 3 | 6, 7
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), bias), 15);
}

// Four chroma pairs from eight pixels, as 32-bit U0 V0 U1 V1 | U2 V2 U3 V3.
[[gnu::target("avx2")]] inline __m256i chroma_of_8(__m256i pixels, __m256i u_weights, __m256i v_weights, __m256i bias) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_unpacklo_epi8(pixels, zero);  // pixels 0, 1 | 4, 5
    const __m256i hi = _mm256_unpackhi_epi8(pixels, zero);  // pixels 2, 3 | 6, 7
    // The low quadwords hold pixels 0 and 2 and the high ones pixels 1 and 3, so the addition
    // gives 0+1 and 2+3. A sum is at most 510, well within the signed 16 bits that the multiply
    // expects.
    const __m256i sums = _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));  // pairs 0, 1 | 2, 3
    const __m256i uv = _mm256_hadd_epi32(_mm256_madd_epi16(sums, u_weights), _mm256_madd_epi16(sums, v_weights));
    // The horizontal add leaves U0 U1 V0 V1 in each half; the shuffle swaps the middle two to
    // interleave them as NV12 stores them.
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_shuffle_epi32(uv, _MM_SHUFFLE(3, 1, 2, 0)), bias), 16);
}

// Two vectors of eight 32-bit results in [0, 255] as sixteen bytes in order.
[[gnu::target("avx2")]] inline __m128i bytes_of_16(__m256i first, __m256i second) {
    const __m256i words = _mm256_packs_epi32(first, second);  // 0-3 8-11 | 4-7 12-15
    const __m256i bytes = _mm256_packus_epi16(words, words);
    // Packing leaves bytes 0-3 and 8-11 in the lower half and 4-7 and 12-15 in the upper, each
    // group twice. Picking the 32-bit groups 0, 4, 1, 5 restores the order in the low 16 bytes,
    // which are all that is kept.
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

[[gnu::target("avx2")]] void luma_row_avx2(const std::uint8_t* __restrict bgra, std::size_t width, std::uint8_t* __restrict y) {
    // The weights follow the byte order of a pixel, and the zero drops alpha.
    const __m256i weights = _mm256_setr_epi16(kBY, kGY, kRY, 0, kBY, kGY, kRY, 0, kBY, kGY, kRY, 0, kBY, kGY, kRY, 0);
    const __m256i bias = _mm256_set1_epi32(kYBias);
    std::size_t x = 0;
    // Each step reads two vectors, 64 bytes, and writes 16 luma bytes. The condition keeps the
    // loads within the row; the portable version finishes the rest, at most 15 pixels. A width of
    // 1366 takes 85 steps and leaves 6.
    for (; x + 16 <= width; x += 16) {
        const auto* p = reinterpret_cast<const __m256i*>(bgra + 4 * x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x),
                         bytes_of_16(luma_of_8(_mm256_loadu_si256(p), weights, bias),
                                     luma_of_8(_mm256_loadu_si256(p + 1), weights, bias)));
    }
    luma_row_portable(bgra + 4 * x, width - x, y + x);
}

[[gnu::target("avx2")]] void chroma_row_avx2(const std::uint8_t* __restrict bgra, std::size_t pairs, std::uint8_t* __restrict uv) {
    const __m256i u_weights = _mm256_setr_epi16(kBU, kGU, kRU, 0, kBU, kGU, kRU, 0, kBU, kGU, kRU, 0, kBU, kGU, kRU, 0);
    const __m256i v_weights = _mm256_setr_epi16(kBV, kGV, kRV, 0, kBV, kGV, kRV, 0, kBV, kGV, kRV, 0, kBV, kGV, kRV, 0);
    const __m256i bias = _mm256_set1_epi32(kChromaBias);
    std::size_t i = 0;
    // Eight pairs are 16 pixels, so a step again reads 64 bytes and writes 16, now as eight U, V
    // pairs. Up to seven pairs are left for the portable version.
    for (; i + 8 <= pairs; i += 8) {
        const auto* p = reinterpret_cast<const __m256i*>(bgra + 8 * i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i),
                         bytes_of_16(chroma_of_8(_mm256_loadu_si256(p), u_weights, v_weights, bias),
                                     chroma_of_8(_mm256_loadu_si256(p + 1), u_weights, v_weights, bias)));
    }
    chroma_row_portable(bgra + 8 * i, pairs - i, uv + 2 * i);
}

}  // namespace

base::Result<RasterSurface> create_raster_surface(int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Cairo reports failure through the status of a surface object, not a null pointer, so the
    // surface is destroyed on this path too. The sizes are tested separately because a successful
    // status alone does not rule out an empty picture.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS || width <= 0 || height <= 0) {
        cairo_surface_destroy(surface);
        return base::fail("Unable to create raster surface with dimensions " + std::to_string(width) + "x" +
                          std::to_string(height));
    }
    return RasterSurface(surface);
}

// `width` and `height` must be even, and `nv12` must have room for width * height * 3 / 2 bytes;
// `read_back` checks both before calling.
void bgra_to_nv12(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* nv12, RowWorkers* workers) {
    // The chroma plane follows the luma plane directly: at 1920x1080 it starts at byte 2073600.
    // Widening `width` first keeps the product from wrapping at 32 bits.
    std::uint8_t* const chroma = nv12 + std::size_t{width} * height;
    const bool avx2 = row_workers::has_avx2();
    // Each pair of rows makes its own chroma row: the bands together give the whole picture's bytes.
    const auto convert = [&](std::size_t begin_pair, std::size_t end_pair) {
        for (std::size_t pair = begin_pair; pair < end_pair; ++pair) {
            const std::uint8_t* upper = bgra + 2 * pair * stride;
            const std::uint8_t* lower = upper + stride;
            std::uint8_t* y = nv12 + 2 * pair * width;
            std::uint8_t* uv = chroma + pair * width;
            if (avx2) {
                luma_row_avx2(upper, width, y);
                luma_row_avx2(lower, width, y + width);
                chroma_row_avx2(lower, width / 2, uv);
            } else {
                luma_row_portable(upper, width, y);
                luma_row_portable(lower, width, y + width);
                chroma_row_portable(lower, width / 2, uv);
            }
        }
    };
    // The work is counted in pairs of rows, so a band boundary never falls between two luma rows
    // that share a chroma row, and bands can write at the same time without a lock.
    const std::size_t pairs = height / 2;
    if (workers != nullptr)
        workers->run(pairs, convert);
    else
        convert(0, pairs);
}

base::Result<sample::VideoSampleRef> read_back(cairo_surface_t* surface, shared_pool::ProducerPool* pool,
                                               RowWorkers* workers, sample::VideoSampleFormat format,
                                               FrameRecycler* recycler) {
    const auto width = static_cast<std::size_t>(cairo_image_surface_get_width(surface));
    const auto height = static_cast<std::size_t>(cairo_image_surface_get_height(surface));
    const bool nv12 = format == sample::VideoSampleFormat::NV12;
    // NV12 keeps one chroma pair for each 2x2 block, so an odd side would leave pixels without
    // one.
    if (nv12 && (width % 2 != 0 || height % 2 != 0)) return base::fail("Unable to read pixels from image");
    const std::size_t row = nv12 ? width : width * 4;
    // For 1920x1080 this is 3110400 bytes as NV12 and 8294400 as BGRA.
    const std::size_t size = nv12 ? width * height * 3 / 2 : row * height;
    // Every byte is written.
    std::vector<std::uint8_t> recycled;
    std::optional<FrameBuffer<std::uint8_t>> buffer;
    std::span<std::uint8_t> out;
    // A pool takes precedence; the recycler serves only when no pool is given. With neither, the
    // buffer is allocated with a null pool.
    if (pool == nullptr && recycler != nullptr) {
        recycled = recycler->take(size);
        // `out` points into `recycled`, so the vector must not be resized or handed on until the
        // pixels are written.
        out = recycled;
    } else {
        auto allocated = FrameBuffer<std::uint8_t>::allocate_unset(size, pool);
        if (!allocated) return std::unexpected(std::move(allocated.error()));
        buffer.emplace(std::move(*allocated));
        out = buffer->as_mut_slice();
    }
    // Cairo requires a flush before the pixel memory is read directly, as drawing may still be
    // pending.
    cairo_surface_flush(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
    // On failure the buffer goes out of scope here, handing a pool buffer straight back.
    if (pixels == nullptr || stride < width * 4 || out.size() < size) return base::fail("Unable to read pixels from image");
    if (nv12) {
        bgra_to_nv12(pixels, stride, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), out.data(),
                     workers);
    } else {
        const auto copy = [&](std::size_t begin, std::size_t end) {
            // Going row by row drops any padding that cairo's stride adds, so the frame's rows lie
            // `row` bytes apart.
            for (std::size_t y = begin; y < end; ++y) std::memcpy(out.data() + y * row, pixels + y * stride, row);
        };
        if (workers != nullptr)
            workers->run(height, copy);
        else
            copy(0, height);
    }
    // `buffer` is still empty only on the recycler path, so `recycler` cannot be null here.
    if (!buffer) buffer.emplace(recycler->share(std::move(recycled)));
    return std::make_shared<const RenderedVideoFrame>(std::move(*buffer), static_cast<std::uint32_t>(width),
                                                      static_cast<std::uint32_t>(height),
                                                      static_cast<std::uint32_t>(row),
                                                      nv12 ? format : sample::VideoSampleFormat::BGRA);
}

Canvas& CpuSurfaceManager::canvas() {
    // The canvas is made on first use and then kept; it draws on the same surface that `finish`
    // reads.
    if (!canvas_) canvas_ = std::make_unique<Canvas>(surface_.get(), *workers_);
    return *canvas_;
}

base::Result<sample::VideoSampleRef> CpuSurfaceManager::finish(shared_pool::ProducerPool* pool) {
    return read_back(surface_.get(), pool, workers_, format_, &recycler_);
}

base::Result<std::unique_ptr<SurfaceManager>> GpuSurfaceManager::create(int /*width*/, int /*height*/) {
    return std::unexpected(
        base::Error("no GPU rendering backend in this build").context("Failed to get hardware adapter and device"));
}

// A GPU failure is logged and does not reach the caller; only a failure to create the raster
// surface does. As `GpuSurfaceManager::create` returns an error for any size, the CPU manager is
// what callers get.
base::Result<std::unique_ptr<SurfaceManager>> create_surface_manager(int width, int height, RowWorkers& workers,
                                                                    sample::VideoSampleFormat format) {
    auto gpu = GpuSurfaceManager::create(width, height);
    if (gpu) {
        QLOG_INFO(kSurfaceTarget, "using accelerated GPU surface manager");
        return gpu;
    }
    QLOG_ERROR(kSurfaceTarget, "failed to initialize gpu surface manager: {}", gpu.error().detailed());
    QLOG_WARN(kSurfaceTarget, "falling back to cpu surface manager, this will result in slow rendering");
    auto surface = create_raster_surface(width, height);
    if (!surface) return std::unexpected(std::move(surface.error()));
    return std::unique_ptr<SurfaceManager>(std::make_unique<CpuSurfaceManager>(std::move(*surface), workers, format));
}

}  // namespace quenda::render
