// Voice-activity detection over 10 minutes of 16 kHz mono audio: stretches of a voice-like
// signal between stretches of faint noise. Every 30 ms frame is one model run whatever it
// holds, so the content only decides how many segments come out.

#include <quenda/vad/silero.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr double kSeconds = 600.0;

std::vector<float> ten_minutes() {
    std::vector<float> out(static_cast<std::size_t>(kSeconds * kRate));
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        noise = noise * 1664525u + 1013904223u;
        const double hiss = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.002;
        // Four seconds of "voice", then two of near-silence.
        const bool voiced = std::fmod(t, 6.0) < 4.0;
        double v = 0;
        if (voiced) {
            const double f0 = 120.0 + 30.0 * std::sin(2 * M_PI * 2.5 * t);
            for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
            v *= 0.15 * (0.6 + 0.4 * std::sin(2 * M_PI * 4.0 * t));
        }
        out[i] = static_cast<float>(v + hiss);
    }
    return out;
}

void BM_VadTenMinutes(benchmark::State& state) {
    static const std::vector<float> audio = ten_minutes();
    auto vad = quenda::vad::SileroVad::create(QUENDA_VAD_MODEL);
    if (!vad) {
        state.SkipWithError(vad.error().message().c_str());
        return;
    }
    std::size_t segments = 0;
    for (auto _ : state) {
        auto found = vad->detect(audio);
        if (!found) {
            state.SkipWithError(found.error().message().c_str());
            return;
        }
        segments = found->size();
        benchmark::DoNotOptimize(segments);
    }
    state.counters["segments"] = static_cast<double>(segments);
    // Seconds of audio per second of wall time: the real-time factor.
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_VadTenMinutes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace
