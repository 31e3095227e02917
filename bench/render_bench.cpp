// Sample paint speed against the ffmpeg CLI.
//  - ffmpeg_cli/N: `ffmpeg -f rawvideo -pix_fmt bgra -s 1920x1080 -stream_loop 59 -i FRAME
//    -vf scale=3840:2160:flags=bicubic,crop=1920:1080,unsharp=5:5:1.8 -f null -` with N
//    filter and codec threads: frames per second. "All threads" are those the process may run
//    on (taskset narrows them).
//  - sample_paint/N: the same frame zoomed 2x onto a 1920x1080 canvas (cubic sampling,
//    unsharp mask, drop shadow) with N row workers: paints per second, and the ratio to the
//    CLI at the same thread count.
//  - motion_blur_kernel: the zoom motion blur of a whole 1920x1080 layer, one thread: ms per call.
//  - catmull_rom_kernel: a 960x540 frame upscaled 2x to 1920x1080 (the pass across, then the
//    pass down), one thread: ms per call.
//  - linear_kernel: the 1920x1080 frame drawn a little smaller (1843x1037, bilinear, the
//    pass across, then the pass down), one thread: ms per call.
//  - unsharp_kernel: the luminance unsharp mask of a whole 1920x1080 layer with the screen
//    layer's parameters, one thread: ms per call.

#include "hardware_threads.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"

#include <quenda/render/cubic_resample.hpp>
#include <quenda/render/filters.hpp>
#include <quenda/render/frame.hpp>
#include <quenda/render/linear_resample.hpp>
#include <quenda/render/paint.hpp>
#include <quenda/render/surface.hpp>

#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

namespace {

using namespace quenda;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kCliFrames = 60;

// A screen-like frame: light background, rows of dark "text", a few coloured blocks.
std::shared_ptr<std::vector<std::uint8_t>> make_frame() {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kWidth} * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::uint8_t* p = pixels->data() + (std::size_t{y} * kWidth + x) * 4;
            std::uint8_t v = 0xF2;
            if (y % 24 >= 8 && y % 24 < 18 && x % 9 != 0 && (x / 90) % 5 != 4) v = 0x22;
            p[0] = p[1] = p[2] = v;
            if ((x / 300 + y / 200) % 7 == 3) {
                p[0] = 0xD0;
                p[1] = 0x70;
                p[2] = 0x30;
            }
            p[3] = 0xFF;
        }
    return pixels;
}

std::map<int, double>& cli_fps() {
    static std::map<int, double> fps;
    return fps;
}

using bench::all_threads;

void ffmpeg_cli(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    bench::ScratchDir dir("quenda-render-bench-");
    const auto frame = make_frame();
    {
        std::ofstream out(dir / "frame.bgra", std::ios::binary);
        out.write(reinterpret_cast<const char*>(frame->data()), static_cast<std::streamsize>(frame->size()));
    }
    double fps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = bench::run_program(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-threads", std::to_string(threads),
             "-filter_threads", std::to_string(threads), "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1920x1080",
             "-stream_loop", std::to_string(kCliFrames - 1), "-i", (dir / "frame.bgra").string(), "-vf",
             "scale=3840:2160:flags=bicubic,crop=1920:1080,unsharp=5:5:1.8", "-f", "null", "-"});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) state.SkipWithError("ffmpeg failed");
        fps = kCliFrames / seconds;
    }
    cli_fps()[threads] = fps;
    state.counters["fps"] = fps;
}

void sample_paint(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    render::RowWorkers workers(static_cast<std::size_t>(threads));
    auto surface = render::create_raster_surface(kWidth, kHeight);
    render::Canvas canvas(surface->get(), workers);
    const sample::VideoSampleRef frame =
        std::make_shared<const render::ImageVideoFrame>(make_frame(), kWidth, kHeight, kWidth * 4,
                                                        sample::VideoSampleFormat::BGRA);
    render::SampleDrawOptions options;
    options.source_rect = render::Rect{480, 270, 1440, 810};  // the central quarter, zoomed 2x
    options.destination_rect = render::Rect{0, 0, kWidth, kHeight};
    options.sharpen = true;
    options.drop_shadow = render::DropShadow{0, 10, 20, 0x80000000};
    options.canvas_size = {kWidth, kHeight};
    std::int64_t paints = 0;
    for (auto _ : state) {
        canvas.clear(0xFF000000, CAIRO_OPERATOR_SOURCE);
        auto paint = render::make_sample_paint(frame, options);
        if (!paint || !render::draw_sample_rect(canvas, *options.destination_rect, *paint)) {
            state.SkipWithError("paint failed");
            break;
        }
        ++paints;
    }
    state.counters["paints_per_s"] = benchmark::Counter(static_cast<double>(paints), benchmark::Counter::kIsRate);
    if (const auto it = cli_fps().find(threads); it != cli_fps().end() && it->second > 0)
        state.counters["ratio_to_cli"] = benchmark::Counter(static_cast<double>(paints) / it->second,
                                                            benchmark::Counter::kIsRate);
}

void motion_blur_kernel(benchmark::State& state) {
    render::RowWorkers workers(1);
    const auto frame = make_frame();
    render::PixelLayer layer = render::PixelLayer::transparent(0, 0, kWidth, kHeight);
    std::memcpy(layer.pixels.data(), frame->data(), frame->size());
    // A 2x zoom following the cursor: the content moved by some pixels and grew a little.
    const render::MotionBlurParams params{render::Rect{-960, -540, 2880, 1620}, render::Rect{-990, -557, 2870, 1617},
                                          kWidth, kHeight, 0.75F};
    for (auto _ : state) benchmark::DoNotOptimize(render::motion_blur(layer, params, workers));
}

void catmull_rom_kernel(benchmark::State& state) {
    render::RowWorkers workers(1);
    // The screen-like frame's top-left quarter, read through its full stride.
    const auto frame = make_frame();
    const render::SourcePixels source{frame->data(), static_cast<int>(kWidth / 2), static_cast<int>(kHeight / 2),
                                      static_cast<int>(kWidth * 4), false};
    render::PixelLayer out = render::PixelLayer::transparent(0, 0, kWidth, kHeight);
    for (auto _ : state) {
        render::resample_catmull_rom(source, render::AxisMapping{0.5, 0.0, 0.5, 0.0}, out, workers);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}

void linear_kernel(benchmark::State& state) {
    render::RowWorkers workers(1);
    const auto frame = make_frame();
    const render::SourcePixels source{frame->data(), static_cast<int>(kWidth), static_cast<int>(kHeight),
                                      static_cast<int>(kWidth * 4), false};
    render::PixelLayer out = render::PixelLayer::transparent(38, 21, 1843, 1037);
    const double scale = 1920.0 / 1843.0;
    for (auto _ : state) {
        render::resample_linear(source, render::AxisMapping{scale, -38 * scale, scale, -21 * scale}, out, workers);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}

void unsharp_kernel(benchmark::State& state) {
    render::RowWorkers workers(1);
    const auto frame = make_frame();
    render::PixelLayer layer = render::PixelLayer::transparent(0, 0, kWidth, kHeight);
    std::memcpy(layer.pixels.data(), frame->data(), frame->size());
    // What the sample paint asks for when it sharpens a screen.
    const render::UnsharpParams params{1.8F, 0.4F, 0.0F, true};
    for (auto _ : state) benchmark::DoNotOptimize(render::unsharp(layer, params, workers));
}

void thread_counts(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    if (all_threads() > 1) b->Arg(all_threads());
}

BENCHMARK(ffmpeg_cli)->Apply(thread_counts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sample_paint)->Apply(thread_counts)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(motion_blur_kernel)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(catmull_rom_kernel)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(linear_kernel)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(unsharp_kernel)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
