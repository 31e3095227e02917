// Export speed of a project as a user exports it: the render benchmarks' 1920x1080 60 fps
// project (screen with its cursor, camera in the corner, image background, 2x cursor zoom,
// a voice track) as a store project, exported at its full size by the "export_video" task in
// a real task-worker child (this program doubles as it, as the end-to-end rig's program does), from the request to the result, the
// worker's start included. Beside it, in the same run:
//  - ffmpeg_encode: the ffmpeg CLI encoding the very frames and samples of that export
//    (rendered from the same timeline and written raw before the timing) with the export's
//    settings (libx264 at 30 Mbit/s, BGRA to 4:2:0, AAC at 180 kbit/s), as it runs on its own:
//    its input is in memory (a memory-backed folder where there is one) and read through
//    once before the timing, so it never waits for a disk or for the writing of its input;
//  - ffmpeg_graph_encode: the CLI doing all of it in one command: decoding both recordings,
//    composing them in one filter graph and encoding with the same settings.
// Each reports fps (frames of the export per second of wall time); the export also reports
// ratio_to_encode (the goal: at least 0.9) and ratio_to_graph. The timeline is kExportSeconds
// long so that one export takes seconds.

#include <quenda/platform/process.hpp>
#include <quenda/render/renderer.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/model/tasks_state.hpp>
#include <quenda/task/request.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <quenda/app_testing/capture_rig.hpp>
#include "ipc/manager.hpp"
#include "ipc/peer_process.hpp"
#include "process/main/runtime/actors/task/executor.hpp"
#include "process/main/runtime/actors/task/executor/spawner.hpp"
#include "render_fixture.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "shared/timeline/render/render_provider.hpp"
#include "tasks/export_video/export_video.hpp"
#include "tasks/kinds.hpp"

namespace {

namespace fs = std::filesystem;
namespace actors = quenda::process::main::runtime::actors::task;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace ipc = quenda::ipc;
namespace fixture_ = quenda::bench::render_fixture;
using Clock = std::chrono::steady_clock;
using SK = store::SceneTimelineSegmentKind;

constexpr double kExportSeconds = 3.0;  // raw 1080p frames for the CLI take 500 MB a second
constexpr int kFrames = static_cast<int>(kExportSeconds * fixture_::kFps);

// The fixture as a project: one scene, one take of a screen (with its cursor), a camera and
// a microphone, all kExportSeconds long on the scene's timeline, which lays the camera in the
// screen's corner itself; a 2x zoom following the cursor for 1 s in every 2 s; the picture
// as the background.
store::Project export_project() {
    const auto& f = fixture_::fixture();
    store::Project p = store::default_project();
    p.id = "p";
    p.name = "Bench";
    p.render_target = store::RenderTarget{std::nullopt, fixture_::kWidth, fixture_::kHeight};
    store::Scene scene;
    scene.id = "s";
    scene.seq = store::LSeq{"O"};
    store::Take take;
    take.id = "t";
    take.started_at = 1.0;
    int segments = 0;
    const auto add_segment = [&](SK kind, double start, double duration) {
        const std::string id = "seg" + std::to_string(++segments);
        store::SceneTimelineSegment segment;
        segment.id = id;
        segment.start = start;
        segment.duration = duration;
        segment.kind = std::move(kind);
        segment.created_at = 1000.0;
        scene.timeline.segments.insert_or_assign(id, std::move(segment));
    };
    const auto add_clip = [&](const std::string& id, const fs::path& file, store::MediaTrack track,
                              std::optional<store::VideoContentKind> content) {
        store::Media media;
        media.id = "m-" + id;
        media.tracks = {track};
        media.status = store::MediaStatus::Ready{};
        media.duration = fixture_::kMediaSeconds;
        media.location = file.string();
        if (content == store::VideoContentKind::Screen) {
            media.cursor_tracking_location = f.cursor.string();
            media.hidden_cursor = true;
        }
        p.medias.insert_or_assign(media.id, media);
        take.clips.insert_or_assign(id, store::Clip{id, media.id, track, 0.0, std::nullopt});
        if (track == store::MediaTrack::Audio) {
            SK::AudioClip audio;
            audio.scene_id = "s";
            audio.take_id = "t";
            audio.clip_id = id;
            audio.content_kind = store::AudioContentKind::Microphone;
            add_segment(SK(std::move(audio)), 0.0, kExportSeconds);
        } else {
            SK::VideoClip video;
            video.scene_id = "s";
            video.take_id = "t";
            video.clip_id = id;
            video.content_kind = content;
            add_segment(SK(std::move(video)), 0.0, kExportSeconds);
        }
    };
    add_clip("screen", f.screen, store::MediaTrack::Video, store::VideoContentKind::Screen);
    add_clip("camera", f.camera, store::MediaTrack::Video, store::VideoContentKind::Camera);
    add_clip("voice", f.wav, store::MediaTrack::Audio, std::nullopt);
    for (double start = 0.0; start < kExportSeconds; start += 2.0)
        add_segment(SK(SK::ScreenZoom{store::ScreenZoom{2.0, store::ScreenZoomFocusPoint::Cursor{}}}), start,
                    std::min(1.0, kExportSeconds - start));
    scene.takes.insert_or_assign("t", std::move(take));
    p.scenes.insert_or_assign("s", std::move(scene));

    store::Media background;
    background.id = "m-background";
    background.tracks = {store::MediaTrack::Image};
    background.status = store::MediaStatus::Ready{};
    background.location = f.background.string();
    p.medias.insert_or_assign(background.id, background);
    p.timeline.background.main_kind = store::BackgroundKind::Media{background.id};
    return p;
}

double& export_encode_fps() {
    static double fps = 0;
    return fps;
}
double& graph_encode_fps() {
    static double fps = 0;
    return fps;
}

// A folder in memory for the CLI's raw input where the system has one.
fs::path memory_folder() {
    std::error_code ec;
    const fs::path shm = "/dev/shm";
    return fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
}

// Reads the file through once, so that every page of it is in memory before the timing.
void read_through(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(std::size_t{1} << 20);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    }
}

void ffmpeg_encode(benchmark::State& state) {
    quenda::bench::ScratchDir dir(memory_folder(), "quenda-export-video-bench-");
    {
        // The export's own renderer switches and timeline.
        auto built = quenda::timeline::render::build_render_timeline(export_project(), false);
        if (!built) {
            state.SkipWithError(built.error().detailed().c_str());
            return;
        }
        auto config = quenda::tasks::export_video::export_renderer_config(fixture_::kWidth, fixture_::kHeight,
                                                                         fixture_::kFps, {}, {});
        // The picture as drawn: the CLI converts it to 4:2:0 itself.
        config.frame_format = quenda::sample::VideoSampleFormat::BGRA;
        auto renderer = quenda::render::Renderer::create(std::move(config));
        if (!renderer) {
            state.SkipWithError(renderer.error().detailed().c_str());
            return;
        }
        fixture_::write_raw_export(**renderer, built->timeline, kFrames, dir / "frames.bgra", dir / "audio.f32");
    }
    read_through(dir / "frames.bgra");
    read_through(dir / "audio.f32");
    double fps = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const int rc = quenda::bench::run_program(
            fixture_::raw_encode_command(dir / "frames.bgra", dir / "audio.f32", dir / "cli.mp4"));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc != 0) state.SkipWithError("ffmpeg failed");
        fps = kFrames / elapsed;
    }
    export_encode_fps() = fps;
    state.counters["fps"] = fps;
}

void ffmpeg_graph_encode(benchmark::State& state) {
    const auto& f = fixture_::fixture();
    quenda::bench::ScratchDir dir("quenda-export-video-bench-");
    const std::string seconds = std::to_string(kExportSeconds);
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                  "-t", seconds, "-i", f.screen.string(), "-t", seconds, "-i", f.camera.string(),
                                  "-t", seconds, "-i", f.wav.string(),
                                  "-filter_complex", fixture_::composition_graph("yuv420p") + "[v]",
                                  "-map", "[v]", "-map", "2:a"};
    for (auto& argument : fixture_::export_encoder_arguments(dir / "graph.mp4")) argv.push_back(std::move(argument));
    double fps = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const int rc = quenda::bench::run_program(argv);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc != 0) state.SkipWithError("ffmpeg failed");
        fps = kFrames / elapsed;
    }
    graph_encode_fps() = fps;
    state.counters["fps"] = fps;
}

quenda::task::SharedTaskRequest export_request(const fs::path& output) {
    const quenda::tasks::TaskKind* kind = quenda::tasks::find_task_kind("export_video");
    store::ExportVideoTaskArgs args{export_project(), output, store::VideoEncoderKind::HardwareLegacy, 1.0,
                                    static_cast<std::uint32_t>(fixture_::kFps)};
    auto request = std::make_shared<quenda::task::TaskRequest>();
    request->id = 1;
    request->kind = std::string(kind->name);
    request->args = quenda::task::TaskArgs(std::move(args));
    request->hash = kind->request_hash(request->args).value_or("export");
    request->priority = quenda::task::TaskPriority::High;
    request->profile = kind->profile;
    return request;
}

struct Exported {
    double seconds = 0;
    std::string error;
};

// The worker's updates, read and let go as they come (a full queue would hold up the result).
rt::Task<void> drop_updates(rt::mpsc::Receiver<actors::TaskUpdateEntry> updates) {
    while (auto update = co_await updates.recv()) {
    }
}

// From the request to its result, through a worker child started for it.
rt::Task<Exported> export_in_worker(ipc::IpcManagerHandle manager, quenda::task::SharedTaskRequest request) {
    auto [updates, update_queue] = rt::mpsc::channel<actors::TaskUpdateEntry>(actors::kTaskUpdateQueueCapacity);
    auto spawner = std::make_shared<actors::ProcessTaskWorkerSpawner>(
        manager, std::move(updates), actors::ProcessTaskWorkerOptions{nullptr, *quenda::platform::current_executable()});
    rt::spawn(drop_updates(std::move(update_queue)));
    auto executor = actors::create_scoped_worker_executor(spawner);
    Exported out;
    const auto start = Clock::now();
    auto executing = executor->execute(std::move(request));
    auto outcome = co_await std::move(executing);
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!outcome) out.error = outcome.error().debug();
    executor->shutdown();
    co_return out;
}

void export_task(benchmark::State& state) {
    quenda::bench::ScratchDir dir("quenda-export-video-bench-");
    // Built before the timing: the project's first use makes the fixture's recordings.
    const quenda::task::SharedTaskRequest request = export_request(dir / "export.mp4");
    double fps = 0;
    for (auto _ : state) {
        auto runtime = rt::Runtime::multi_thread(2, "bench-runtime");
        auto manager = runtime->block_on(quenda::bench::start_manager(ipc::IpcAddress::name("bench-quenda_main.sock")));
        if (!manager) {
            state.SkipWithError(manager.error().detailed().c_str());
            return;
        }
        const Exported exported = runtime->block_on(export_in_worker(*manager, request));
        if (!exported.error.empty()) {
            state.SkipWithError(exported.error.c_str());
            return;
        }
        fps = kFrames / exported.seconds;
    }
    state.counters["fps"] = fps;
    if (export_encode_fps() > 0) state.counters["ratio_to_encode"] = fps / export_encode_fps();
    if (graph_encode_fps() > 0) state.counters["ratio_to_graph"] = fps / graph_encode_fps();
}

BENCHMARK(ffmpeg_encode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ffmpeg_graph_encode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(export_task)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (const int status = capture_rig::run_child(argc, argv); status >= 0) return status;
    // The worker's channel, logs and caches in a folder of the run's own.
    const quenda::bench::ScratchDir home("quenda-export-video-home-");
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
        ::setenv(variable, home.path().c_str(), 1);
    quenda::tasks::register_task_types();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
