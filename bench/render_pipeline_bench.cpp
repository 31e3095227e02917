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
#include "run_program.hpp"
#include "scratch_dir.hpp"

#include <quenda/cursor_records/cursor_file.hpp>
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

constexpr int kFps = 60;
constexpr double kSeconds = 10.0;
constexpr double kSingleThreadSeconds = 2.0;
constexpr double kExportSeconds = 2.0;  // raw 1080p frames for the CLI take 500 MB a second

struct Fixture {
    bench::ScratchDir dir{"quenda-render-pipeline-bench-"};
    std::filesystem::path screen = dir / "screen.mp4";
    std::filesystem::path camera = dir / "camera.mp4";
    std::filesystem::path cursor = dir / "screen.cursor";
    std::filesystem::path background = dir / "background.png";
    std::filesystem::path wav = dir / "voice.wav";

    Fixture() {
        const auto seconds = std::to_string(kSeconds);
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60:duration=" + seconds,
              "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "120", screen.string()});
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "smptebars=size=1280x720:rate=30:duration=" + seconds,
              "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60", camera.string()});
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "gradients=size=1920x1080:seed=7", "-frames:v", "1",
              background.string()});
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds,
              "-ac", "1", wav.string()});
        write_cursor();
    }

    static void must(const std::vector<std::string>& argv) {
        if (bench::run_program(argv) != 0) throw std::runtime_error("fixture command failed: " + argv.back());
    }

    // The pointer circles the screen and clicks twice a second.
    void write_cursor() const {
        auto file = cursor_records::create_cursor_file(cursor);
        if (!file) throw std::runtime_error("cannot write the cursor file");
        for (int i = 0; i <= static_cast<int>(kSeconds * 60); ++i) {
            const double t = i / 60.0;
            cursor_records::CursorEvent event;
            event.time = {static_cast<std::int64_t>(std::llround(t * 1e9)), 1'000'000'000};
            event.width = 1920;
            event.height = 1080;
            event.x = static_cast<float>(960 + 600 * std::cos(t * 0.8));
            event.y = static_cast<float>(540 + 300 * std::sin(t * 1.1));
            event.kind = i % 30 == 0 ? cursor_records::kCursorPress
                                     : i % 30 == 3 ? cursor_records::kCursorRelease : cursor_records::kCursorMove;
            if (!cursor_records::write_cursor_event(*file, event)) throw std::runtime_error("cannot write an event");
        }
    }

    render::Timeline timeline(bool with_audio) const {
        using namespace render;
        Timeline t;
        VideoTrack s{"screen", {}, ContentKind::Screen};
        s.segments.emplace_back(VideoSegment{{VideoSegmentKindVideo{screen, cursor, true}}, 0.0, 0.0, kSeconds, false});
        VideoTrack c{"camera", {}, ContentKind::Camera};
        c.segments.emplace_back(VideoSegment{{VideoSegmentKindVideo{camera, std::nullopt, false}}, 0.0, 0.0, kSeconds, false});
        t.video = {json::Shared<VideoTrack>(std::move(s)), json::Shared<VideoTrack>(std::move(c))};
        LayoutTrack layout;
        layout.segments.emplace_back(
            LayoutSegment{RenderLayoutKind{RenderLayoutCorner{"screen", "camera", LayoutCorner::BottomRight}}, 0.0,
                          kSeconds, false});
        t.layout = json::Shared<LayoutTrack>(std::move(layout));
        BackgroundTrack bg;
        bg.segments.emplace_back(BackgroundSegment{{RenderBackgroundImage{background}}, 0.0, kSeconds});
        t.background = json::Shared<BackgroundTrack>(std::move(bg));
        ScreenZoomTrack zoom;
        for (double start = 0.0; start < kSeconds; start += 2.0)
            zoom.segments.emplace_back(ScreenZoomSegment{start, start + 1.0, 2.0F, std::nullopt});
        t.screen_zoom = json::Shared<ScreenZoomTrack>(std::move(zoom));
        if (with_audio) {
            AudioTrack a{"voice", {}};
            a.segments.emplace_back(AudioSegment{wav, 0.0, 0.0, kSeconds, {}, std::nullopt});
            t.audio = {json::Shared<AudioTrack>(std::move(a))};
        }
        return t;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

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
    const std::string graph =
        "color=c=0x203040:s=1920x1080:r=60[bg];"
        "[0:v]scale=3840:2160:flags=bicubic,crop=1920:1080,unsharp=5:5:1.8[s];"
        "[1:v]crop=720:720,scale=288:288[c];"
        "[bg][s]overlay=shortest=1[t];[t][c]overlay=1593:753,format=bgra";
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
    const auto& f = fixture();
    auto renderer = make_renderer(render::RendererMode::VideoAndAudio, nullptr);
    auto timeline = f.timeline(true);
    renderer->set_timeline(timeline);
    std::ofstream frames(frames_path, std::ios::binary);
    std::ofstream audio(audio_path, std::ios::binary);
    const auto total = static_cast<int>(kExportSeconds * kFps);
    for (int written = 0; written < total;) {
        auto next = rt::block_on(renderer->render_next());
        if (!next) throw std::runtime_error(next.error().detailed());
        if (const auto* video = std::get_if<sample::VideoSampleRef>(&*next)) {
            if (!*video) break;
            const auto data = (*video)->data();
            const auto plane = data->planes().planes.at(0);
            for (std::uint32_t y = 0; y < (*video)->height(); ++y)
                frames.write(reinterpret_cast<const char*>(plane.data.data()) + std::size_t{y} * plane.bytes_per_row,
                             static_cast<std::streamsize>((*video)->width() * 4));
            ++written;
        } else {
            const auto& block = std::get<1>(*next);
            if (!block) break;
            const auto data = block->data();
            const auto values = data->samples();
            audio.write(reinterpret_cast<const char*>(values.data()),
                        static_cast<std::streamsize>(values.size() * sizeof(float)));
        }
    }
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
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
             "1920x1080", "-r", std::to_string(kFps), "-i", (dir / "frames.bgra").string(), "-f", "f32le", "-ar", "48000",
             "-ac", "1", "-i", (dir / "audio.f32").string(), "-c:v", "libx264", "-b:v", "30M", "-pix_fmt", "yuv420p",
             "-c:a", "aac", "-b:a", "180k", (dir / "cli.mp4").string()});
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
            {.path = dir / "export.mp4", .video = true, .fragmented = false, .quality_level = 2, .audio = encode::AudioCodec::Aac});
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
