// Generates 10 minutes of 48 kHz stereo AAC with the ffmpeg CLI into a temporary folder, then
// measures, in samples (16 kHz mono) per second:
//  - ffmpeg_cli: `ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -` with its output discarded, and
//  - decoder_sample_source: the sample reader over the FFmpeg decoder opened for 16 kHz mono,
//    read in chunks of 480,000 samples as the transcriber reads it.

#include "process/main/runtime/helpers/decoder_sample_source.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quenda::bench::run_program;

constexpr double kSeconds = 600.0;
constexpr double kSamples = kSeconds * 16000.0;

const fs::path& input() {
    static quenda::bench::ScratchDir dir;
    static const fs::path file = [] {
        fs::path out = dir.path() / "ten-minutes.m4a";
        const int rc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=48000:duration=600", "-f", "lavfi", "-i",
                                    "anoisesrc=color=pink:sample_rate=48000:duration=600:amplitude=0.1", "-filter_complex",
                                    "[0:a][1:a]amerge=inputs=2[a]", "-map", "[a]", "-c:a", "aac", "-b:a", "128k",
                                    out.string()});
        if (rc != 0) throw std::runtime_error("ffmpeg could not make the input");
        return out;
    }();
    return file;
}

void ffmpeg_cli(benchmark::State& state) {
    const fs::path& file = input();
    for (auto _ : state) {
        const int rc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", file.string(), "-ac",
                                    "1", "-ar", "16000", "-f", "f32le", "-"});
        if (rc != 0) state.SkipWithError("ffmpeg failed");
    }
    state.counters["samples_per_second"] =
        benchmark::Counter(kSamples * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void decoder_sample_source(benchmark::State& state) {
    const fs::path& file = input();
    std::vector<float> chunk(480000);
    for (auto _ : state) {
        auto decoder = quenda::process::main::runtime::helpers::open_transcription_decoder(file);
        if (!decoder) {
            state.SkipWithError(decoder.error().message().c_str());
            return;
        }
        quenda::process::main::runtime::helpers::DecoderSampleSource source(std::move(*decoder));
        for (;;) {
            auto n = source.read(chunk);
            if (!n) {
                state.SkipWithError(n.error().message().c_str());
                return;
            }
            benchmark::DoNotOptimize(chunk.data());
            if (*n < chunk.size()) break;
        }
    }
    state.counters["samples_per_second"] =
        benchmark::Counter(kSamples * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(ffmpeg_cli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(decoder_sample_source)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
