// Starts an Xvfb with two 1280×720 monitors, paints the first, and measures in frames per
// second:
//  - ffmpeg_x11grab: `ffmpeg -f x11grab -framerate 1000 -video_size 1280x720 -i DISPLAY
//    -frames:v 600 -f null -` on that display, and
//  - session_grab_copy_publish: a screen session's path for one frame (MIT-SHM grab, one copy
//    into a shared-pool buffer with the fourth byte set, the sample published on a broadcast
//    channel with a receiver), 600 frames back to back without pacing,
// and reports the session's ratio to ffmpeg.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/capture/capture_handle.hpp>
#include <quenda/capture/screen_source.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/time/time.hpp>

#include "paint_monitor.hpp"
#include "run_program.hpp"
#include "x11/screen_session.hpp"

namespace {

using quenda::testing::Xvfb;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr int kFrames = 600;
double ffmpeg_fps = 0;

const Xvfb& server() {
    static bool painted = false;
    const Xvfb& x = Xvfb::shared(kWidth, kHeight);
    if (!painted) quenda::bench::paint_first_monitor(x.display(), kWidth, kHeight);
    painted = true;
    return x;
}

void ffmpeg_x11grab(benchmark::State& state) {
    const std::string display = server().display();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = quenda::bench::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f",
                                                   "x11grab", "-framerate", "1000", "-video_size", "1280x720", "-i",
                                                   display, "-frames:v", std::to_string(kFrames), "-f", "null", "-"});
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) {
            state.SkipWithError("ffmpeg x11grab failed");
            return;
        }
        ffmpeg_fps = kFrames / secs;
    }
    state.counters["fps"] = ffmpeg_fps;
}

void session_grab_copy_publish(benchmark::State& state) {
    server();
    auto sources = quenda::capture::NativeScreenSource::enumerate();
    if (!sources || sources->empty()) {
        state.SkipWithError("no monitor");
        return;
    }
    auto screen = quenda::capture::NativeScreenSource::from_source(sources->front());
    auto x = quenda::capture::x11::XConnection::open();
    if (!screen || !x) {
        state.SkipWithError("no X connection");
        return;
    }
    auto pool = quenda::shared_pool::SharedMemoryProducerPool::create({.reuse_delay_ms = 0, .scope = "bench-screen"});
    auto [tx, rx] = quenda::rt::broadcast::channel<quenda::capture::CaptureSamplePacket>(4);
    quenda::capture::x11::FrameGrabber grabber(*x, *screen, std::nullopt, quenda::sample::VideoSampleFormat::BGRA,
                                               pool, false);
    double fps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            auto sample = grabber.grab();
            if (!sample || !tx.send({std::move(*sample), sources->front()})) {
                state.SkipWithError("grab failed");
                return;
            }
        }
        fps = kFrames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["fps"] = fps;
    if (ffmpeg_fps > 0) state.counters["ratio_to_ffmpeg"] = fps / ffmpeg_fps;
}

}  // namespace

// Registered in this order so that ffmpeg's figure is there for the ratio.
BENCHMARK(ffmpeg_x11grab)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(session_grab_copy_publish)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
