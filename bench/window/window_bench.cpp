// 200,000 page commands ("request.undo") into a command queue of 10000 that one task drains:
//   - ThroughWindowActor: published as the page's JSON on the window manager's page-message
//     broadcast, read and forwarded by the window actor with their window as the source;
//   - DirectToQueue: sent into the queue by this thread.
// The runtime that runs the actor and the draining task has 1 or 2 worker threads (the
// argument "workers"): with one, the actor hands each command to the drainer on its own
// thread; with two, a hand-over may have to wake the other worker.
// Both keep at most 100 commands in flight (sent and not yet drained), so the page-message
// broadcast (128) never overflows. The page's JSON is the page's work, not the delivery's: the
// page messages are made before the clock starts, so that the timed loop only sends on both
// sides (the direct side still makes each command as it sends it, a small value that stays in
// the cache). The counter commands/s is measured on the wall clock over the whole transfer;
// each case runs 7 times and reports the median (the machine may be busy).

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/json/json.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/window/manager.hpp>

#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"

namespace {

namespace rt = quenda::rt;
namespace store = quenda::store;
namespace wm = quenda::window;
namespace actor = quenda::process::main::runtime::actors::window;
using quenda::process::main::runtime::actors::CommandSender;

constexpr std::size_t kCommands = 200'000;
constexpr std::size_t kInFlight = 100;
constexpr std::size_t kQueueCapacity = 10'000;

rt::Task<void> drain(rt::mpsc::Receiver<store::GenericCommand> queue, std::atomic<std::size_t>* drained) {
    for (;;) {
        auto next = queue.recv();
        auto command = co_await std::move(next);
        if (!command) co_return;
        drained->fetch_add(1, std::memory_order_release);
    }
}

rt::Task<quenda::base::Result<actor::WindowActorHandle>> start_actor(wm::WindowManagerHandle manager,
                                                                     CommandSender commands) {
    co_return actor::spawn_window_actor(std::move(manager), std::move(commands), store::StoreManager{},
                                        quenda::process::main::UiTarget::Dev);
}

void wait_for(const std::atomic<std::size_t>& drained, std::size_t count) {
    while (drained.load(std::memory_order_acquire) < count) std::this_thread::yield();
}

store::GenericCommand undo() { return store::GenericCommand{.kind = store::CommandKind::RequestUndo{}}; }

template <class Send>
void run_transfer(benchmark::State& state, bool through_actor) {
    auto manager = wm::WindowManager::create(false, "0.0.0");
    if (!manager) {
        state.SkipWithError(manager.error().message().c_str());
        return;
    }
    auto runtime = rt::Runtime::multi_thread(static_cast<std::size_t>(state.range(0)), "bench-worker");
    if (!runtime) {
        state.SkipWithError(runtime.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto [commands, queue] = rt::mpsc::channel<store::GenericCommand>(kQueueCapacity);
        std::atomic<std::size_t> drained{0};
        auto drainer = runtime->spawn(drain(std::move(queue), &drained));
        std::optional<actor::WindowActorHandle> window_actor;
        if (through_actor) {
            auto started = runtime->block_on(start_actor(manager->handle(), commands));
            if (!started) {
                state.SkipWithError(started.error().message().c_str());
                break;
            }
            window_actor = std::move(*started);
        }
        Send send{&*manager, &commands};
        auto messages = Send::make(kCommands);
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; sent < kCommands; ++sent) {
            if (sent >= kInFlight) wait_for(drained, sent - kInFlight + 1);
            send(std::move(messages[sent]));
        }
        wait_for(drained, kCommands);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (window_actor) {
            window_actor->signal.terminate();
            window_actor->signal.completion.blocking_wait();
        }
        { auto gone = std::move(commands); }
        window_actor.reset();
        (void)drainer.blocking_join();
        state.counters["commands/s"] = static_cast<double>(kCommands) / elapsed;
        state.SetIterationTime(elapsed);
    }
}

// The command as the page posts it: its JSON, from window 1.
struct PublishPageMessage {
    const wm::WindowManager* manager;
    const CommandSender* commands;
    static std::vector<wm::IPCWebEvent> make(std::size_t count) {
        std::vector<wm::IPCWebEvent> messages;
        messages.reserve(count);
        for (std::size_t i = 0; i < count; ++i) messages.push_back(wm::IPCWebEvent{1, {quenda::json::to_value(undo())}});
        return messages;
    }
    void operator()(wm::IPCWebEvent message) const { manager->publish_page_message(std::move(message)); }
};

// The direct side's commands, each made as it is sent.
struct FreshCommands {
    store::GenericCommand operator[](std::size_t) const { return undo(); }
};

struct SendDirectly {
    const wm::WindowManager* manager;
    const CommandSender* commands;
    static FreshCommands make(std::size_t) { return {}; }
    void operator()(store::GenericCommand command) const {
        if (!commands->try_send(std::move(command))) std::abort();  // never more than 100 in the queue
    }
};

void BM_DirectToQueue(benchmark::State& state) { run_transfer<SendDirectly>(state, false); }
void BM_ThroughWindowActor(benchmark::State& state) { run_transfer<PublishPageMessage>(state, true); }

}  // namespace

BENCHMARK(BM_DirectToQueue)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughWindowActor)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
