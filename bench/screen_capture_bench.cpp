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
#include <xcb/xcb.h>

#include <quenda/capture/capture_handle.hpp>
#include <quenda/capture/screen_source.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/time/time.hpp>

#include "run_program.hpp"
#include "x11/screen_session.hpp"

namespace {

using quenda::testing::Xvfb;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr int kFrames = 600;
double ffmpeg_fps = 0;

// Fills the first monitor with a gradient so the grabs copy real content.
void paint_first_monitor(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    std::vector<std::uint32_t> row(kWidth * 16);
    for (std::uint32_t top = 0; top < kHeight; top += 16) {
        for (std::uint32_t y = 0; y < 16; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x) row[y * kWidth + x] = (x & 0xFF) | (((top + y) & 0xFF) << 8) | ((x ^ y) << 16);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kWidth, 16, 0, static_cast<std::int16_t>(top), 0,
                      24, kWidth * 16 * 4, reinterpret_cast<const std::uint8_t*>(row.data()));
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

const Xvfb& server() {
    static bool painted = false;
    const Xvfb& x = Xvfb::shared(kWidth, kHeight);
    if (!painted) paint_first_monitor(x.display());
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
            auto time = quenda::time::Time::now();
            auto sample = grabber.grab(*time);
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
