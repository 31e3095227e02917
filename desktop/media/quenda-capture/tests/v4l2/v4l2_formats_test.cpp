// The V4L2 walk over recorded tables: what VIDIOC_ENUM_FMT, VIDIOC_ENUM_FRAMESIZES and
// VIDIOC_ENUM_FRAMEINTERVALS answered for a device.

#include <linux/videodev2.h>

#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "v4l2/v4l2_formats.hpp"

namespace {

using namespace quenda::capture;

// A device's answers, by format, then by size.
struct RecordedDevice {
    std::vector<std::uint32_t> formats;
    std::map<std::uint32_t, std::vector<v4l2_frmsizeenum>> sizes;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::vector<v4l2_frmivalenum>> intervals;

    int operator()(unsigned long request, void* arg) const {
        if (request == VIDIOC_ENUM_FMT) {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= formats.size()) return -1;
            d->pixelformat = formats[d->index];
            return 0;
        }
        if (request == VIDIOC_ENUM_FRAMESIZES) {
            auto* e = static_cast<v4l2_frmsizeenum*>(arg);
            auto it = sizes.find(e->pixel_format);
            if (it == sizes.end() || e->index >= it->second.size()) return -1;
            *e = it->second[e->index];
            return 0;
        }
        if (request == VIDIOC_ENUM_FRAMEINTERVALS) {
            auto* e = static_cast<v4l2_frmivalenum*>(arg);
            auto it = intervals.find({e->pixel_format, e->width, e->height});
            if (it == intervals.end() || e->index >= it->second.size()) return -1;
            const auto index = e->index;
            *e = it->second[index];
            e->index = index;
            return 0;
        }
        return -1;
    }
};

v4l2_frmsizeenum discrete_size(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h) {
    v4l2_frmsizeenum e{};
    e.pixel_format = fourcc;
    e.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    e.discrete = {w, h};
    return e;
}
v4l2_frmivalenum discrete_interval(std::uint32_t num, std::uint32_t den) {
    v4l2_frmivalenum e{};
    e.type = V4L2_FRMIVAL_TYPE_DISCRETE;
    e.discrete = {num, den};
    return e;
}
v4l2_frmivalenum stepwise_interval(v4l2_fract min, v4l2_fract max) {
    v4l2_frmivalenum e{};
    e.type = V4L2_FRMIVAL_TYPE_STEPWISE;
    e.stepwise = {min, max, {1, 1}};
    return e;
}

quenda::capture::SupportedSourceConfiguration cam(std::int32_t w, std::int32_t h, double rate) {
    return quenda::capture::SupportedSourceConfiguration::Camera{w, h, rate};
}

TEST(V4l2Formats, WalkOfARecordedDevice) {
    RecordedDevice device;
    device.formats = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_NV12};
    device.sizes[V4L2_PIX_FMT_YUYV] = {discrete_size(V4L2_PIX_FMT_YUYV, 640, 480),
                                       discrete_size(V4L2_PIX_FMT_YUYV, 1280, 720)};
    device.sizes[V4L2_PIX_FMT_MJPEG] = {discrete_size(V4L2_PIX_FMT_MJPEG, 1920, 1080)};
    device.sizes[V4L2_PIX_FMT_NV12] = {discrete_size(V4L2_PIX_FMT_NV12, 1280, 720)};
    device.intervals[{V4L2_PIX_FMT_YUYV, 640, 480}] = {discrete_interval(1, 30)};
    device.intervals[{V4L2_PIX_FMT_YUYV, 1280, 720}] = {discrete_interval(1, 10), discrete_interval(1, 5)};
    device.intervals[{V4L2_PIX_FMT_MJPEG, 1920, 1080}] = {discrete_interval(1, 60), discrete_interval(1, 30),
                                                           discrete_interval(1001, 30000)};
    // 5 to 30 frames per second: seconds per frame from 1/30 to 1/5.
    device.intervals[{V4L2_PIX_FMT_NV12, 1280, 720}] = {stepwise_interval({1, 30}, {1, 5})};

    const auto types = v4l2::walk_native_types(std::cref(device));
    ASSERT_EQ(types.size(), 7u);
    EXPECT_EQ(types[0].subtype, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(types[6].subtype, camera::kNv12Subtype);
    ASSERT_TRUE(types[6].rate_max && types[6].rate_min);
    EXPECT_EQ(types[6].rate_max->numerator, 30u);
    EXPECT_EQ(types[6].rate_min->numerator, 5u);

    EXPECT_EQ(camera::supported_configurations(types),
              (std::vector<quenda::capture::SupportedSourceConfiguration>{
                  cam(1920, 1080, 60), cam(1920, 1080, 30), cam(1920, 1080, 30000.0F / 1001.0F), cam(1280, 720, 30)}));
    const auto natives = camera::native_configurations(types);
    EXPECT_EQ(camera::configuration_text(natives.front()), "640x480@30 56595559-0000-0010-8000-00AA00389B71");
}

TEST(V4l2Formats, SubtypesKeepTheirGuidForms) {
    EXPECT_EQ(v4l2::subtype_of_fourcc(V4L2_PIX_FMT_NV12), camera::kNv12Subtype);
    for (const auto bgra : {V4L2_PIX_FMT_BGR32, V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_XBGR32}) {
        EXPECT_EQ(v4l2::subtype_of_fourcc(bgra), camera::kArgb32Subtype);
    }
    EXPECT_EQ(camera::subtype_text(v4l2::subtype_of_fourcc(V4L2_PIX_FMT_MJPEG)),
              "47504A4D-0000-0010-8000-00AA00389B71");
    EXPECT_TRUE(v4l2::walk_native_types(RecordedDevice{}).empty());
}

}  // namespace
