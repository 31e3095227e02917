// Generates its input with the ffmpeg CLI into a temporary folder, then measures
//  - ffmpeg_cli: `ffmpeg -threads 1 -i FILE -pix_fmt rgba -f null -`, and
//  - ffmpeg_decoder: the FFmpeg decoder reading every frame as RGBA,
// both in frames per second; the decoder's run also reports its ratio to the CLI's.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/decode/decoder.hpp>

#include "h264_clip.hpp"

namespace {

using quenda::bench::h264_1080p30_clip;
using quenda::bench::kClipFrames;

using quenda::bench::cli_fps;
using quenda::bench::ffmpeg_cli;

void ffmpeg_decoder(benchmark::State& state) {
    const auto& file = h264_1080p30_clip();
    double fps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        quenda::decode::DecoderOptions options;
        options.path = file;
        options.backend = quenda::decode::DecoderBackend::FFmpeg;
        options.streams = quenda::decode::DecodeStreams::VideoOnly;
        auto decoder = quenda::decode::open_decoder(options);
        if (!decoder) {
            state.SkipWithError(decoder.error().detailed().c_str());
            return;
        }
        int frames = 0;
        while (true) {
            auto sample = (*decoder)->read_sample();
            if (!sample) {
                state.SkipWithError(sample.error().detailed().c_str());
                return;
            }
            if (!*sample) break;
            benchmark::DoNotOptimize(std::get<quenda::decode::DecodedVideo>(**sample).sample->width());
            ++frames;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (frames != kClipFrames) state.SkipWithError("wrong frame count");
        fps = frames / secs;
    }
    state.counters["fps"] = fps;
    if (cli_fps > 0) state.counters["ratio_to_cli"] = fps / cli_fps;
}

}  // namespace

// Registered in this order so that the CLI's figure is there for the ratio.
BENCHMARK(ffmpeg_cli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ffmpeg_decoder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
