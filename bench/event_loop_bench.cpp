// One million user values from a sending thread into the handler of an event loop running on
// the main thread, and the same number through the runtime kit's bounded channel between the
// same two threads; items per second of each.

#include <thread>

#include <benchmark/benchmark.h>

#include <quenda/rt/mpsc.hpp>
#include <quenda/window_system/event_loop.hpp>

namespace {

using namespace quenda;
using window_system::ControlFlow;
using window_system::LoopEvent;
using window_system::LoopWindowTarget;

constexpr int kValues = 1'000'000;
constexpr std::size_t kChannelCapacity = 1024;

void BM_EventLoopUserValues(benchmark::State& state) {
    for (auto _ : state) {
        window_system::EventLoop<int> loop;
        auto proxy = loop.create_proxy();
        std::thread sender([proxy] {
            for (int i = 0; i < kValues; ++i) (void)proxy.send_event(i);
        });
        int received = 0;
        std::int64_t sum = 0;
        loop.run([&](LoopEvent<int>& event, const LoopWindowTarget&, ControlFlow& flow) {
            flow = window_system::control_flow::Wait{};
            if (auto* user = std::get_if<window_system::events::User<int>>(&event)) {
                sum += user->value;
                if (++received == kValues) flow = window_system::control_flow::ExitLoop{0};
            }
        });
        sender.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_EventLoopUserValues)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BoundedChannel(benchmark::State& state) {
    for (auto _ : state) {
        auto [tx, rx] = rt::mpsc::channel<int>(kChannelCapacity);
        std::thread sender([tx = std::move(tx)] {
            for (int i = 0; i < kValues; ++i) (void)tx.blocking_send(i);
        });
        std::int64_t sum = 0;
        for (int i = 0; i < kValues; ++i) sum += *rx.blocking_recv();
        sender.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_BoundedChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
