// The request digest of an export of a 200-scene project, the digest every export request
// computes before it is built:
//
//   RequestDigest          the arguments' compact text from the typed writer, BLAKE3, then
//                          BLAKE3 of kind, ":" and that digest
//   NlohmannDumpAndBlake3  nlohmann-json dumping the same document, then BLAKE3 of its text
//                          (the reference the typed route is measured against)

#include "tasks/kinds.hpp"

#include <quenda/json/json.hpp>
#include <quenda/task/digest.hpp>
#include <quenda/store/model/tasks_state.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_project.hpp"

namespace {

using namespace quenda::store;

constexpr int kScenes = 200;

const ExportVideoTaskArgs& export_args() {
    static const ExportVideoTaskArgs args = [] {
        Project p;
        p.id = "p";
        p.name = "Benchmark";
        return ExportVideoTaskArgs{quenda::bench::with_bench_scenes(std::move(p), kScenes), "/videos/out.mp4",
                                   VideoEncoderKind::Hardware, 1.0, 30};
    }();
    return args;
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(quenda::json::to_text(export_args()).size()));
}

void RequestDigest(benchmark::State& state) {
    const quenda::tasks::TaskKind* kind = quenda::tasks::find_task_kind("export_video");
    const quenda::task::TaskArgs args = export_args();
    for (auto _ : state) {
        auto hash = kind->request_hash(args);
        benchmark::DoNotOptimize(hash);
    }
    set_bytes(state);
}

void NlohmannDumpAndBlake3(benchmark::State& state) {
    const auto j = nlohmann::json::parse(quenda::json::to_text(export_args()));
    for (auto _ : state) {
        const std::string text = j.dump();
        auto hash = quenda::task::request_hash_of("export_video", quenda::task::blake3_hex(text));
        benchmark::DoNotOptimize(hash);
    }
    set_bytes(state);
}

}  // namespace

BENCHMARK(RequestDigest)->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannDumpAndBlake3)->Unit(benchmark::kMicrosecond);
