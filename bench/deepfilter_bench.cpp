// 60 s of 48 kHz noisy audio through DeepFilterModel::process_frame (the step networks), and the
// same number of frames through the three original networks in one whole-sequence run each.
// Counters: real-time factors (audio seconds per wall second).

#include <quenda/audio_filter_noise_cancelling/deepfilternet/deep_filter_model.hpp>

#include "deepfilter_fixture.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

using namespace quenda::audio_filter_noise_cancelling::deepfilternet;
namespace fx = quenda::deepfilter_fixture;

// kFrames and kSeconds have to change together: 6000 hops of 480 samples are 2,880,000 samples,
// which is 60 s at 48 kHz. The loops count frames, while the reported rates rely on the seconds
// alone.
constexpr std::size_t kFrames = 6000;  // 60 s of 10 ms hops
constexpr double kSeconds = 60.0;

// The fixed seed gives every run the same signal: a sine of amplitude 0.3 at 0.02 rad per sample
// (about 153 Hz at 48 kHz) under Gaussian noise. All indices stay below 2^24, so their conversion
// to float is exact.
std::vector<float> noisy_audio() {
    std::mt19937 rng(1);
    std::normal_distribution<float> hiss(0.0F, 0.02F);
    std::vector<float> out(kFrames * 480);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.3F * std::sin(0.02F * static_cast<float>(i)) + hiss(rng);
    return out;
}

void BM_StepFrames(benchmark::State& state) {
    const fx::FixtureSizes z;
    const auto archive = fx::model_archive(z);
    const auto audio = noisy_audio();
    std::vector<float> out(480);
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration gets a model of its own, built while the clock is paused, so neither
        // reading the archive nor setting up the networks counts towards the frame rate.
        auto model = DeepFilterModel::create(read_model_archive(archive).value(), {});
        if (!model) {
            state.SkipWithError(model.error().message().c_str());
            return;
        }
        state.ResumeTiming();
        for (std::size_t hop = 0; hop < kFrames; ++hop) {
            // Hop 1 covers samples 480 to 959, and hop 5999 ends exactly at the end of the audio.
            // The same output buffer is overwritten on each hop.
            auto r = model->process_frame(std::span(audio).subspan(hop * 480, 480), out);
            benchmark::DoNotOptimize(r);
        }
    }
    // kIsRate divides the value by the elapsed time, so 60 s of audio handled in 2 s reports 30.
    // UseRealTime below makes that wall time, which also covers work done on other threads.
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StepFrames)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

std::vector<float> random_values(std::size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// The networks run one after another on independent random inputs; the encoder's results are not
// fed to the decoders. The figure is therefore the cost of the networks alone, without any audio
// going in or out.
void BM_WholeSequence(benchmark::State& state) {
    const fx::FixtureSizes z;
    const auto erb = static_cast<std::int64_t>(z.nb_erb);
    const auto df = static_cast<std::int64_t>(z.nb_df);
    const auto ch = static_cast<std::int64_t>(z.conv_ch);
    // The shapes describe a single frame. Both decoders take an "emb" of the same width, erb * ch
    // / 4, so a change to that expression has to be made in both.
    const std::vector<std::pair<fx::Bytes, NetworkSpec>> networks{
        {fx::encoder_onnx(z), {"encoder", {{"feat_erb", {1, 1, 1, erb}, 2}, {"feat_spec", {1, 2, 1, df}, 2}}, {}}},
        {fx::erb_decoder_onnx(z),
         {"ERB decoder",
          {{"emb", {1, 1, erb * ch / 4}, 1}, {"e3", {1, ch, 1, erb / 4}, 2}, {"e2", {1, ch, 1, erb / 4}, 2},
           {"e1", {1, ch, 1, erb / 2}, 2}, {"e0", {1, ch, 1, erb}, 2}},
          {}}},
        {fx::df_decoder_onnx(z), {"DF decoder", {{"emb", {1, 1, erb * ch / 4}, 1}, {"c0", {1, ch, 1, df}, 2}}, {}}},
    };
    std::mt19937 rng(2);
    std::vector<SequenceNetwork> sessions;
    std::vector<std::vector<std::vector<float>>> inputs;
    for (const auto& [bytes, spec] : networks) {
        auto s = SequenceNetwork::prepare(bytes, spec);
        if (!s) {
            state.SkipWithError(s.error().message().c_str());
            return;
        }
        // Sessions and inputs are filled in the same order, because the timed loop pairs them by
        // index.
        sessions.push_back(std::move(*s));
        std::vector<std::vector<float>> per_input;
        for (const auto& fact : spec.inputs) {
            // An input holds its one-frame size times the number of frames: {1, 2, 1, df} becomes
            // 6000 * 2 * df values.
            std::size_t n = kFrames;
            for (auto d : fact.shape) n *= static_cast<std::size_t>(d);
            per_input.push_back(random_values(n, rng));
        }
        inputs.push_back(std::move(per_input));
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            // The spans only view the vectors in inputs, so no sample data is copied here and
            // those vectors must stay unchanged during the run.
            std::vector<std::span<const float>> spans(inputs[i].begin(), inputs[i].end());
            auto r = sessions[i].run(spans, kFrames);
            if (!r) {
                state.SkipWithError(r.error().message().c_str());
                return;
            }
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeSequence)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
