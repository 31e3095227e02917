// Whole-frame render speed and export speed against the ffmpeg CLI, on one generated
// fixture: a 1920x1080 60 fps screen recording with its cursor recording, a 1280x720 camera
// in the bottom-right corner, an image background, and a 2x zoom following the cursor for
// 1 s in every 2 s.
//  - ffmpeg_graph/N: the CLI doing the same work as one filter graph (two decodes, 2x bicubic
//    zoom and crop of the screen, unsharp, camera crop and scale, two overlays on a colour
//    background, BGRA out): frames per second.
//  - render_video_frame/N: Renderer::render_video_frame at render factor 1: frames per second
//    and the ratio to the graph at the same thread count.
//  - ffmpeg_encode / render_and_encode: the timeline with a WAV track pulled with render_next
//    into the encoder (MP4, H.264 quality 2, not fragmented, AAC), beside the CLI encoding
//    the same rendered frames and samples (written raw before the timing) with libx264 at
//    30 Mbit/s, BGRA to 4:2:0, and AAC at 180 kbit/s. The export renders on a thread of its
//    own into a frame queue of 2, as the export task does. Both report busy_threads
//    (processor time over wall time) and cpu_ms_per_frame: on a machine whose processors are
//    all busy the ratio of the rates follows the ratio of the processor times per frame.
// N is 1 (the whole process, decoders and the CLI included, pinned to one hardware thread;
// the first 2 s only) or all the hardware threads the process may use (the 10 s).

#include "cpu_seconds.hpp"
#include "hardware_threads.hpp"
#include "render_fixture.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"

#include <quenda/encode/encoder.hpp>
#include <quenda/render/renderer.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/runtime.hpp>

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace quenda;
using namespace quenda::bench;

using render_fixture::fixture;
using render_fixture::kFps;
constexpr double kSeconds = render_fixture::kMediaSeconds;
constexpr double kSingleThreadSeconds = 2.0;
constexpr double kExportSeconds = 2.0;  // raw 1080p frames for the CLI take 500 MB a second

std::map<int, double>& graph_fps() {
    static std::map<int, double> fps;
    return fps;
}
double& cli_export_fps() {
    static double fps = 0;
    return fps;
}

using bench::all_threads;
using bench::cpu_seconds;

// Pins this thread (and every thread and program it starts) to its first allowed hardware
// thread while alive when `threads` is 1.
class Pinned {
public:
    explicit Pinned(int threads) {
        if (threads != 1) return;
        sched_getaffinity(0, sizeof(saved_), &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        sched_setaffinity(0, sizeof(one), &one);
        pinned_ = true;
    }
    ~Pinned() {
        if (pinned_) sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

double seconds_for(int threads) { return threads == 1 ? kSingleThreadSeconds : kSeconds; }

std::unique_ptr<render::Renderer> make_renderer(render::RendererMode mode, render::RowWorkers* workers) {
    auto made = render::Renderer::create({.mode = mode, .fps = kFps, .width = 1920, .height = 1080, .row_workers = workers});
    if (!made) throw std::runtime_error(made.error().detailed());
    return std::move(*made);
}

void ffmpeg_graph(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto& f = fixture();
    const Pinned pinned(threads);
    const double seconds = seconds_for(threads);
    const std::string graph = render_fixture::composition_graph("bgra");
    double fps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = bench::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-threads",
                                           std::to_string(threads), "-filter_threads", std::to_string(threads), "-t",
                                           std::to_string(seconds), "-i", f.screen.string(), "-t", std::to_string(seconds),
                                           "-i", f.camera.string(), "-filter_complex", graph, "-f", "null", "-"});
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) state.SkipWithError("ffmpeg failed");
        fps = seconds * kFps / elapsed;
    }
    graph_fps()[threads] = fps;
    state.counters["fps"] = fps;
}

void render_video_frame(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto& f = fixture();
    const Pinned pinned(threads);
    render::RowWorkers workers(static_cast<std::size_t>(threads));
    const auto frames = static_cast<int>(seconds_for(threads) * kFps);
    double fps = 0;
    for (auto _ : state) {
        auto renderer = make_renderer(render::RendererMode::VideoOnly, &workers);
        renderer->set_timeline(f.timeline(false));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            auto frame = rt::block_on(renderer->render_video_frame());
            if (!frame || !*frame) {
                state.SkipWithError(frame ? "timeline ended early" : frame.error().detailed().c_str());
                return;
            }
        }
        fps = frames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["fps"] = fps;
    if (const auto it = graph_fps().find(threads); it != graph_fps().end() && it->second > 0)
        state.counters["ratio_to_graph"] = fps / it->second;
}

// The export's frames and samples, rendered once (untimed) for the CLI to encode.
void write_raw_export(const std::filesystem::path& frames_path, const std::filesystem::path& audio_path) {
    auto renderer = make_renderer(render::RendererMode::VideoAndAudio, nullptr);
    render_fixture::write_raw_export(*renderer, fixture().timeline(true), static_cast<int>(kExportSeconds * kFps),
                                     frames_path, audio_path);
}

void ffmpeg_encode(benchmark::State& state) {
    bench::ScratchDir dir("quenda-render-export-bench-");
    write_raw_export(dir / "frames.bgra", dir / "audio.f32");
    double fps = 0;
    double busy = 0;  // processor time over wall time
    for (auto _ : state) {
        const double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        const int rc = bench::run_program(
            render_fixture::raw_encode_command(dir / "frames.bgra", dir / "audio.f32", dir / "cli.mp4"));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) state.SkipWithError("ffmpeg failed");
        fps = kExportSeconds * kFps / elapsed;
        busy = (cpu_seconds(RUSAGE_CHILDREN) - cpu_start) / elapsed;
    }
    cli_export_fps() = fps;
    state.counters["fps"] = fps;
    state.counters["busy_threads"] = busy;
    state.counters["cpu_ms_per_frame"] = fps > 0 ? busy / fps * 1e3 : 0;
}

// As an export runs: a renderer thread pulls render_next into a frame queue of 2, and the
// encoding side takes from it, so rendering the next frame overlaps encoding this one. The
// renderer thread sends its error in place of an output and stops.
constexpr std::size_t kExportFrameQueue = 2;
using ExportMessage = base::Result<render::RenderedOutput>;

void run_export_renderer(std::unique_ptr<render::Renderer> renderer, rt::mpsc::Sender<ExportMessage> frames, int total) {
    for (int rendered = 0; rendered < total;) {
        auto next = rt::block_on(renderer->render_next());
        const bool failed = !next;
        const auto* video = next ? std::get_if<sample::VideoSampleRef>(&*next) : nullptr;
        const bool ended = next && (video ? !*video : !std::get<1>(*next));
        if (video && *video) ++rendered;
        if (ended || !frames.blocking_send(std::move(next)) || failed) return;
    }
}

void render_and_encode(benchmark::State& state) {
    const auto& f = fixture();
    bench::ScratchDir dir("quenda-render-export-bench-");
    const auto total = static_cast<int>(kExportSeconds * kFps);
    double fps = 0;
    double busy = 0;  // processor time over wall time
    for (auto _ : state) {
        auto renderer = make_renderer(render::RendererMode::VideoAndAudio, nullptr);
        renderer->set_timeline(f.timeline(true));
        const double cpu_start = cpu_seconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        auto encoder = encode::create_encoder(
            {.path = dir / "export.mp4",
             .video = true,
             .fragmented = false,
             .quality_level = 2,
             .frame_rate = static_cast<std::uint32_t>(kFps),
             .audio = encode::AudioCodec::Aac,
             .video_end = std::nullopt});
        if (!encoder) {
            state.SkipWithError(encoder.error().detailed().c_str());
            return;
        }
        auto [sender, frames] = rt::mpsc::channel<ExportMessage>(kExportFrameQueue);
        std::jthread rendering(run_export_renderer, std::move(renderer), std::move(sender), total);
        std::optional<std::string> failure;
        while (auto next = frames.blocking_recv()) {
            if (!*next) {
                failure = next->error().detailed();
                break;
            }
            base::Status sent = std::holds_alternative<sample::VideoSampleRef>(**next)
                                    ? (*encoder)->send_video_sample(std::get<0>(std::move(**next)))
                                    : (*encoder)->send_audio_sample(std::get<1>(std::move(**next)));
            if (!sent) {
                failure = sent.error().detailed();
                break;
            }
        }
        frames.close();
        rendering.join();
        if (!failure)
            if (auto finished = (*encoder)->finish(); !finished) failure = finished.error().detailed();
        if (failure) {
            state.SkipWithError(failure->c_str());
            return;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fps = total / elapsed;
        busy = (cpu_seconds(RUSAGE_SELF) - cpu_start) / elapsed;
    }
    state.counters["fps"] = fps;
    state.counters["busy_threads"] = busy;
    state.counters["cpu_ms_per_frame"] = fps > 0 ? busy / fps * 1e3 : 0;
    if (cli_export_fps() > 0) state.counters["ratio_to_cli"] = fps / cli_export_fps();
}

void thread_counts(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    if (all_threads() > 1) b->Arg(all_threads());
}

BENCHMARK(ffmpeg_graph)->Apply(thread_counts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(render_video_frame)->Apply(thread_counts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ffmpeg_encode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(render_and_encode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
