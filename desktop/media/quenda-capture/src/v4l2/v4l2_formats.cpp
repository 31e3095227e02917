/*
 * Flattens three nested V4L2 enumerations, the formats, the sizes of each format and the intervals
 * of each size, into one list of native types. Every level counts an index up from 0 until the
 * ioctl fails, so the end of a list and a failed request look alike and no error reaches the
 * caller.
 */
#include "v4l2_formats.hpp"

#include <linux/videodev2.h>

#include <cstring>

namespace quenda::capture::v4l2 {
namespace {

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};

// Empty when the first query fails, and the walk then lists no type for that format.
std::vector<Size> frame_sizes(const Ioctl& ioctl, std::uint32_t fourcc) {
    std::vector<Size> sizes;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum e{};
        e.index = index;
        e.pixel_format = fourcc;
        if (ioctl(VIDIOC_ENUM_FRAMESIZES, &e) != 0) break;
        if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.push_back({e.discrete.width, e.discrete.height});
            continue;
        }
        // A stepwise or continuous range is offered at its largest size.
        sizes.push_back({e.stepwise.max_width, e.stepwise.max_height});
        // V4L2 describes such a range by the single entry at index 0, so there is nothing further
        // to ask for.
        break;
    }
    return sizes;
}

// Intervals are seconds per frame: the rate is the fraction turned over.
camera::RateFraction rate_of(const v4l2_fract& interval) { return {interval.denominator, interval.numerator}; }

}  // namespace

// Several fourccs may fall on one subtype, so a device offering both ABGR32 and XBGR32 at one size
// and rate yields two equal entries.
camera::Subtype subtype_of_fourcc(std::uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_NV12:
            return camera::kNv12Subtype;
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_ABGR32:
        case V4L2_PIX_FMT_XBGR32:
            return camera::kArgb32Subtype;
        default:
            return fourcc;
    }
}

std::vector<camera::NativeVideoType> walk_native_types(const Ioctl& ioctl) {
    std::vector<camera::NativeVideoType> types;
    for (std::uint32_t f = 0;; ++f) {
        v4l2_fmtdesc desc{};
        desc.index = f;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ioctl(VIDIOC_ENUM_FMT, &desc) != 0) break;
        const camera::Subtype subtype = subtype_of_fourcc(desc.pixelformat);
        for (const Size& size : frame_sizes(ioctl, desc.pixelformat)) {
            // Stays false when the first interval query fails: the size is then listed once,
            // without rates.
            bool any = false;
            for (std::uint32_t i = 0;; ++i) {
                v4l2_frmivalenum e{};
                e.index = i;
                e.pixel_format = desc.pixelformat;
                e.width = size.width;
                e.height = size.height;
                if (ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &e) != 0) break;
                any = true;
                if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                    // An interval of 1/30 s becomes the rate 30/1, and 1001/30000 becomes
                    // 30000/1001.
                    types.push_back({subtype, size.width, size.height, std::nullopt, rate_of(e.discrete), std::nullopt});
                    continue;
                }
                // The shortest interval is the highest rate: a range from 1/60 s to 1/5 s gives
                // 60/1 first and 5/1 last.
                types.push_back({subtype, size.width, size.height, rate_of(e.stepwise.min), std::nullopt,
                                 rate_of(e.stepwise.max)});
                break;
            }
            if (!any) types.push_back({subtype, size.width, size.height, std::nullopt, std::nullopt, std::nullopt});
        }
    }
    return types;
}

}  // namespace quenda::capture::v4l2
