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

#include "h264_clip.hpp"

namespace {

using quenda::bench::h264_1080p30_clip;
using quenda::bench::kClipFps;
using quenda::bench::kClipFrames;
namespace render = quenda::render;

using quenda::bench::cli_fps;
using quenda::bench::ffmpeg_cli;

// The distinct frame times seen (every frame read once gives kClipFrames), or the first error.
quenda::rt::Task<quenda::base::Result<std::size_t>> read_every_frame(render::VideoSourceRef source) {
    std::set<std::int64_t> seen;
    for (int k = 0; k < kClipFrames; ++k) {
        // The first request is at the clip's start: a seek to any later time would begin
        // with the second frame.
        const double time = k == 0 ? 0.0 : (k + 0.5) / kClipFps;
        auto frame = co_await render::VideoSource::frame_at(source, time);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        seen.insert((*frame)->time().value);
    }
    co_return seen.size();
}

void video_source(benchmark::State& state) {
    const auto& file = h264_1080p30_clip();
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
        if (*frames != static_cast<std::size_t>(kClipFrames)) {
            state.SkipWithError(("wrong frame count: " + std::to_string(*frames)).c_str());
        }
        fps = kClipFrames / secs;
    }
    state.counters["fps"] = fps;
    if (cli_fps > 0) state.counters["ratio_to_cli"] = fps / cli_fps;
}

}  // namespace

// Registered in this order so that the CLI's figure is there for the ratio.
BENCHMARK(ffmpeg_cli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(video_source)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
