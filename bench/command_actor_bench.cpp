// The command actor's overhead over the store step.
//
//   Actor    20,000 project-scoped commands, each with an interaction (so each records an
//            undo step and publishes the history counts), queued to a running command actor
//            on a current-thread runtime; timed until the store has applied the last one.
//   Direct   the reference: the same commands through store::handle_command one after the
//            other on the same kind of runtime.
// Both runs have one broadcast receiver that a second thread drains. Actor over Direct is
// the share of the store's rate the actor keeps.

#include "process/main/runtime/actors/command/command_actor.hpp"
#include "process/main/runtime/actors/queue.hpp"

#include <quenda/rt/runtime.hpp>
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
namespace command = quenda::process::main::runtime::actors::command;
namespace window = quenda::process::main::runtime::actors::window;
namespace project = quenda::process::main::runtime::actors::project;
namespace account = quenda::process::main::runtime::actors::account;
using quenda::process::main::runtime::actors::kCommandQueueCapacity;

constexpr int kScenes = 50;
constexpr int kCommands = 20'000;

std::vector<GenericCommand> make_commands() {
    std::vector<GenericCommand> out;
    out.reserve(kCommands);
    for (int i = 0; i < kCommands; ++i) {
        const std::string scene = quenda::bench::numbered_id("s", i % kScenes);
        const auto interaction = static_cast<std::uint32_t>(i / 3);  // gestures of three commands
        GenericCommand c;
        c.interaction = interaction;
        switch (i % 3) {
            case 0:
                c.kind = CommandKind::ProjectSceneNameUpdate{"Scene " + std::to_string(i)};
                c.scope = SceneScope{"p", scene};
                break;
            case 1:
                c.kind = CommandKind::TakeNameUpdate{"Take " + std::to_string(i)};
                c.scope = TakeScope{"p", scene, "t1"};
                break;
            default:
                c.kind = CommandKind::ProjectActiveEditPanelUpdate{i % 2 ? ActiveEditPanel::Clip : ActiveEditPanel::Zoom};
                c.scope = ProjectScope{"p"};
                break;
        }
        out.push_back(std::move(c));
    }
    return out;
}

StoreManager seeded_manager() {
    StoreManager manager;
    Project p = default_project();
    p.id = "p";
    manager.store()->blocking_write()->root.projects.insert_or_assign("p", quenda::bench::with_bench_scenes(std::move(p), kScenes));
    return manager;
}

// Drains the manager's broadcast on a thread of its own while it lives.
class Drain {
public:
    explicit Drain(const StoreManager& manager) : receiver_(manager.subscribe()), thread_([this] { run(); }) {}
    ~Drain() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        while (!stop_.load()) {
            auto update = receiver_.try_recv();
            if (!update && update.error().is_empty()) std::this_thread::yield();
        }
    }
    rt::broadcast::Receiver<StoreUpdate> receiver_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

rt::Task<int> run_direct(StoreManager manager, std::vector<GenericCommand> commands) {
    int failed = 0;
    for (auto& c : commands) {
        auto handling = handle_command(manager, std::move(c));
        if (auto done = co_await std::move(handling); !done) ++failed;
    }
    co_return failed;
}

rt::Task<std::uint32_t> current_sequence(StoreLock store) {
    auto guard = co_await store->read();
    co_return guard->patch_sequence;
}

// Starts the actor, queues every command (waiting while the queue is full), then lets the
// actor run until the store holds `final_sequence`.
rt::Task<void> run_actor(StoreManager manager, std::vector<GenericCommand> commands, std::uint32_t final_sequence) {
    auto [sender, receiver] = rt::mpsc::channel<GenericCommand>(kCommandQueueCapacity);
    auto [window_requests, window_rx] = rt::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
    window::WindowActorHandle window_handle{window_requests,
                                            rt::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity).first,
                                            rt::ShutdownSignal{}};
    // No project actor runs here: its queue is never read.
    project::ProjectActorHandle project_handle{
        rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity).first,
        std::make_shared<rt::RwLock<project::ProjectHandleMap>>()};
    auto [account_requests, account_rx] = rt::mpsc::channel<account::AccountRequest>(account::kRequestCapacity);
    command::CommandActorContext context{sender, manager, window_handle, project_handle,
                                         account::AccountActorHandle{account_requests}};
    auto actor = command::spawn_command_actor(std::move(context), manager, std::move(receiver));
    for (auto& c : commands) {
        auto sending = sender.send(std::move(c));
        co_await sending;
    }
    for (;;) {
        auto reading = current_sequence(manager.store());
        if (co_await std::move(reading) >= final_sequence) break;
        co_await rt::yield_now();
    }
    auto stopping = actor.shutdown();
    co_await std::move(stopping);
}

std::uint32_t direct_final_sequence() {
    StoreManager manager = seeded_manager();
    rt::block_on(run_direct(manager, make_commands()));
    return manager.store()->blocking_read()->patch_sequence;
}

void BM_Direct(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        StoreManager manager = seeded_manager();
        auto commands = make_commands();
        auto runtime = rt::Runtime::current_thread();
        std::optional<Drain> drain(std::in_place, manager);
        state.ResumeTiming();

        const int failed = runtime->block_on(run_direct(manager, std::move(commands)));

        state.PauseTiming();
        drain.reset();
        if (failed != 0) state.SkipWithError("a command failed");
        state.ResumeTiming();
    }
    state.counters["commands_per_s"] =
        benchmark::Counter(static_cast<double>(kCommands), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Actor(benchmark::State& state) {
    const std::uint32_t final_sequence = direct_final_sequence();
    for (auto _ : state) {
        state.PauseTiming();
        StoreManager manager = seeded_manager();
        auto commands = make_commands();
        auto runtime = rt::Runtime::current_thread();
        std::optional<Drain> drain(std::in_place, manager);
        state.ResumeTiming();

        runtime->block_on(run_actor(manager, std::move(commands), final_sequence));

        state.PauseTiming();
        drain.reset();
        if (manager.store()->blocking_read()->patch_sequence != final_sequence) state.SkipWithError("a command failed");
        state.ResumeTiming();
    }
    state.counters["commands_per_s"] =
        benchmark::Counter(static_cast<double>(kCommands), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Actor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
