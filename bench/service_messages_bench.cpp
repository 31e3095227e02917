// The StoreSnapshot message that starts every playback service, carrying a 200-scene
// project, read from the text of its frame:
//
//   EnvelopeThenMessage  the envelope read from the text, then its Payload value read as
//                        the typed PlaybackMainMessage (what the service's loop does)
//   NlohmannParse        nlohmann-json parsing the same text into its untyped document
//                        (the reference the typed route is measured against)

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services_describe.hpp>
#include <quenda/store/model/services_state.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_project.hpp"

namespace {

using namespace quenda::store;

constexpr int kScenes = 200;

const std::string& frame_text() {
    static const std::string text = [] {
        Project p;
        p.id = "p";
        p.name = "Benchmark";
        Store store;
        store.root.projects.insert_or_assign("p", quenda::bench::with_bench_scenes(std::move(p), kScenes));
        store.patch_sequence = 4200;
        const PlaybackMainMessage message{PlaybackMainMessage::StoreSnapshot{std::move(store)}};
        return quenda::json::to_text(MainToServiceEnvelope::make<MainToServiceEnvelope::kPayload>(
            quenda::json::to_value(message)));
    }();
    return text;
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(frame_text().size()));
}

void EnvelopeThenMessage(benchmark::State& state) {
    const std::string& text = frame_text();
    for (auto _ : state) {
        auto envelope = quenda::json::from_text<MainToServiceEnvelope>(text);
        auto* payload = envelope ? std::get_if<MainToServiceEnvelope::kPayload>(&envelope->value) : nullptr;
        if (payload == nullptr) {
            state.SkipWithError("the envelope did not read as a Payload");
            break;
        }
        auto message = quenda::json::from_value<PlaybackMainMessage>(std::move(*payload));
        if (!message) state.SkipWithError("the message did not read");
        benchmark::DoNotOptimize(message);
    }
    set_bytes(state);
}

void NlohmannParse(benchmark::State& state) {
    const std::string& text = frame_text();
    for (auto _ : state) {
        auto document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    set_bytes(state);
}

}  // namespace

BENCHMARK(EnvelopeThenMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);
