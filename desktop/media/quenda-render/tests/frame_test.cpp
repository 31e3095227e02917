// Frame buffers, read-back and the surface managers.

#include "helpers.hpp"

#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/scaler.hpp>
#include <quenda/render/surface.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace quenda::render {
namespace {

using quenda::log::Level;

using shared_pool::SharedMemoryProducerPool;
using shared_pool::testing::PoolScope;

// The scope is not checked here: a pool made with the scope "bad_scope" is created without
// complaint and reports the error only when a buffer is asked of it.
std::shared_ptr<SharedMemoryProducerPool> make_pool(const std::string& scope) {
    return SharedMemoryProducerPool::create({.scope = scope});
}

// A pool whose buffers are four bytes shorter than asked: the read-back must refuse them.
class ShortPool : public shared_pool::ProducerPool {
public:
    explicit ShortPool(std::shared_ptr<SharedMemoryProducerPool> pool) : pool_(std::move(pool)) {}
    base::Result<std::unique_ptr<shared_pool::SharedBuffer>> allocate(std::uint64_t size) override {
        // The real pool does the allocation, so its counters still tell how many buffers were made
        // and lent. For a 4x4 BGRA picture the request of 64 bytes becomes 60, one pixel too few.
        // `size` is unsigned and must be at least 4, or the subtraction wraps round.
        return pool_->allocate(size - 4);
    }

private:
    std::shared_ptr<SharedMemoryProducerPool> pool_;
};

std::unique_ptr<SurfaceManager> manager(int w, int h) {
    auto m = create_surface_manager(w, h);
    // EXPECT rather than ASSERT, because the gtest ASSERT macros return without a value and so
    // cannot stand in a function that returns one.
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
}

TEST(ReadBack, WithAPoolThePixelsLieInOneSharedPlane) {
    PoolScope where;
    auto pool = make_pool(where.scope());
    auto m = manager(6, 3);
    // The canvas takes the colour as ARGB, while the frame holds little-endian BGRA bytes. So
    // 0xFF102030 must read back as 0x30, 0x20, 0x10, 0xFF, which the byte check below relies on.
    m->canvas().clear(0xFF102030, CAIRO_OPERATOR_SOURCE);
    const auto frame = m->finish(pool.get());
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    EXPECT_EQ((*frame)->width(), 6U);
    EXPECT_EQ((*frame)->height(), 3U);
    EXPECT_EQ((*frame)->time(), (time::Time{0, 1000000000}));
    const auto data = (*frame)->data();
    const auto shared = data->shared_data();
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(shared->format, sample::VideoSampleFormat::BGRA);
    // Six pixels of four bytes make a row of 24 bytes, and three rows make 72. The reference and
    // the plane must both give that exact size, so rows carry no padding.
    EXPECT_EQ(shared->shared_ref, (shared_pool::SharedBufferRef{where.scope(), 72, 0, 0}));
    const std::vector<sample::VideoSamplePacketSharedDataPlane> planes{{0, 72, 24}};
    EXPECT_EQ(shared->planes, planes);
    const auto cpu = data->planes();
    ASSERT_EQ(cpu.planes.size(), 1U);
    EXPECT_EQ(cpu.planes[0].data.size(), 72U);
    EXPECT_EQ(cpu.planes[0].bytes_per_row, 24U);
    EXPECT_EQ((std::vector<std::uint8_t>(cpu.planes[0].data.begin(), cpu.planes[0].data.begin() + 4)),
              (std::vector<std::uint8_t>{0x30, 0x20, 0x10, 0xFF}));
    // The frame is still alive here, so its buffer must still count as lent; it may go back to the
    // pool only once the frame is let go.
    EXPECT_EQ(pool->lent_buffers(), 1U);
}

TEST(ReadBack, WithoutAPoolThereIsNoSharedForm) {
    auto m = manager(5, 2);
    m->canvas().clear(0xFFFFFFFF, CAIRO_OPERATOR_SOURCE);
    const auto frame = *m->finish(nullptr);
    const auto data = frame->data();
    // The shared form exists only for pixels that lie in a pool's buffer. Heap pixels offer the
    // CPU planes alone, here 5 * 4 = 20 bytes a row and 40 in all.
    EXPECT_FALSE(data->shared_data().has_value());
    const auto cpu = data->planes();
    ASSERT_EQ(cpu.planes.size(), 1U);
    EXPECT_EQ(cpu.planes[0].data.size(), 40U);
    EXPECT_EQ(cpu.planes[0].bytes_per_row, 20U);
    EXPECT_EQ(cpu.format, sample::VideoSampleFormat::BGRA);
}

// Copied in bands across several threads, every row lands in its place, pool or not.
TEST(ReadBack, RowsCopiedAcrossThreadsKeepTheirOrder) {
    PoolScope where;
    auto pool = make_pool(where.scope());
    RowWorkers workers(3);
    // With 37 rows for three workers the bands cannot all have the same height, so a band start
    // worked out from a wrong height would move rows and show up below.
    auto made = create_raster_surface(7, 37);
    ASSERT_TRUE(made.has_value());
    CpuSurfaceManager m(std::move(*made), workers);
    // Each pixel carries its own position under an opaque alpha: x = 3, y = 20 gives 0xFF001403. A
    // row that lands in the wrong place therefore differs from the expected value in its second
    // byte.
    test::fill_surface(cairo_get_target(m.canvas().cairo()),
                       [](std::uint32_t x, std::uint32_t y) { return 0xFF000000U | y << 8 | x; });
    // Both passes read the same surface without drawing again, so finish must leave the canvas
    // pixels as they were.
    const std::array<shared_pool::ProducerPool*, 2> pools{pool.get(), nullptr};
    for (auto* p : pools) {
        const auto frame = m.finish(p);
        ASSERT_TRUE(frame.has_value()) << frame.error().message();
        const auto data = (*frame)->data();
        const auto plane = data->planes().planes.at(0);
        for (std::uint32_t y = 0; y < 37; ++y)
            for (std::uint32_t x = 0; x < 7; ++x) {
                std::uint32_t pixel = 0;
                // Rows are found through the frame's own bytes_per_row, not cairo's stride. memcpy
                // reads the pixel without assuming that the bytes are aligned for a 32-bit load.
                std::memcpy(&pixel, plane.data.data() + y * plane.bytes_per_row + x * 4, 4);
                ASSERT_EQ(pixel, 0xFF000000U | y << 8 | x) << x << "," << y << (p ? " pool" : " heap");
            }
    }
}

// NV12 made in bands across threads is, byte for byte, the whole picture converted at once
// the way the encoder converts BGRA (limited-range BT.601, point sampling, alpha ignored), for
// band heights that differ, rows whose pixels do not fill the last sixteen, and the smallest
// picture; frames of odd sides are refused.
TEST(ReadBack, Nv12InBandsIsTheEncodersConversionOfTheWholePicture) {
    // The widths 66 and 1922 are 4 * 16 + 2 and 120 * 16 + 2, so both leave two pixels after the
    // last full sixteen. At 2x2 there are four luma bytes and a single U, V pair.
    RowWorkers workers(3);
    for (const auto& [w, h] : {std::pair{640, 360}, std::pair{66, 38}, std::pair{1922, 6}, std::pair{2, 2}}) {
        auto made = create_raster_surface(w, h);
        ASSERT_TRUE(made.has_value());
        CpuSurfaceManager m(std::move(*made), workers, sample::VideoSampleFormat::NV12);
        // A fixed seed, started again for each size, gives the same picture on every run, so a
        // mismatch can be reproduced from the size and position it prints.
        std::uint32_t seed = 12345;
        test::fill_surface(cairo_get_target(m.canvas().cairo()), [&](std::uint32_t, std::uint32_t) {
            seed = seed * 1664525U + 1013904223U;
            // Every value of every channel, with some pixels at the extremes of all three.
            const std::uint32_t pixel = seed ^ seed >> 13;
            // About one pixel in seven gets all three colours at 255 and another one in seven all
            // three at 0. Alpha keeps its random value in each case, so a conversion that took
            // alpha into account would give different bytes.
            return seed % 7 == 0 ? pixel | 0x00FFFFFFU : seed % 7 == 1 ? pixel & 0xFF000000U : pixel;
        });
        const auto frame = m.finish(nullptr);
        ASSERT_TRUE(frame.has_value()) << frame.error().message();
        const auto planes = (*frame)->data()->planes();
        ASSERT_EQ(planes.format, sample::VideoSampleFormat::NV12);
        ASSERT_EQ(planes.planes.size(), 2U);
        ASSERT_EQ(planes.planes[0].data.size(), std::size_t(w) * h);
        // Chroma is halved in both directions but has two bytes for each sample, hence half the
        // luma size: 640x360 gives 230400 luma and 115200 chroma bytes.
        ASSERT_EQ(planes.planes[1].data.size(), std::size_t(w) * h / 2);

        cairo_surface_t* surface = m.canvas().surface();
        // Cairo must finish pending drawing before its pixel memory is read directly.
        cairo_surface_flush(surface);
        avbridge::VideoFrame in(avbridge::PixelFormat::BGRA, w, h);
        in.set_plane(0, cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface));
        // Source and target have the same size, so the scaler only converts the format. It yields
        // planar YUV420P, with U and V in planes of their own, which is why luma is compared by
        // rows and chroma sample by sample.
        auto scaler = avbridge::Scaler::create(avbridge::PixelFormat::BGRA, w, h, avbridge::PixelFormat::YUV420P, w, h,
                                               avbridge::ScaleFlags::Point, 0);
        ASSERT_TRUE(scaler.has_value());
        avbridge::VideoFrame whole;
        ASSERT_TRUE(scaler->run(in, whole));
        // The scaler's rows may be longer than the picture is wide, so each row is compared on its
        // own for w bytes instead of the whole plane at once.
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(0, std::memcmp(planes.planes[0].data.data() + std::size_t(y) * w,
                                     whole.data(0) + std::ptrdiff_t(y) * whole.linesize(0), std::size_t(w)))
                << w << "x" << h << " luma row " << y;
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                // U and V alternate in one plane, and w / 2 pairs of two bytes make a row of w
                // bytes. At width 66, the pair x = 2 of row 1 starts at byte 66 + 4 = 70.
                const std::uint8_t* uv = planes.planes[1].data.data() + std::size_t(y) * w + std::size_t(x) * 2;
                ASSERT_EQ(uv[0], whole.data(1)[std::ptrdiff_t(y) * whole.linesize(1) + x]) << w << "x" << h << " u " << x << "," << y;
                ASSERT_EQ(uv[1], whole.data(2)[std::ptrdiff_t(y) * whole.linesize(2) + x]) << w << "x" << h << " v " << x << "," << y;
            }
    }
    // The surface itself may have an odd side; only finish refuses it for NV12, with the same
    // message that a buffer too short for the pixels gives.
    auto odd = create_raster_surface(5, 4);
    ASSERT_TRUE(odd.has_value());
    CpuSurfaceManager m(std::move(*odd), workers, sample::VideoSampleFormat::NV12);
    const auto refused = m.finish(nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Unable to read pixels from image");
}

// A frame let go gives its buffer to the next one; a frame still held keeps its own.
TEST(ReadBack, FramesOutsideAPoolReuseTheBuffersOfFramesLetGo) {
    auto m = manager(8, 4);
    m->canvas().clear(0xFF102030, CAIRO_OPERATOR_SOURCE);
    auto first = *m->finish(nullptr);
    // This pointer is kept only to compare addresses; after the reset below it must not be read
    // through.
    const std::uint8_t* first_bytes = first->data()->planes().planes[0].data.data();
    // Taken while `first` is still held, so this frame has to get a buffer of its own.
    const auto held = *m->finish(nullptr);
    EXPECT_NE(held->data()->planes().planes[0].data.data(), first_bytes);
    // This drops the last reference to the first frame. It has to happen before the next finish,
    // or there would be no free buffer to reuse.
    first.reset();
    m->canvas().clear(0xFF405060, CAIRO_OPERATOR_SOURCE);
    const auto next = *m->finish(nullptr);
    const auto plane = next->data()->planes().planes[0];
    EXPECT_EQ(plane.data.data(), first_bytes);
    EXPECT_EQ((std::vector<std::uint8_t>(plane.data.begin(), plane.data.begin() + 4)),
              (std::vector<std::uint8_t>{0x60, 0x50, 0x40, 0xFF}));
    // Both the canvas colour and the reused buffer have changed by now. A held frame that shared
    // either would show 0x60, the blue of the second colour, instead of 0x30.
    EXPECT_EQ(held->data()->planes().planes[0].data[0], 0x30) << "the held frame is untouched";
}

// These frames wrap pixels that already lie in ordinary memory and never pass through a pool. The
// format is only a label here, and the time is the default of zero in nanosecond units.
TEST(ReadBack, ImageFramesNeverReportASharedForm) {
    const auto frame = test::make_sample(64, 64, [](auto, auto) { return 0xFF000000U; }, sample::VideoSampleFormat::RGBA);
    EXPECT_FALSE(frame->data()->shared_data().has_value());
    EXPECT_EQ(frame->data()->planes().planes[0].data.size(), 64U * 64 * 4);
    EXPECT_EQ(frame->time(), (time::Time{0, 1000000000}));
}

TEST(ReadBack, AFailedReadBackGivesItsBufferBack) {
    PoolScope where;
    auto real = make_pool(where.scope());
    ShortPool pool(real);
    auto m = manager(4, 4);
    // The surface needs 64 bytes and the pool hands out 60, so the failure comes after the
    // allocation has succeeded.
    const auto frame = m->finish(&pool);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().message(), "Unable to read pixels from image");
    // One allocation proves that the read-back got as far as the pool, and no lent buffer proves
    // that the error path released what it had taken. Without the first check, a finish that
    // failed before asking for a buffer would pass too.
    EXPECT_EQ(real->allocations(), 1U);
    EXPECT_EQ(real->lent_buffers(), 0U);
}

TEST(ReadBack, APoolErrorIsReturnedUnchanged) {
    PoolScope where;
    auto pool = make_pool("bad_scope");  // every allocation fails
    const auto frame = manager(4, 4)->finish(pool.get());
    ASSERT_FALSE(frame.has_value());
    // The pool's own text must come through, not the general read-back message that a short buffer
    // gives.
    EXPECT_EQ(frame.error().message(), "Scope cannot contain '_'");
}

TEST(ReadBack, DebugLineOfATwoByOneFrame) {
    // The manager is a temporary that is gone once this statement ends, so the frame has to stay
    // readable without the manager that made it.
    const auto frame = *manager(2, 1)->finish(nullptr);
    EXPECT_EQ(sample::sample_text(*frame),
              "VideoSample: width=2, height=1, time=Time { value: 0, timescale: 1000000000 }, format=BGRA, "
              "planes=[VideoSamplePlane { data.len(): 8, bytes_per_row: 8 }]\n");
}

TEST(FrameBufferTest, HeapBuffersAreZeroFilledAndPoolBuffersHaveTheExactByteSize) {
    auto heap = *FrameBuffer<float>::allocate(3, nullptr);
    EXPECT_EQ(heap.as_slice().size(), 3U);
    // The last element is checked because heap storage must be zeroed to its end before anything
    // is written to it.
    EXPECT_EQ(heap.as_slice()[2], 0.0F);
    EXPECT_EQ(heap.shared_ref(), nullptr);
    PoolScope where;
    auto pool = make_pool(where.scope());
    {
        auto pooled = *FrameBuffer<float>::allocate(5, pool.get());
        // The count given to allocate is in elements and the pool's size is in bytes: five floats
        // of four bytes make 20.
        EXPECT_EQ(pooled.shared_ref()->size, 20U);
        EXPECT_EQ(pooled.as_mut_slice().size(), 5U);
        EXPECT_EQ(pool->lent_buffers(), 1U);
    }
    // Leaving the block destroyed the buffer, and that alone must hand the memory back to the
    // pool.
    EXPECT_EQ(pool->lent_buffers(), 0U);
    // An Arc buffer shares a const vector with other possible owners, so it can be read but not
    // changed. Asking for a mutable slice ends the process; EXPECT_DEATH runs that call in a child
    // process, so the test itself goes on.
    FrameBuffer<float> arc(FrameBuffer<float>::Arc{std::make_shared<const std::vector<float>>(4, 1.0F)});
    EXPECT_EQ(arc.as_slice().size(), 4U);
    EXPECT_DEATH((void)arc.as_mut_slice(), "Cannot get mutable slice from Arc");
}

TEST(SurfaceManagers, TheCanvasIsOneAndKeepsWhatWasDrawn) {
    auto m = manager(3, 3);
    Canvas* first = &m->canvas();
    first->clear(0xFF00FF00, CAIRO_OPERATOR_SOURCE);
    (void)m->finish(nullptr);
    // Callers may keep a pointer to the canvas across frames, so finish must neither replace the
    // canvas nor clear it. The second finish, with nothing drawn in between, must still find the
    // green, which is byte 1 of a BGRA pixel.
    EXPECT_EQ(&m->canvas(), first);
    const auto frame = *m->finish(nullptr);
    EXPECT_EQ(frame->data()->planes().planes[0].data[1], 0xFF);  // still green
}

TEST(SurfaceManagers, TheCpuManagerTakesOverWithTheTwoLogLines) {
    // The capture must exist before the manager is created, since the lines are logged during that
    // call.
    testing::LogCapture log;
    auto m = create_surface_manager(8, 8);
    ASSERT_TRUE(m.has_value());
    // Asked directly, the GPU manager only returns its error. The full list of entries is compared
    // at the end, so a line logged by this call would fail the test; the two expected lines come
    // from create_surface_manager.
    const auto gpu = GpuSurfaceManager::create(8, 8);
    ASSERT_FALSE(gpu.has_value());
    EXPECT_EQ(gpu.error().message(), "Failed to get hardware adapter and device");
    const std::vector<testing::CapturedLog> expected{
        {Level::Error, "quenda_render::video::pipeline::surface",
         "failed to initialize gpu surface manager: Failed to get hardware adapter and device\n\nCaused by:\n"
         "    no GPU rendering backend in this build"},
        {Level::Warn, "quenda_render::video::pipeline::surface",
         "falling back to cpu surface manager, this will result in slow rendering"}};
    EXPECT_EQ(log.entries(), expected);
}

TEST(SurfaceManagers, ARefusedRasterSurfaceIsTheOnlyReturnedError) {
    // A side of 40000 lies beyond the 32767 pixels that a cairo image surface allows; zero and
    // negative sides are refused as well. The message repeats the sizes as they were given, for
    // example "-1x5".
    for (const auto& [w, h] : {std::pair{40000, 4}, std::pair{0, 10}, std::pair{-1, 5}}) {
        const auto m = create_surface_manager(w, h);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message(),
                  "Unable to create raster surface with dimensions " + std::to_string(w) + "x" + std::to_string(h));
    }
}

}  // namespace
}  // namespace quenda::render
