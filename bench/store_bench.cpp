// The store engine end to end.
//
//   Commands   100,000 commands of mixed kinds, each reduced, numbered, applied, recorded
//              for undo when it carries an interaction, and broadcast to one receiver that
//              a second thread drains; reported as commands/s.
//   Records    the reference of Commands: the same commands' patch records applied alone
//              to the same starting store, as a replica applies them; Commands over Records
//              is what reduction, numbering, history and publication cost.
//   Snapshot   a full copy of a store holding a project of 200 scenes, taken under the
//              store's read lock.
//   DeepCopy   the reference of Snapshot: a plain copy of the same store.

#include <quenda/rt/runtime.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/manager.hpp>

#include <benchmark/benchmark.h>

#include "bench_project.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quenda::store;
namespace rt = quenda::rt;

constexpr int kScenes = 200;
constexpr int kCommands = 100'000;

constexpr auto id = quenda::bench::numbered_id;

Project make_project() {
    Project p = default_project();
    p.id = "p";
    p.name = "Benchmark";
    return quenda::bench::with_bench_scenes(std::move(p), kScenes);
}

GenericCommand command(CommandKind kind, std::optional<Scope> scope = std::nullopt,
                       std::optional<std::uint32_t> interaction = std::nullopt) {
    GenericCommand c;
    c.kind = std::move(kind);
    c.scope = std::move(scope);
    c.interaction = interaction;
    return c;
}

// The kinds the page sends most while someone works: player and playback ticks, scene
// names and scripts, take names, media status, settings and teleprompter changes,
// notifications; about a third carry an interaction and go to the undo history.
std::vector<GenericCommand> make_commands() {
    std::vector<GenericCommand> out;
    out.reserve(kCommands);
    for (int i = 0; i < kCommands; ++i) {
        const std::string scene = id("s", i % kScenes);
        const auto interaction = static_cast<std::uint32_t>(i);
        switch (i % 10) {
            case 0:
                out.push_back(command(CommandKind::PlayerUpdate{i * 0.04, 600.0, 1.0, PlayerStatus::Playing}));
                break;
            case 1:
                out.push_back(command(CommandKind::PlaybackUpdate{i * 0.04, 600.0, 1.0, PlaybackStatus::Playing, {}},
                                      ProjectScope{"p"}));
                break;
            case 2:
                out.push_back(command(CommandKind::ProjectSceneNameUpdate{"Scene " + std::to_string(i)},
                                      SceneScope{"p", scene}, interaction));
                break;
            case 3: {
                RichText script{.content = {BlockNode{ParagraphNode{{InlineNode{TextNode{.text = "Take " + std::to_string(i)}}}}}}};
                out.push_back(command(CommandKind::ProjectSceneScriptUpdate{script}, SceneScope{"p", scene}, interaction));
                break;
            }
            case 4:
                out.push_back(command(CommandKind::TakeNameUpdate{"Take " + std::to_string(i)},
                                      TakeScope{"p", scene, "t1"}, interaction));
                break;
            case 5:
                out.push_back(command(CommandKind::MediaStatusUpdate{MediaStatus::Ready{}},
                                      MediaScope{"p", id("m", i % (kScenes * 10))}));
                break;
            case 6:
                out.push_back(command(CommandKind::SettingsShowTimelineDiagnosticsToggle{}));
                break;
            case 7:
                out.push_back(command(CommandKind::TeleprompterFontSizeUpdate{12.0 + i % 20}));
                break;
            case 8: {
                Notification n;
                n.id = id("n", i % 50);
                n.title = "Exporting";
                out.push_back(command(CommandKind::NotificationCreate{n}));
                break;
            }
            default:
                out.push_back(command(CommandKind::ProjectTimelineBackgroundMainKindUpdate{default_background_kind()},
                                      ProjectScope{"p"}, interaction));
                break;
        }
    }
    return out;
}

rt::Task<int> run_commands(StoreManager manager, std::vector<GenericCommand> commands) {
    int failed = 0;
    for (auto& c : commands) {
        auto done = co_await handle_command(manager, std::move(c));
        if (!done) ++failed;
    }
    co_return failed;
}

void seed(StoreManager& manager) {
    auto store = manager.store()->blocking_write();
    store->root.projects.insert_or_assign("p", make_project());
}

// The store every benchmark starts from: the initial state with the project.
Store seeded_store() {
    Store store = initial_store();
    store.root.projects.insert_or_assign("p", make_project());
    return store;
}

rt::Task<std::vector<GenericPatchRecord>> record_commands(StoreManager manager, std::vector<GenericCommand> commands) {
    std::vector<GenericPatchRecord> records;
    for (auto& c : commands) {
        auto done = co_await handle_command(manager, std::move(c));
        if (done) records.insert(records.end(), done->begin(), done->end());
    }
    co_return records;
}

void BM_Commands(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        StoreManager manager;
        seed(manager);
        auto commands = make_commands();
        auto receiver = manager.subscribe();
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> received{0};
        std::thread drain([&] {
            while (!stop.load()) {
                auto update = receiver.try_recv();
                if (update) {
                    received.fetch_add(1, std::memory_order_relaxed);
                } else if (update.error().is_empty()) {
                    std::this_thread::yield();
                }
            }
        });
        state.ResumeTiming();

        const int failed = rt::block_on(run_commands(manager, std::move(commands)));

        state.PauseTiming();
        stop = true;
        drain.join();
        if (failed != 0) state.SkipWithError("a command failed");
        state.counters["updates_received"] = static_cast<double>(received.load());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
    state.counters["commands_per_s"] =
        benchmark::Counter(static_cast<double>(kCommands), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Commands)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Records(benchmark::State& state) {
    StoreManager manager;
    seed(manager);
    const std::vector<GenericPatchRecord> records = rt::block_on(record_commands(manager, make_commands()));
    const Store start = seeded_store();
    for (auto _ : state) {
        state.PauseTiming();
        Store replica = start;
        state.ResumeTiming();

        auto applied = apply_sequenced_patches(replica, records);

        state.PauseTiming();
        if (!applied) state.SkipWithError("a record could not be applied");
        benchmark::DoNotOptimize(replica);
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(records.size());
    state.counters["commands_per_s"] =
        benchmark::Counter(static_cast<double>(kCommands), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Records)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
    StoreManager manager;
    seed(manager);
    for (auto _ : state) {
        Store copy = rt::block_on(view::snapshot(manager.store()));
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

void BM_DeepCopy(benchmark::State& state) {
    const Store store = seeded_store();
    for (auto _ : state) {
        Store copy = store;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_DeepCopy)->Unit(benchmark::kMillisecond);

}  // namespace
