// Real-time factors ("realtime_x": seconds of audio per second of wall time) of turning ten
// minutes of 48 kHz mono float audio into 44,100 Hz stereo 16-bit:
//  - sink_path: the output resampler and the data callback, in device periods of 441 frames;
//  - ffmpeg_cli: `ffmpeg -f f32le -ar 48000 -ac 1 -i SAMPLES -ar 44100 -ac 2 -f s16le -`.

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <quenda/audio_sink/audio_sink.hpp>

#include "run_program.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace quenda;

constexpr std::size_t kRate = 48000;
constexpr double kSeconds = 600.0;
constexpr std::size_t kFrames = static_cast<std::size_t>(kSeconds * kRate);
constexpr std::size_t kSampleFrames = 480;  // what the playback path hands over at a time

const std::vector<float>& samples() {
    static const std::vector<float> values = [] {
        std::vector<float> v(kFrames);
        for (std::size_t i = 0; i < kFrames; ++i) {
            const double t = static_cast<double>(i) / kRate;
            v[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t) +
                                      0.2 * std::sin(2 * std::numbers::pi * 3000 * t));
        }
        return v;
    }();
    return values;
}

// Hands the samples out in blocks of 480 frames, as the tempo filter does.
class SliceSource : public audio_sink::PlaybackAudioSource {
public:
    base::Result<std::optional<sample::AudioSampleRef>> read(std::chrono::nanoseconds /*ahead*/) override {
        const auto& all = samples();
        if (at_ >= all.size()) return std::nullopt;
        const std::size_t count = std::min(kSampleFrames, all.size() - at_);
        std::vector<float> block(all.begin() + static_cast<std::ptrdiff_t>(at_),
                                 all.begin() + static_cast<std::ptrdiff_t>(at_ + count));
        at_ += count;
        return std::make_shared<sample::MemoryAudioSample>(std::move(block), sample::ChannelLayout::mono(), kRate,
                                                           time::Time{});
    }

private:
    std::size_t at_ = 0;
};

void sink_path(benchmark::State& state) {
    (void)samples();
    std::vector<std::int16_t> period(441 * 2);
    for (auto _ : state) {
        audio_sink::CallbackState callback({2, 44100, audio_output::BufferSize::default_size(), {}},
                                           std::make_shared<SliceSource>());
        // Ten minutes of 10 ms device periods.
        for (std::size_t i = 0; i < static_cast<std::size_t>(kSeconds * 100); ++i) {
            audio_output::SampleBuffer buffer{period.data(), period.size(), audio_output::SampleFormat::I16};
            callback.fill_output_buffer(audio_output::SampleFormat::I16, buffer);
            benchmark::DoNotOptimize(period.data());
        }
    }
    state.counters["realtime_x"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void ffmpeg_cli(benchmark::State& state) {
    bench::ScratchDir dir("quenda-audio-output-bench-");
    const auto input = dir.path() / "samples.f32";
    {
        std::ofstream out(input, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples().data()),
                  static_cast<std::streamsize>(samples().size() * sizeof(float)));
    }
    for (auto _ : state) {
        const int rc = bench::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "f32le",
                                           "-ar", "48000", "-ac", "1", "-i", input.string(), "-ar", "44100", "-ac",
                                           "2", "-f", "s16le", "-"});
        if (rc != 0) state.SkipWithError("ffmpeg failed");
    }
    state.counters["realtime_x"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

BENCHMARK(sink_path)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ffmpeg_cli)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
