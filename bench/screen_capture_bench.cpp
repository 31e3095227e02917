// Starts an Xvfb with two 1280×720 monitors, paints the first, and measures in frames per
// second:
//  - ffmpeg_x11grab: `ffmpeg -f x11grab -draw_mouse 0 -framerate 100000 -video_size 1280x720
//    -i DISPLAY -frames:v 600 -f null -` on that display (without the pointer, as the
//    session's grabs here; x11grab waits for each frame's time, and at 100000 frames a second
//    that wait is shorter than a grab, so that it grabs back to back as the session does),
//    timed by ffmpeg itself (`-benchmark`'s real time, from the first
//    grab to the last), so that its start, the loading of its libraries and the opening of
//    the display, which the session does once before its grabs, are not counted against it,
//    with OpenBLAS, which it loads and never uses, kept to one thread (run_program.hpp), and
//  - session_grab_copy_publish: a screen session's path for one frame (the grab straight into
//    a shared-pool buffer with the fourth byte set, by the server itself where it can make
//    the buffer its own picture, else in MIT-SHM bands made opaque here; the look at the
//    server's monitor list, at most once every 100 ms as in a session; the sample published
//    on a broadcast channel with a receiver that takes each sample as it comes and lets it
//    go, as a recording does and as ffmpeg's null output does with each frame), 600 frames
//    back to back without pacing,
// and reports the session's ratio to ffmpeg.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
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

// The seconds of `bench: ... rtime=N.NNNs` in ffmpeg's output, or none.
std::optional<double> benchmark_real_time(const std::string& output) {
    const auto at = output.rfind("rtime=");
    if (at == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double secs = std::strtod(output.c_str() + at + 6, &end);
    if (end == output.c_str() + at + 6 || *end != 's' || !(secs > 0)) return std::nullopt;
    return secs;
}

void ffmpeg_x11grab(benchmark::State& state) {
    const std::string display = server().display();
    for (auto _ : state) {
        // ffmpeg's report goes to its standard error.
        const auto output = quenda::bench::program_output(
            {"ffmpeg", "-hide_banner", "-loglevel", "info", "-nostats", "-nostdin", "-benchmark", "-f", "x11grab",
             "-draw_mouse", "0", "-framerate", "100000", "-video_size", "1280x720", "-i", display, "-frames:v",
             std::to_string(kFrames), "-f", "null", "-"},
            quenda::bench::Errors::WithOutput);
        const auto secs = output ? benchmark_real_time(*output) : std::nullopt;
        if (!secs) {
            state.SkipWithError("ffmpeg x11grab failed");
            return;
        }
        state.SetIterationTime(*secs);
        ffmpeg_fps = kFrames / *secs;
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
            if (!sample || !tx.send({std::move(*sample), sources->front()}) || !rx.try_recv()) {
                state.SkipWithError("grab failed");
                return;
            }
        }
        fps = kFrames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["fps"] = fps;
    // The frame buffers the pool made: one when each frame is let go before the next grab.
    state.counters["pool_buffers"] = static_cast<double>(pool->slot_count(std::uint64_t{kWidth} * kHeight * 4));
    // 1 when the server made the frames opaque itself, 0 when they were made opaque here.
    state.counters["server_opaque"] = grabber.opaque_pictures() > 0 ? 1 : 0;
    if (ffmpeg_fps > 0) state.counters["ratio_to_ffmpeg"] = fps / ffmpeg_fps;
}

}  // namespace

// Registered in this order so that ffmpeg's figure is there for the ratio.
BENCHMARK(ffmpeg_x11grab)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(session_grab_copy_publish)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
