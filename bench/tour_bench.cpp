// The tour engine's tick against the walk it cannot avoid.
//
//   Tick   one tick of the engine (the program's rules) over 200 projects of 50 scenes each:
//          the read lock, the variables of every project against the previous ones, the
//          shown advices.
//   Walk   the reference: the same read lock and a bare walk over the same fields (each
//          scene's script, takes and last script update, each project's tool and advices).
// Both on a current-thread runtime; Tick over Walk is the engine's cost over reading.

#include "bench_project.hpp"
#include "process/main/runtime/actors/tour/tour_actor.hpp"

#include <quenda/rt/rt.hpp>
#include <quenda/store/manager.hpp>

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace {

using namespace quenda;
namespace tour = quenda::process::main::runtime::actors::tour;

constexpr int kProjects = 200;
constexpr int kScenes = 50;

store::StoreManager filled_store() {
    store::StoreManager manager;
    auto state = manager.store()->blocking_write();
    for (int p = 0; p < kProjects; ++p) {
        const std::string id = bench::numbered_id("p", p);
        store::Project project;
        project.id = id;
        project.active_tool = p % 2 == 0 ? store::ActiveProjectTool::Record : store::ActiveProjectTool::Edit;
        state->root.projects.insert_or_assign(id, bench::with_bench_scenes(std::move(project), kScenes));
    }
    return manager;
}

rt::Runtime current_thread_runtime() {
    rt::RuntimeOptions options;
    options.flavor = rt::RuntimeOptions::Flavor::CurrentThread;
    auto built = rt::Runtime::build(std::move(options));
    if (!built) std::abort();
    return std::move(*built);
}

void BM_TourTick(benchmark::State& bench_state) {
    const store::StoreManager manager = filled_store();
    auto runtime = current_thread_runtime();
    auto [sender, receiver] = rt::mpsc::channel<store::GenericCommand>(64);
    tour::TourEngine engine(tour::program_rules(), manager, sender);
    runtime.block_on(engine.start());
    for (auto _ : bench_state) {
        auto done = runtime.block_on(engine.tick());
        if (!done) bench_state.SkipWithError(done.error().message().c_str());
    }
    if (engine.variables().projects.size() != kProjects) bench_state.SkipWithError("the store lacks projects");
}

rt::Task<std::size_t> bare_walk(const store::StoreManager& manager) {
    auto store = manager.store();
    auto reading = store->read();
    auto state = co_await std::move(reading);
    std::size_t seen = 0;
    for (const auto& [id, advice] : state->root.app.advices) seen += advice.id.size();
    for (const auto& [project_id, project] : state->root.projects) {
        seen += project.active_tool == store::ActiveProjectTool::Record ? 1 : 0;
        for (const auto& [scene_id, scene] : project.scenes) {
            seen += scene.script ? 1 : 0;
            seen += scene.takes.empty() ? 0 : 1;
            seen += scene.last_script_update ? 1 : 0;
        }
        for (const auto& [advice_id, advice] : project.advices) seen += advice_id.size();
    }
    co_return seen;
}

void BM_BareWalk(benchmark::State& bench_state) {
    const store::StoreManager manager = filled_store();
    auto runtime = current_thread_runtime();
    for (auto _ : bench_state) {
        auto seen = runtime.block_on(bare_walk(manager));
        benchmark::DoNotOptimize(seen);
    }
}

BENCHMARK(BM_TourTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMicrosecond);

}  // namespace
