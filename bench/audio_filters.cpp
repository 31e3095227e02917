// Real-time factors of the audio filters on one core: how many seconds of 48 kHz mono audio
// each processes per second of CPU time ("realtime_x"). The speech is espeak-ng's, resampled to
// 48 kHz with sox and mixed with white noise and mains hum; the recurrent model runs on
// made-up weights of the usual network shape (no trained weights exist here; the cost does
// not depend on the weight values).

#include <quenda/audio_filter_noise_cancelling/noise_cancelling_audio_filter.hpp>
#include <quenda/audio_filter_testing/memory_source.hpp>
#include <quenda/audio_filter_voice_enhancement/voice_enhancement_audio_filter.hpp>
#include <quenda/audio_filter_volume/volume_audio_filter.hpp>
#include <quenda/recurrent_denoiser_testing/weights_file.hpp>

#include <benchmark/benchmark.h>

#include "run_program.hpp"
#include "scratch_dir.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quenda;

constexpr double kSeconds = 60.0;
constexpr std::size_t kRate = 48000;
// 60 s at 48,000 per second make 2,880,000 frames; in mono a frame is one sample.
constexpr std::size_t kFrames = static_cast<std::size_t>(kSeconds * kRate);

// The spoken length does not matter much, since the fixture repeats the speech until the 60
// seconds are full.
constexpr const char* kText =
    "Good morning, and welcome to this short recording. Today we look at how the new project "
    "timeline works, how scenes and takes fit together, and how a finished edit becomes a video "
    "file. First, open the recorder and pick the screen you want to capture. Then choose a camera "
    "and a microphone, and press the record button. When you are done, the take appears on the "
    "timeline, where you can trim it, split it, or move it next to another one. Zoom effects follow "
    "the mouse, and the background can be a colour, a picture, or a video of your own.";

// Whether the program ran and succeeded; one that cannot start counts as failed, so the
// benchmarks are skipped rather than ended.
bool run(const std::vector<std::string>& args) {
    try {
        return bench::run_program(args) == 0;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Samples of a 16-bit mono PCM WAV file.
std::vector<float> read_wav(const fs::path& path) {
    // A file that cannot be opened yields no bytes and so an empty result, which the fixture
    // reports as an error.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    // Skips the RIFF header: two four-byte tags with a size between them. After it come chunks,
    // each with a four-byte name, a four-byte size and its content.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // The end is cut to the file's real length, so a size field that claims too much
            // cannot lead the loop past the buffer.
            const std::size_t end = std::min(bytes.size(), at + 8 + size);
            for (std::size_t i = at + 8; i + 2 <= end; i += 2) {
                std::int16_t s = 0;
                std::memcpy(&s, bytes.data() + i, 2);
                // Maps the 16-bit range to -1.0 up to just below 1.0: -16384 becomes -0.5.
                out.push_back(static_cast<float>(s) / 32768.0F);
            }
            break;
        }
        // Chunks are padded to an even length that the size field leaves out: a size of 5 advances
        // by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1U);
    }
    return out;
}

// Input shared by the benchmarks. When a step fails, the constructor sets error and returns early,
// leaving the later members empty, so error has to be checked before audio or weights are used.
// The weights file lies inside dir, which therefore has to live as long as the fixture.
struct Fixture {
    quenda::bench::ScratchDir dir{"quenda-bench-audio-"};
    std::vector<float> audio;  // 60 s of noisy speech at 48 kHz
    fs::path weights;
    std::string error;

    Fixture() {
        const auto raw = dir / "speech.wav";
        const auto resampled = dir / "speech48k.wav";
        if (!run({"espeak-ng", "-w", raw.string(), kText})) {
            error = "espeak-ng failed (is it installed?)";
            return;
        }
        // read_wav skips the format chunk and takes 16-bit mono for granted, so these options must
        // stay in step with it and with kRate.
        if (!run({"sox", raw.string(), "-r", "48000", "-c", "1", "-b", "16", resampled.string()})) {
            error = "sox failed (is it installed?)";
            return;
        }
        const auto speech = read_wav(resampled);
        if (speech.empty()) {
            error = "no speech samples";
            return;
        }
        float peak = 0;
        for (float v : speech) peak = std::max(peak, std::fabs(v));
        // The fixed seed gives the same noise in each run, which keeps timings comparable.
        std::mt19937 rng(2024);
        std::normal_distribution<float> hiss(0.0F, 0.02F);
        audio.resize(kFrames);
        for (std::size_t i = 0; i < kFrames; ++i) {
            const float hum = 0.01F * static_cast<float>(std::sin(2 * std::numbers::pi * 50.0 * static_cast<double>(i) / kRate));
            // Speech is scaled to a peak of 0.5 and wraps around at its end: 25 s of it would play
            // twice and then 10 s more. The headroom leaves space for noise and hum below full
            // scale.
            audio[i] = 0.5F * speech[i % speech.size()] / peak + hiss(rng) + hum;
        }
        weights = dir / "nnnoiseless.rnn";
        recurrent_denoiser_testing::write_weights_file(weights, recurrent_denoiser_testing::random_weights(7));
    }
};

// Built on the first call and kept, so the external programs run once per process. The benchmarks
// get here through ready, before their timed loop starts.
const Fixture& fixture() {
    static Fixture f;
    return f;
}

// The fixture, or nothing after marking the benchmark skipped.
const Fixture* ready(benchmark::State& state) {
    const auto& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return nullptr;
    }
    return &f;
}

// Reads the node until it returns something other than audio data, which counts as the end. The
// node pulls from its own source, so draining the last filter drives the whole chain.
void pull_everything(audio_filter::AudioGraphNode& node, benchmark::State& state) {
    std::vector<float> buffer(4096);
    std::size_t frames = 0;
    for (;;) {
        auto r = node.read(1, buffer);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            return;
        }
        const auto* data = std::get_if<audio_filter::AudioData>(&*r);
        if (data == nullptr) break;
        frames += data->frames;
        benchmark::DoNotOptimize(buffer.data());
    }
    // report credits 60 s for each iteration, so a stream that ended early would look faster than
    // it is. Extra frames at the end are accepted.
    if (frames < kFrames) state.SkipWithError("stream ended early");
}

// The counter is divided by the measured time, which is CPU time because the benchmarks here do
// not ask for real time. Ten iterations in 3 s of CPU time give 600 / 3 = 200.
void report(benchmark::State& state) {
    state.counters["realtime_x"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RecurrentDenoiser(benchmark::State& state) {
    const auto* fx = ready(state);
    if (fx == nullptr) return;
    const auto& f = *fx;
    // The models are created once outside the loop, so loading the weights is not timed.
    const auto models = audio_filter_noise_cancelling::NoiseCancellingModels::create(std::nullopt, f.weights);
    for (auto _ : state) {
        // Reading uses up the source and changes the filter's state, so each iteration starts with
        // new ones; building them is part of the measured time.
        auto source = std::make_shared<audio_filter_testing::MemorySource>(f.audio, 1, 1024);
        audio_filter_noise_cancelling::NoiseCancellingAudioFilter filter(models, source);
        filter.set_strength(1.0F);
        pull_everything(filter, state);
    }
    report(state);
}
BENCHMARK(BM_RecurrentDenoiser)->Unit(benchmark::kMillisecond);

void BM_VoiceEnhancement(benchmark::State& state) {
    const auto* fx = ready(state);
    if (fx == nullptr) return;
    const auto& f = *fx;
    for (auto _ : state) {
        auto source = std::make_shared<audio_filter_testing::MemorySource>(f.audio, 1, 1024);
        auto filter = audio_filter_voice_enhancement::VoiceEnhancementAudioFilter::create(source, -30.0F);
        if (!filter) {
            // On failure the function leaves before report, so no speed is shown for work that was
            // not done.
            state.SkipWithError(filter.error().message().c_str());
            return;
        }
        (*filter)->set_enabled(true);
        pull_everything(**filter, state);
    }
    report(state);
}
BENCHMARK(BM_VoiceEnhancement)->Unit(benchmark::kMillisecond);

// The whole chain the render pipeline builds behind a source.
void BM_FullChain(benchmark::State& state) {
    const auto* fx = ready(state);
    if (fx == nullptr) return;
    const auto& f = *fx;
    const auto models = audio_filter_noise_cancelling::NoiseCancellingModels::create(std::nullopt, f.weights);
    for (auto _ : state) {
        auto source = std::make_shared<audio_filter_testing::MemorySource>(f.audio, 1, 1024);
        auto voice = audio_filter_voice_enhancement::VoiceEnhancementAudioFilter::create(source, -30.0F);
        if (!voice) {
            state.SkipWithError(voice.error().message().c_str());
            return;
        }
        (*voice)->set_enabled(true);
        // Each filter takes the one before it as its source: voice enhancement first, then noise
        // cancelling, then volume. One read on the volume filter below passes back through all of
        // them.
        auto noise = std::make_shared<audio_filter_noise_cancelling::NoiseCancellingAudioFilter>(models, *voice);
        noise->set_strength(0.8F);
        audio_filter_volume::VolumeAudioFilter volume(noise);
        volume.set_gain(-3.0F);
        pull_everything(volume, state);
    }
    report(state);
}
BENCHMARK(BM_FullChain)->Unit(benchmark::kMillisecond);

}  // namespace
