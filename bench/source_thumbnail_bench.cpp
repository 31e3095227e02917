// Starts an Xvfb whose first monitor ("QA-1") is 2560×1440, paints it, and measures in
// milliseconds per still:
//  - ffmpeg_x11grab_half_png: `ffmpeg -f x11grab -video_size 2560x1440 -i DISPLAY -frames:v 1
//    -vf scale=1280:720 -compression_level 1 still.png`, and
//  - source_thumbnail_task: the "source_thumbnail" task body for "QA-1" (enumeration, grab,
//    halving, PNG encoding),
// and reports the task's time as a ratio to ffmpeg's.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/rt/rt.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/store/model/tasks.hpp>

#include "paint_monitor.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "tasks/source_thumbnail/source_thumbnail.hpp"

namespace {

constexpr std::uint32_t kWidth = 2560;
constexpr std::uint32_t kHeight = 1440;
double ffmpeg_ms = 0;

const quenda::testing::Xvfb& server() {
    static bool painted = false;
    const auto& x = quenda::testing::Xvfb::shared(kWidth, kHeight);
    if (!painted) quenda::bench::paint_first_monitor(x.display(), kWidth, kHeight);
    painted = true;
    return x;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void ffmpeg_x11grab_half_png(benchmark::State& state) {
    const std::string display = server().display();
    const quenda::bench::ScratchDir scratch("quenda-bench-thumbnail-");
    const std::string out = (scratch / "still.png").string();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = quenda::bench::run_program(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "x11grab", "-video_size",
             std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", display, "-frames:v", "1", "-vf",
             "scale=" + std::to_string(kWidth / 2) + ":" + std::to_string(kHeight / 2), "-compression_level", "1", out});
        total += ms_since(start);
        if (rc != 0) {
            state.SkipWithError("ffmpeg x11grab failed");
            return;
        }
    }
    ffmpeg_ms = total / static_cast<double>(state.iterations());
    state.counters["ms_per_still"] = ffmpeg_ms;
}

quenda::rt::Task<bool> one_still() {
    auto running = quenda::tasks::source_thumbnail::run(quenda::store::SourceThumbnailTaskArgs{"QA-1"}, nullptr);
    auto still = co_await std::move(running);
    co_return still.has_value() && !still->data.empty();
}

void source_thumbnail_task(benchmark::State& state) {
    server();
    // The task's fresh source list asks the sound server too, as it does in the program.
    const quenda::testing::PulseDaemon pulse;
    auto runtime = quenda::rt::Runtime::multi_thread(1, "thumbnail-bench");
    if (!runtime || !pulse.ready()) {
        state.SkipWithError("no runtime or sound server");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool made = runtime->block_on(one_still());
        total += ms_since(start);
        if (!made) {
            state.SkipWithError("the task failed");
            return;
        }
    }
    const double ms = total / static_cast<double>(state.iterations());
    state.counters["ms_per_still"] = ms;
    if (ffmpeg_ms > 0) state.counters["ratio_to_ffmpeg"] = ms / ffmpeg_ms;
}

}  // namespace

// Registered in this order so that ffmpeg's figure is there for the ratio.
BENCHMARK(ffmpeg_x11grab_half_png)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(source_thumbnail_task)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
