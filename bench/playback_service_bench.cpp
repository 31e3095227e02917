// Seek latency of the preview, over 50 random positions of a 1920x1080 project at Balanced
// quality whose screen recording has a key frame every 2 s, in the same run:
//  - Service: the quenda program started as the playback service through the service handle,
//    paused; the wall time from sending Seek to receiving the VideoPacket of that position
//    (within 0.1 s of it, as the video thread's first frame after a seek). Each seek finds
//    the service idle: before it, no message has come for 300 ms.
//  - InProcess: the same Renderer configuration and render timeline in this process: seek,
//    then render until the first frame within 0.1 s of the position, each seek finding the
//    renderer idle (300 ms after the last) as the service's does.
// Both report the median in milliseconds; Service also the ratio to the in-process median.
// The child plays its sound into a private PulseAudio daemon with a null sink.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/rt/rt.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/store.hpp>
#include <quenda/store/model/services_state.hpp>
#include <quenda/testing/pulse_daemon.hpp>

#include "ipc/manager.hpp"
#include "playback_seek.hpp"
#include "scratch_dir.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace svc = quenda::service;
using namespace quenda::store;

using quenda::bench::playback_seek::kNear;
using quenda::bench::playback_seek::kSeconds;
using quenda::bench::playback_seek::median;

// A scratch home for the child, the recording, and a private sound server.
struct Setup {
    quenda::bench::ScratchDir scratch{"quenda-playback-bench-"};
    quenda::testing::PulseDaemon daemon;
    fs::path recording;
    std::vector<double> positions;

    Setup() {
        const fs::path dir = scratch.path();
        for (const char* sub : {"run", "data", "cache", "config"}) fs::create_directories(dir / sub);
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("QUENDA_ANALYTICS_HOST", "", 1);
        ::setenv("QUENDA_ERROR_REPORTING_DSN", "", 1);

        recording = dir / "screen.mp4";
        quenda::bench::playback_seek::make_recording(recording);
        positions = quenda::bench::playback_seek::positions();
    }

    [[nodiscard]] Store store() const {
        Project project = default_project();
        project.id = "p";
        project.timeline.background.main_kind = BackgroundKind{BackgroundKind::Solid{RgbColor{30, 30, 30}}};
        Media screen;
        screen.id = "m";
        screen.tracks = {MediaTrack::Video};
        screen.duration = kSeconds;
        screen.location = recording.string();
        project.medias.insert_or_assign("m", screen);
        Take take;
        take.id = "t";
        take.clips.insert_or_assign("c", Clip{"c", "m", std::nullopt, 0.0, std::nullopt});
        Scene scene;
        scene.id = "s";
        scene.seq = LSeq{"O"};
        scene.takes.insert_or_assign("t", take);
        SceneTimelineSegmentKind::VideoClip clip;
        clip.scene_id = "s";
        clip.take_id = "t";
        clip.clip_id = "c";
        clip.content_kind = VideoContentKind::Screen;
        SceneTimelineSegment segment;
        segment.id = "v";
        segment.duration = kSeconds;
        segment.kind = clip;
        scene.timeline.segments.insert_or_assign("v", segment);
        project.scenes.insert_or_assign("s", scene);
        Store out = initial_store();
        out.root.projects.insert_or_assign("p", project);
        return out;
    }

    [[nodiscard]] static PlaybackArgs args() { return quenda::bench::playback_seek::balanced_args("p"); }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

std::vector<double> in_process_latencies() {
    return quenda::bench::playback_seek::in_process_latencies(setup().store().root.projects.at("p"), setup().positions);
}

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_ipc() {
    co_return ipc::IpcManager::start(ipc::IpcAddress::name("bench-quenda_main.sock"));
}

using Receiver = rt::mpsc::Receiver<PlaybackServiceMessage>;

// Messages until the first VideoPacket within kNear of `position`.
rt::Task<bool> packet_near(Receiver* receiver, double position) {
    for (;;) {
        auto woken = co_await rt::select_biased(receiver->recv(), rt::sleep(std::chrono::seconds(30)));
        if (woken.index() == 1) co_return false;
        auto& message = std::get<0>(woken);
        if (!message) co_return false;
        const auto* packet = message->get_if<PlaybackServiceMessage::VideoPacket>();
        if (packet && std::fabs(packet->packet.time.as_seconds() - position) <= kNear) co_return true;
    }
}

// Takes messages until none has come for 300 ms.
rt::Task<void> settle(Receiver* receiver) {
    for (;;) {
        auto woken = co_await rt::select_biased(receiver->recv(), rt::sleep(std::chrono::milliseconds(300)));
        if (woken.index() == 1 || !std::get<0>(woken)) co_return;
    }
}

rt::Task<std::vector<double>> service_run(ipc::IpcManagerHandle manager, Store snapshot, std::vector<double> positions) {
    std::vector<double> latencies;
    svc::SpawnOptions options{.enable_gpu = true, .executable = QUENDA_EXECUTABLE};
    auto spawned = svc::spawn_service<svc::PlaybackKind>(std::move(manager), Setup::args(), std::move(options));
    auto handle = co_await std::move(spawned);
    if (!handle) co_return latencies;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    if (!receiver) co_return latencies;
    auto sent = handle->send(PlaybackMainMessage{PlaybackMainMessage::StoreSnapshot{std::move(snapshot)}});
    if (!co_await std::move(sent)) co_return latencies;
    // Started: the first frame at 0 has been shown.
    if (!co_await packet_near(&*receiver, 0.0)) co_return latencies;
    co_await settle(&*receiver);
    for (const double position : positions) {
        const auto start = std::chrono::steady_clock::now();
        auto seek = handle->send(PlaybackMainMessage{PlaybackMainMessage::Seek{position}});
        if (!co_await std::move(seek)) break;
        if (!co_await packet_near(&*receiver, position)) break;
        latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // A user's seek finds the preview idle: the frames buffered after this one are made
        // and sent before the next seek.
        co_await settle(&*receiver);
    }
    auto stop = handle->terminate(std::chrono::seconds(5));
    co_await std::move(stop);
    while (co_await receiver->recv()) {
    }
    co_return latencies;
}

double in_process_median = 0.0;

void InProcess(benchmark::State& state) {
    for (auto _ : state) {
        const auto latencies = in_process_latencies();
        in_process_median = median(latencies);
        state.SetIterationTime(in_process_median / 1000.0);
    }
    state.counters["median_ms"] = in_process_median;
}

void Service(benchmark::State& state) {
    if (!setup().daemon.ready()) {
        state.SkipWithError("the PulseAudio daemon did not start");
        return;
    }
    auto runtime = rt::Runtime::multi_thread(2, "playback-bench");
    if (!runtime) {
        state.SkipWithError("no runtime");
        return;
    }
    auto manager = runtime->block_on(start_ipc());
    if (!manager) {
        state.SkipWithError(manager.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        const auto latencies = runtime->block_on(service_run(*manager, setup().store(), setup().positions));
        if (latencies.size() != setup().positions.size()) {
            state.SkipWithError("the service did not answer every seek");
            return;
        }
        const double m = median(latencies);
        state.SetIterationTime(m / 1000.0);
        state.counters["median_ms"] = m;
        if (in_process_median > 0) state.counters["ratio_to_in_process"] = m / in_process_median;
    }
}

BENCHMARK(InProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Service)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
