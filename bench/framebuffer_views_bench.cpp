// Framebuffer views on the processor beside libswscale, in the same run: one 1920x1080 NV12
// frame composed into a view of the same size (upload and picture, and the picture alone) on
// one thread against swscale's NV12 to BGRA conversion on one thread; the same frame into a
// 960x540 "contain" view against swscale's bilinear scaling to 960x540; and a 1920x1080
// surface of eight views on all threads.

#include <quenda/avbridge/frame.hpp>
#include <quenda/avbridge/scaler.hpp>
#include <quenda/window/gpu.hpp>
#include <quenda/window/video_frame.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace gpu = quenda::window::gpu;
namespace av = quenda::avbridge;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// A fixed seed gives the same bytes in every run, and both sides of the comparison read the same
// picture.
std::vector<std::uint8_t> noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// One byte per pixel, 2,073,600 in all. Being static, the buffer outlives the frames that point
// into it.
const std::vector<std::uint8_t>& luma() {
    static const auto bytes = noise(std::size_t{kWidth} * kHeight, 1);
    return bytes;
}
// NV12 chroma has half the rows, each with 960 interleaved two-byte pairs: 1920 x 540 = 1,036,800
// bytes. A chroma row is thus as long as a luma row, and both planes use kWidth as their stride.
const std::vector<std::uint8_t>& chroma() {
    static const auto bytes = noise(std::size_t{kWidth} * kHeight / 2, 2);
    return bytes;
}

// The planes lie in the static buffers above: the frame needs no owner.
std::shared_ptr<const quenda::window::VideoFrameView> frame() {
    return std::make_shared<const quenda::window::VideoFrameView>(quenda::window::VideoFrameView{
        quenda::window::PixelFormat::Nv12, kWidth, kHeight, {{luma(), kWidth}, {chroma(), kWidth}}, nullptr});
}

// The surface is declared after the context it was created from, so it is destroyed first.
struct Views {
    std::shared_ptr<gpu::GpuContext> context;
    std::unique_ptr<gpu::WindowSurface> surface;
};

Views views(std::size_t threads, std::uint32_t width, std::uint32_t height, std::vector<quenda::window::FramebufferView> list) {
    Views v;
    v.context = *gpu::GpuContext::create(gpu::processor_adapter, threads);
    v.surface = std::move(*gpu::WindowSurface::create(v.context, width, height, false, true, gpu::window_capabilities(false)));
    v.surface->update_views(list);
    return v;
}

// Position and size are fractions of the surface: origin 0, 0 and extent 1, 1 cover all of it.
quenda::window::FramebufferView whole(std::string channel, quenda::window::SizingMode mode) {
    return {std::move(channel), 0, 0, 1, 1, false, mode};
}

// Times render() on a one-thread context, with the frame's upload inside the timed loop only when
// `upload` is set.
void compose(benchmark::State& state, std::uint32_t width, std::uint32_t height, quenda::window::SizingMode mode, bool upload) {
    auto v = views(1, width, height, {whole("camera", mode)});
    const auto f = frame();
    // Pushed once before timing, so that the picture-only variant has a texture on its channel to
    // draw.
    if (!v.context->push_texture("camera", *f)) state.SkipWithError("push failed");
    for (auto _ : state) {
        if (upload) (void)v.context->push_texture("camera", *f);
        auto drawn = v.surface->render();
        benchmark::DoNotOptimize(drawn);
        benchmark::DoNotOptimize(v.surface->picture().data());
    }
    state.SetItemsProcessed(state.iterations());
}

// The reference side: the scaler and the input frame are prepared before the loop, so only the
// conversion itself is timed.
void swscale(benchmark::State& state, std::uint32_t width, std::uint32_t height) {
    auto scaler = av::Scaler::create(av::PixelFormat::NV12, kWidth, kHeight, av::PixelFormat::BGRA, width, height,
                                     av::ScaleFlags::Bilinear, 1);
    if (!scaler) {
        state.SkipWithError("no scaler");
        return;
    }
    av::VideoFrame in(av::PixelFormat::NV12, kWidth, kHeight);
    (void)in.allocate(32);
    // Copied row by row because a plane's linesize may be larger than its 1920 bytes of picture.
    for (std::uint32_t y = 0; y < kHeight; ++y) std::memcpy(in.data(0) + y * in.linesize(0), luma().data() + y * kWidth, kWidth);
    // The chroma plane has 540 rows, half of the luma's, each still 1920 bytes long.
    for (std::uint32_t y = 0; y < kHeight / 2; ++y)
        std::memcpy(in.data(1) + y * in.linesize(1), chroma().data() + y * kWidth, kWidth);
    av::VideoFrame out;
    for (auto _ : state) {
        auto done = scaler->run(in, out);
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(out.data(0));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ViewsSameSizeUploadAndPicture(benchmark::State& state) {
    compose(state, kWidth, kHeight, quenda::window::SizingMode::Contain, true);
}
void BM_ViewsSameSizePicture(benchmark::State& state) {
    compose(state, kWidth, kHeight, quenda::window::SizingMode::Contain, false);
}
void BM_SwscaleSameSize(benchmark::State& state) { swscale(state, kWidth, kHeight); }
// Both sizes are 16:9, so "contain" scales by exactly one half and fills the view without bars.
// swscale's 960x540 output therefore covers the same number of pixels.
void BM_ViewsContain960x540UploadAndPicture(benchmark::State& state) {
    compose(state, 960, 540, quenda::window::SizingMode::Contain, true);
}
void BM_SwscaleBilinear960x540(benchmark::State& state) { swscale(state, 960, 540); }

// Times drawing alone, since the uploads happen before the loop.
void BM_ViewsEightViewsAllThreads(benchmark::State& state) {
    std::vector<quenda::window::FramebufferView> list;
    // Lays the views out as four columns by two rows, each 480x540 pixels. View 5 is in column 1,
    // row 1, so it starts at x 0.25, y 0.5. Views 0, 3 and 6 use Fill and the others Contain, so
    // one picture exercises both sizing modes.
    for (int i = 0; i < 8; ++i)
        list.push_back({"channel" + std::to_string(i), (i % 4) / 4.0, (i / 4) / 2.0, 0.25, 0.5, i % 2 == 1,
                        i % 3 == 0 ? quenda::window::SizingMode::Fill : quenda::window::SizingMode::Contain});
    // Passes 0 threads where compose() passes 1; the `threads` counter below reports how many the
    // context really has.
    auto v = views(0, kWidth, kHeight, list);
    const auto f = frame();
    // Each view has a channel of its own, so the frame is pushed eight times, once under each
    // name.
    for (const auto& view : list) (void)v.context->push_texture(view.channel, *f);
    for (auto _ : state) {
        auto drawn = v.surface->render();
        benchmark::DoNotOptimize(drawn);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["threads"] = static_cast<double>(v.context->workers().threads());
}

// Wall-clock time throughout: the calling thread's processor time would miss work done on the
// context's other threads, and the one-thread cases have to be comparable with it.
BENCHMARK(BM_ViewsSameSizeUploadAndPicture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViewsSameSizePicture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwscaleSameSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViewsContain960x540UploadAndPicture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwscaleBilinear960x540)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ViewsEightViewsAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
