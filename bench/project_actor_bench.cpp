// The project actor's store-update handling against the broadcast itself.
//
//   Actor   10,000 store updates, each one content patch (a scene name) of an open project,
//           published before a running project actor takes them; timed until the actor has
//           handled a last update that flags a second project (its Dirty status reaches the
//           command queue). Dirty flagging does no database work: one map lookup per update.
//   Bare    the reference: a receiver of the same broadcast draining the same updates, one
//           wait for each.
//   BareBatches  the same receiver draining them as the actor takes them: one wait, then the
//           values already there in batches under one lock (64 updates at most a burst).
// All on a current-thread runtime; Actor over Bare is the share of the bare rate kept, and
// Actor over BareBatches the share kept of a receiver that takes its updates the same way. The
// actor's own wait (on its requests and ticks too, once a burst) is counted against it.

#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/queue.hpp"

#include <quenda/rt/runtime.hpp>
#include <quenda/store/manager.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;
namespace rt = quenda::rt;
namespace project = quenda::process::main::runtime::actors::project;
using quenda::process::main::runtime::actors::CommandSender;

constexpr int kUpdates = 10'000;

GenericPatchRecord content_patch(std::uint32_t sequence, const std::string& project_id) {
    ScenePatch scene;
    scene.name = "Scene " + std::to_string(sequence);
    return GenericPatchRecord{sequence, GenericPatch{PatchKind(std::move(scene)), Scope(SceneScope{project_id, "s"})}};
}

// The updates of one run: kUpdates for "p", then one for "q" that ends the actor's run.
std::vector<std::vector<GenericPatchRecord>> make_updates() {
    std::vector<std::vector<GenericPatchRecord>> out;
    out.reserve(kUpdates + 1);
    for (int i = 0; i < kUpdates; ++i) out.push_back({content_patch(static_cast<std::uint32_t>(i + 1), "p")});
    out.push_back({content_patch(kUpdates + 1, "q")});
    return out;
}

void publish(const StoreManager& manager, const std::vector<std::vector<GenericPatchRecord>>& updates) {
    for (const auto& records : updates) manager.publish_patches(records);
}

// A handle that the store-update handling only looks up; its database is never used.
project::ProjectHandle unused_handle() {
    return project::ProjectHandle{{}, {}, {}, quenda::sqlite_manager::SqliteManager(nullptr), false};
}

rt::Task<int> drain(rt::broadcast::Receiver<StoreUpdate> receiver, int count) {
    int received = 0;
    while (received < count) {
        auto next = receiver.recv();
        auto got = co_await next;
        if (!got) break;
        ++received;
    }
    co_return received;
}

// The actor's way of taking updates, with nothing done with them.
rt::Task<int> drain_in_batches(rt::broadcast::Receiver<StoreUpdate> receiver, int count) {
    constexpr int kBurst = 64;  // the actor's burst
    int received = 0;
    std::vector<StoreUpdate> batch;
    batch.reserve(kBurst);
    while (received < count) {
        auto next = receiver.recv();
        auto got = co_await next;
        if (!got) break;
        ++received;
        for (int taken = 1; taken < kBurst;) {
            batch.clear();
            auto more = receiver.try_recv_many(batch, static_cast<std::size_t>(kBurst - taken));
            if (!more) break;
            taken += static_cast<int>(*more);
            received += static_cast<int>(*more);
        }
    }
    co_return received;
}

// Waits for the two Dirty statuses: "p" at its first update, "q" at the last.
rt::Task<int> statuses(rt::mpsc::Receiver<GenericCommand> commands) {
    int received = 0;
    while (received < 2) {
        auto next = commands.recv();
        auto got = co_await next;
        if (!got) break;
        ++received;
    }
    co_return received;
}

rt::Task<project::ProjectActorHandle> spawn(StoreManager manager, CommandSender commands) {
    co_return project::spawn_project_actor(std::move(manager), std::move(commands));
}

using Drain = rt::Task<int> (*)(rt::broadcast::Receiver<StoreUpdate>, int);

// A bare receiver of the broadcast, draining the run's updates with `drain_with`.
void run_bare(benchmark::State& state, Drain drain_with) {
    const auto updates = make_updates();
    for (auto _ : state) {
        state.PauseTiming();
        StoreManager manager;
        auto runtime = rt::Runtime::current_thread();
        auto receiver = manager.subscribe();
        publish(manager, updates);
        state.ResumeTiming();
        const int received = runtime->block_on(drain_with(std::move(receiver), kUpdates + 1));
        if (received != kUpdates + 1) state.SkipWithError("updates were lost");
    }
    state.SetItemsProcessed(state.iterations() * (kUpdates + 1));
}

void BM_Bare(benchmark::State& state) { run_bare(state, drain); }
void BM_BareBatches(benchmark::State& state) { run_bare(state, drain_in_batches); }

void BM_Actor(benchmark::State& state) {
    const auto updates = make_updates();
    for (auto _ : state) {
        state.PauseTiming();
        StoreManager manager;
        auto runtime = rt::Runtime::current_thread();
        auto [commands, command_rx] = rt::mpsc::channel<GenericCommand>(10000);
        project::ProjectActorHandle handle = runtime->block_on(spawn(manager, commands));
        {
            auto handles = handle.project_handles->blocking_write();
            handles->insert_or_assign("p", unused_handle());
            handles->insert_or_assign("q", unused_handle());
        }
        publish(manager, updates);
        state.ResumeTiming();
        const int received = runtime->block_on(statuses(std::move(command_rx)));
        if (received != 2) state.SkipWithError("the actor stopped early");
    }
    state.SetItemsProcessed(state.iterations() * (kUpdates + 1));
}

BENCHMARK(BM_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBatches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Actor)->Unit(benchmark::kMillisecond);

}  // namespace
