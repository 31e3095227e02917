// Seek latency of the preview through the main process, over 50 random positions of a
// 1920x1080 project at Balanced quality whose screen recording has a key frame every 2 s, in
// the same run:
//  - InProcess: the playback service's Renderer in this process on the project as the main
//    process's store holds it: seek, then render until the first frame within 0.1 s of the
//    position; like the seeks below, each finds the renderer idle (300 ms after the last).
//  - MainProcess: the whole main process (command actor, playback actor, framebuffer and a
//    headless window loop) with this program as every child, the preview paused;
//    the wall time from putting "request.playback.seek" on the runtime's command queue to a
//    new frame within 0.1 s of the position in the "playback" view. Each seek finds the
//    preview idle: before it, no new frame has come for 300 ms.
// Both report the median in milliseconds; MainProcess also the ratio to the in-process
// median (goal: at most 1.2) and the seeks whose frame never reached the view within 10 s.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/store/model/model.hpp>
#include <quenda/testing/scoped_env.hpp>

#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/project_helper.hpp>

#include "playback_seek.hpp"
#include "process/main/runtime/framebuffer/framebuffer.hpp"

namespace {

namespace ps = quenda::bench::playback_seek;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using quenda::e2e::eventually;
using Clock = std::chrono::steady_clock;

// The main process with a project whose first scene's timeline plays the recording.
struct MainSide {
    quenda::testing::ScopedEnv analytics{"QUENDA_ANALYTICS_HOST", ""};
    quenda::testing::ScopedEnv error_reporting{"QUENDA_ERROR_REPORTING_DSN", ""};
    quenda::e2e::Rig rig;
    std::filesystem::path recording = rig.home() / "screen.mp4";
    std::string project_id;
    std::vector<double> positions = ps::positions();

    MainSide() {
        ps::make_recording(recording);
        quenda::e2e::ProjectHelper helper(rig);
        auto made = helper.make_project_with_take_of({{recording, quenda::e2e::RecordedSource::Screen, ps::kSeconds}});
        if (!made) throw std::runtime_error(made.error().message());
        project_id = made->project_id;
    }

    [[nodiscard]] store::Project project() const { return rig.state().root.projects.at(project_id); }

    // The newest frame of the "playback" view.
    [[nodiscard]] quenda::window::VideoFrame preview() const {
        const auto frames = rig.frames();
        const auto found = frames.find("playback");
        return found == frames.end() ? nullptr : found->second;
    }

    // Waits until no new preview frame has come for 300 ms.
    void settle() const {
        auto last = preview();
        auto quiet_since = Clock::now();
        while (Clock::now() - quiet_since < std::chrono::milliseconds(300)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (auto now = preview(); now != last) {
                last = std::move(now);
                quiet_since = Clock::now();
            }
        }
    }

    // Milliseconds from the seek's command to its frame, or nothing when none came in 10 s.
    std::optional<double> seek(double position) {
        const auto before = preview();
        const auto start = Clock::now();
        store::GenericCommand command{.kind = K::RequestPlaybackSeek{position}};
        if (!rig.command_sender().try_send(std::move(command))) return std::nullopt;
        for (;;) {
            const auto frame = preview();
            if (frame && frame != before && std::fabs(quenda::process::main::runtime::shown_sample(*frame).time().as_seconds() - position) <= ps::kNear)
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (Clock::now() - start > std::chrono::seconds(10)) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
};

// Made by the first benchmark, ended by the last.
std::optional<MainSide> main_side;

MainSide& setup() {
    if (!main_side) main_side.emplace();
    return *main_side;
}

double in_process_median = 0.0;

void InProcess(benchmark::State& state) {
    for (auto _ : state) {
        const auto latencies = ps::in_process_latencies(setup().project(), setup().positions);
        in_process_median = ps::median(latencies);
        state.SetIterationTime(in_process_median / 1000.0);
    }
    state.counters["median_ms"] = in_process_median;
}

// Registers the project's preview at Balanced quality and waits for it to be paused on its
// first frame.
bool start_preview(MainSide& side) {
    side.rig.send({K::SettingsPlaybackQualityUpdate{store::PlaybackQuality::Balanced}});
    if (!eventually([&] { return side.rig.state().root.settings.playback_quality == store::PlaybackQuality::Balanced; }))
        return false;
    side.rig.send({K::RequestPlaybackRegister{}, store::Scope{store::ProjectScope{side.project_id}}});
    return eventually([&] {
        const auto playback = side.project().playback;
        return playback.status == store::PlaybackStatus::Paused && playback.duration > ps::kSeconds - 0.5 &&
               side.preview() != nullptr;
    });
}

void MainProcess(benchmark::State& state) {
    MainSide& side = setup();
    if (!start_preview(side)) {
        state.SkipWithError("the preview did not start");
        main_side.reset();
        return;
    }
    side.settle();
    for (auto _ : state) {
        std::vector<double> latencies;
        for (const double position : side.positions) {
            // A frame the preview never shows (lost on its way) counts apart.
            if (const auto latency = side.seek(position)) latencies.push_back(*latency);
            // A user's seek finds the preview idle.
            side.settle();
        }
        if (latencies.empty()) {
            state.SkipWithError("the preview showed no seek");
            break;
        }
        const double m = ps::median(latencies);
        state.SetIterationTime(m / 1000.0);
        state.counters["median_ms"] = m;
        state.counters["unshown_seeks"] = static_cast<double>(side.positions.size() - latencies.size());
        if (in_process_median > 0) state.counters["ratio_to_in_process"] = m / in_process_median;
    }
    side.rig.send({K::RequestPlaybackUnregister{}, store::Scope{store::ProjectScope{side.project_id}}});
    main_side.reset();
}

BENCHMARK(InProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(MainProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
