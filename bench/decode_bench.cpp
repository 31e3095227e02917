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

#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace {

constexpr int kSeconds = 60;
constexpr int kFps = 30;
constexpr int kFrames = kSeconds * kFps;

using quenda::bench::run_program;

struct Input {
    quenda::bench::ScratchDir dir;
    std::filesystem::path file = dir / "input_1080p30.mp4";
    Input() {
        const int rc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=1920x1080:rate=" + std::to_string(kFps) + ":duration=" +
                                std::to_string(kSeconds),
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

void ffmpeg_decoder(benchmark::State& state) {
    const auto& file = input().file;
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
        if (frames != kFrames) state.SkipWithError("wrong frame count");
        fps = frames / secs;
    }
    state.counters["fps"] = fps;
    if (cli_fps > 0) state.counters["ratio_to_cli"] = fps / cli_fps;
}

}  // namespace

// Registered in this order so that the CLI's figure is there for the ratio.
BENCHMARK(ffmpeg_cli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ffmpeg_decoder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
