// Plane layouts of camera frames in both views.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <quenda/shared_pool/producer.hpp>

#include "camera/camera_sample.hpp"

namespace {

using quenda::capture::camera::CameraVideoSample;
using quenda::sample::VideoSampleFormat;
using Plane = quenda::sample::VideoSamplePacketSharedDataPlane;
namespace shared_pool = quenda::shared_pool;

// What one sample shows through its two views: plane sizes for the bytes view, and offset, size
// and bytes per row for the shared view.
struct Layout {
    std::vector<std::size_t> bytes_planes;
    std::vector<Plane> shared_planes;
};

Layout layout_of(std::uint64_t buffer_size, std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_row,
                 VideoSampleFormat format) {
    // The process id in the scope keeps test processes running at the same time from using the
    // same names.
    auto pool = shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = "capturecamtest" + std::to_string(::getpid())});
    auto buffer = pool->allocate(buffer_size);
    EXPECT_TRUE(buffer);
    // EXPECT_TRUE only records the failure, and ASSERT_TRUE can't be used in a function that
    // returns a value, so this return keeps the missing buffer from being moved from.
    if (!buffer) return {};
    const CameraVideoSample sample(std::move(*buffer), quenda::time::Time(0, 1), width, height, bytes_per_row,
                                   format);
    const auto data = sample.data();
    Layout layout;
    const auto planes = data->planes();
    EXPECT_EQ(planes.format, format);
    for (const auto& p : planes.planes) {
        EXPECT_EQ(p.bytes_per_row, bytes_per_row);
        layout.bytes_planes.push_back(p.data.size());
    }
    const auto shared = data->shared_data();
    EXPECT_TRUE(shared);
    if (shared) {
        // The shared reference covers the whole buffer, even where the planes leave a tail out.
        EXPECT_EQ(shared->shared_ref.size, buffer_size);
        layout.shared_planes = shared->planes;
    }
    return layout;
}

TEST(CameraSample, PlaneLayouts) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint32_t width, height, bytes_per_row;
        VideoSampleFormat format;
        std::vector<std::size_t> bytes_planes;
        std::vector<Plane> shared_planes;
    };
    // For 1280x720 NV12 the Y plane is 1280 × 720 = 921,600 bytes and the UV plane half of that,
    // 460,800, together 1,382,400. The tail case adds 2,048 bytes, which only the bytes view
    // counts in its UV plane: 462,848. In the short cases planes are cut to what is there: 1,000
    // bytes leave an empty UV plane at offset 1,000, and 922,600 leave 1,000 bytes for UV. BGRA is
    // one plane of 7,680 × 1,080 bytes.
    const std::vector<Case> cases = {
        {"NV12 exact", 1'382'400, 1280, 720, 1280, VideoSampleFormat::NV12, {921'600, 460'800},
         {{0, 921'600, 1280}, {921'600, 460'800, 1280}}},
        {"NV12 with a tail: the bytes view keeps it, the shared view does not", 1'384'448, 1280, 720, 1280,
         VideoSampleFormat::NV12, {921'600, 462'848}, {{0, 921'600, 1280}, {921'600, 460'800, 1280}}},
        {"NV12 shorter than its Y plane", 1000, 1280, 720, 1280, VideoSampleFormat::NV12, {1000, 0},
         {{0, 1000, 1280}, {1000, 0, 1280}}},
        {"NV12 with a UV plane shorter than half the Y plane: neither view goes past the buffer", 922'600, 1280, 720,
         1280, VideoSampleFormat::NV12, {921'600, 1000}, {{0, 921'600, 1280}, {921'600, 1000, 1280}}},
        {"BGRA", 8'294'400, 1920, 1080, 7680, VideoSampleFormat::BGRA, {8'294'400}, {{0, 8'294'400, 7680}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto layout = layout_of(c.size, c.width, c.height, c.bytes_per_row, c.format);
        EXPECT_EQ(layout.bytes_planes, c.bytes_planes);
        EXPECT_EQ(layout.shared_planes, c.shared_planes);
    }
}

}  // namespace
