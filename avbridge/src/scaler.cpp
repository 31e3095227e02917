/*
 * Converts video frames from one fixed size and pixel format to another through a libswscale
 * context that the Scaler owns. Creation checks the formats and builds either a plain or a
 * threaded context, and a flag remembers which, because each run must use the interface that fits.
 * The YUV matrix and range of the input can be changed between runs. Each run first compares both
 * frames with the geometry given at creation, and it allocates the output if that is empty.
 */
#include <quenda/avbridge/scaler.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <utility>

namespace quenda::avbridge {

// The flags are passed to libswscale by a plain cast to int, so each enumerator has to equal its
// SWS constant; a mismatch stops the build here.
static_assert(static_cast<int>(ScaleFlags::FastBilinear) == SWS_FAST_BILINEAR);
static_assert(static_cast<int>(ScaleFlags::Bilinear) == SWS_BILINEAR);
static_assert(static_cast<int>(ScaleFlags::Bicubic) == SWS_BICUBIC);
static_assert(static_cast<int>(ScaleFlags::Point) == SWS_POINT);
static_assert(static_cast<int>(ScaleFlags::Area) == SWS_AREA);
static_assert(static_cast<int>(ScaleFlags::Lanczos) == SWS_LANCZOS);

Scaler::~Scaler() {
    if (context_) sws_freeContext(context_);
}

// The source is left with a null context, so its destructor frees nothing and the context has one
// owner. The matrix and range move along because they describe how this context is set up.
Scaler::Scaler(Scaler&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      threaded_(other.threaded_),
      in_format_(other.in_format_),
      in_width_(other.in_width_),
      in_height_(other.in_height_),
      out_format_(other.out_format_),
      out_width_(other.out_width_),
      out_height_(other.out_height_),
      yuv_matrix_(other.yuv_matrix_),
      yuv_full_range_(other.yuv_full_range_) {}

Scaler& Scaler::operator=(Scaler&& other) noexcept {
    if (this != &other) {
        // The context held so far has no other owner and would leak if it were overwritten. The
        // self-move check above keeps this from freeing the very context that is about to be
        // taken.
        if (context_) sws_freeContext(context_);
        context_ = std::exchange(other.context_, nullptr);
        threaded_ = other.threaded_;
        in_format_ = other.in_format_;
        in_width_ = other.in_width_;
        in_height_ = other.in_height_;
        out_format_ = other.out_format_;
        out_width_ = other.out_width_;
        out_height_ = other.out_height_;
        yuv_matrix_ = other.yuv_matrix_;
        yuv_full_range_ = other.yuv_full_range_;
    }
    return *this;
}

namespace {

// A context whose frames are converted in bands of rows on libswscale's own threads; only its
// frame interface uses them.
SwsContext* threaded_context(AVPixelFormat in_av, std::uint32_t in_width, std::uint32_t in_height, AVPixelFormat out_av,
                             std::uint32_t out_width, std::uint32_t out_height, ScaleFlags flags, int threads) {
    // sws_getContext has no parameter for threads, so the context is allocated empty, given its
    // options and only then initialised. Initialisation reads the options, which is why they all
    // have to be set before it.
    SwsContext* ctx = sws_alloc_context();
    if (!ctx) return nullptr;
    // The chain stops at the first option that is refused, and set is then false.
    const bool set = av_opt_set_int(ctx, "srcw", in_width, 0) >= 0 && av_opt_set_int(ctx, "srch", in_height, 0) >= 0 &&
                     av_opt_set_int(ctx, "src_format", in_av, 0) >= 0 &&
                     av_opt_set_int(ctx, "dstw", out_width, 0) >= 0 && av_opt_set_int(ctx, "dsth", out_height, 0) >= 0 &&
                     av_opt_set_int(ctx, "dst_format", out_av, 0) >= 0 &&
                     av_opt_set_int(ctx, "sws_flags", static_cast<int>(flags), 0) >= 0 &&
                     av_opt_set_int(ctx, "threads", threads, 0) >= 0;
    if (!set || sws_init_context(ctx, nullptr, nullptr) < 0) {
        // The half-built context is still owned here, so both ways of failing have to free it.
        sws_freeContext(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

Result<Scaler> Scaler::create(PixelFormat in_format, std::uint32_t in_width, std::uint32_t in_height,
                              PixelFormat out_format, std::uint32_t out_width, std::uint32_t out_height, ScaleFlags flags,
                              int threads) {
    // libswscale asserts on formats it does not know (None among them); those are refused
    // here as an error instead of stopping the process.
    const auto in_av = static_cast<AVPixelFormat>(pixel_format::to_ffmpeg(in_format));
    const auto out_av = static_cast<AVPixelFormat>(pixel_format::to_ffmpeg(out_format));
    if (!sws_isSupportedInput(in_av) || !sws_isSupportedOutput(out_av)) return fail(ErrorKind::InvalidData);
    // Exactly 1 takes the plain context. Every other count, 0 included, goes to the threaded one,
    // where libswscale reads 0 as a choice of its own.
    SwsContext* ctx = threads == 1 ? sws_getContext(static_cast<int>(in_width), static_cast<int>(in_height), in_av,
                                                    static_cast<int>(out_width), static_cast<int>(out_height), out_av,
                                                    static_cast<int>(flags), nullptr, nullptr, nullptr)
                                   : threaded_context(in_av, in_width, in_height, out_av, out_width, out_height, flags,
                                                      threads);
    if (!ctx) return fail(ErrorKind::InvalidData);
    Scaler s;
    s.context_ = ctx;
    // Has to use the same test as the choice of context above, since run() picks its interface by
    // this flag.
    s.threaded_ = threads != 1;
    s.in_format_ = in_format;
    s.in_width_ = in_width;
    s.in_height_ = in_height;
    s.out_format_ = out_format;
    s.out_width_ = out_width;
    s.out_height_ = out_height;
    return s;
}

Status Scaler::set_yuv_input(YuvMatrix matrix, bool full_range) {
    // Setting up the colour tables again is work, so a call that repeats the current matrix and
    // range returns at once and can be made before every frame.
    if (matrix == yuv_matrix_ && full_range == yuv_full_range_) return {};
    int* inv_table = nullptr;
    int* table = nullptr;
    int src_range = 0;
    int dst_range = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    // The setter below replaces all settings together. The current ones are read first so that the
    // output table, output range, brightness, contrast and saturation can be handed back
    // unchanged.
    if (sws_getColorspaceDetails(context_, &inv_table, &src_range, &table, &dst_range, &brightness, &contrast,
                                 &saturation) < 0)
        return fail(ErrorKind::InvalidData);
    // Any matrix other than Bt709 and Bt2020 is read with the ITU601 coefficients.
    const int colorspace = matrix == YuvMatrix::Bt709    ? SWS_CS_ITU709
                           : matrix == YuvMatrix::Bt2020 ? SWS_CS_BT2020
                                                         : SWS_CS_ITU601;
    // The table that reads the input (the first) follows the picture; the output's stays.
    if (sws_setColorspaceDetails(context_, sws_getCoefficients(colorspace), full_range ? 1 : 0, table, dst_range,
                                 brightness, contrast, saturation) < 0)
        return fail(ErrorKind::InvalidData);
    // Recorded only after libswscale has accepted the values. After a failure the old pair stays,
    // so the same request is tried again instead of being skipped as already done.
    yuv_matrix_ = matrix;
    yuv_full_range_ = full_range;
    return {};
}

namespace {
// A frame without format (-1) matches only None.
bool same_format(int raw, PixelFormat expected) {
    if (raw == AV_PIX_FMT_NONE) return expected == PixelFormat::None;
    return pixel_format::from_ffmpeg(raw) == expected;
}
}  // namespace

Status Scaler::run(const VideoFrame& input, VideoFrame& output) {
    // The context was built for one geometry and the conversion reads in_height_ rows whatever the
    // frame holds, so a frame that differs has to be refused before its data is touched.
    if (!same_format(input.raw_format(), in_format_) || input.width() != in_width_ || input.height() != in_height_)
        return fail(ErrorKind::InputChanged);
    // An empty output is shaped and allocated here, and the caller can pass the same frame again
    // on later runs. One that already has a buffer is written in place.
    if (output.is_empty()) {
        output.set_format(out_format_);
        output.set_width(out_width_);
        output.set_height(out_height_);
        if (auto st = output.allocate(32); !st) return st;
    }
    // A frame the caller supplied is checked, not reshaped: with a smaller one the conversion
    // would write past its rows.
    if (!same_format(output.raw_format(), out_format_) || output.width() != out_width_ ||
        output.height() != out_height_)
        return fail(ErrorKind::OutputChanged);
    if (threaded_) {
        // The frame interface takes its own references to both frames for the call.
        if (const int rc = sws_scale_frame(context_, output.raw(), input.raw()); rc < 0) return fail(Error::from_code(rc));
        return {};
    }
    // The slice starts at row 0 and covers the full input height, so one call converts the whole
    // picture.
    sws_scale(context_, input.raw()->data, input.raw()->linesize, 0, static_cast<int>(in_height_), output.raw()->data,
              output.raw()->linesize);
    return {};
}

}  // namespace quenda::avbridge
