// Generates its input with the ffmpeg CLI into a temporary folder, then measures
//  - ffmpeg_cli: `ffmpeg -threads 1 -i FILE -pix_fmt rgba -f null -`, and
//  - video_source: a video source (software decoding) asked for every frame in order, each
//    in the middle of its frame interval (the first at 0),
// both in frames per second; the source's run also reports its ratio to the CLI's.

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include <quenda/render/video_source.hpp>
#include <quenda/rt/runtime.hpp>

#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace {

constexpr int kSeconds = 60;
constexpr int kFps = 30;
constexpr int kFrames = kSeconds * kFps;

using quenda::bench::run_program;
namespace render = quenda::render;

struct Input {
    quenda::bench::ScratchDir dir;
    std::filesystem::path file = dir / "input_1080p30.mp4";
    Input() {
        const int rc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=1920x1080:rate=" + std::to_string(kFps) +
                                        ":duration=" + std::to_string(kSeconds),
                                    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", file.string()});
        if (rc != 0) throw std::runtime_error("ffmpeg could not make the input");
    }
};

const Input& input() {
    static const Input in;
    return in;
}

double cli_fps = 0;

void ffmpeg_cli(benchmark::State& state) {
    const auto& file = input().file;
    double fps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1", "-i",
                                    file.string(), "-pix_fmt", "rgba", "-f", "null", "-"});
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) state.SkipWithError("ffmpeg failed");
        fps = kFrames / secs;
    }
    cli_fps = fps;
    state.counters["fps"] = fps;
}

// The distinct frame times seen (every frame read once gives kFrames), or the first error.
quenda::rt::Task<quenda::base::Result<std::size_t>> read_every_frame(render::VideoSourceRef source) {
    std::set<std::int64_t> seen;
    for (int k = 0; k < kFrames; ++k) {
        // The first request is at the clip's start: a seek to any later time would begin
        // with the second frame.
        const double time = k == 0 ? 0.0 : (k + 0.5) / kFps;
        auto frame = co_await render::VideoSource::frame_at(source, time);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        seen.insert((*frame)->time().value);
    }
    co_return seen.size();
}

void video_source(benchmark::State& state) {
    const auto& file = input().file;
    double fps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // A fresh manager per run: its source's worker starts at the file's first frame.
        render::VideoSourceManager manager({.width = 1920, .height = 1080});
        auto source = quenda::rt::block_on(
            manager.source_for(render::VideoSegmentKind{render::VideoSegmentKindVideo{file, std::nullopt, false}}));
        if (!source) {
            state.SkipWithError(source.error().detailed().c_str());
            return;
        }
        const auto frames = quenda::rt::block_on(read_every_frame(*source));
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!frames) {
            state.SkipWithError(frames.error().detailed().c_str());
            return;
        }
        if (*frames != static_cast<std::size_t>(kFrames)) {
            state.SkipWithError(("wrong frame count: " + std::to_string(*frames)).c_str());
        }
        fps = kFrames / secs;
    }
    state.counters["fps"] = fps;
    if (cli_fps > 0) state.counters["ratio_to_cli"] = fps / cli_fps;
}

}  // namespace

// Registered in this order so that the CLI's figure is there for the ratio.
BENCHMARK(ffmpeg_cli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(video_source)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
