/*
 * Decides which YUV matrix and range a picture is read with, from its colour description and,
 * where that is silent, from its height or pixel format.
 */
#include <quenda/avbridge/color.hpp>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace quenda::avbridge {

// A default description must mean "unspecified" to FFmpeg; these checks tie its plain ints to the
// enum values.
static_assert(ColorDescription{}.matrix == AVCOL_SPC_UNSPECIFIED);
static_assert(ColorDescription{}.range == AVCOL_RANGE_UNSPECIFIED);
static_assert(ColorDescription{}.primaries == AVCOL_PRI_UNSPECIFIED);
static_assert(ColorDescription{}.transfer == AVCOL_TRC_UNSPECIFIED);

ColorDescription ColorDescription::bt601_limited() {
    return {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M};
}

YuvMatrix yuv_matrix(const ColorDescription& description, std::uint32_t height) {
    switch (description.matrix) {
        case AVCOL_SPC_BT709: return YuvMatrix::Bt709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_FCC: return YuvMatrix::Bt601;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return YuvMatrix::Bt2020;
        // Untagged video goes by size: 720 rows or more count as HD and give BT.709, while 480
        // rows give BT.601.
        default: return height >= 720 ? YuvMatrix::Bt709 : YuvMatrix::Bt601;
    }
}

bool is_full_range(const ColorDescription& description, int raw_pixel_format) {
    // An explicit range tag wins; only without one do the YUVJ formats, which imply full range,
    // decide.
    if (description.range == AVCOL_RANGE_JPEG) return true;
    if (description.range == AVCOL_RANGE_MPEG) return false;
    switch (raw_pixel_format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

}  // namespace quenda::avbridge
