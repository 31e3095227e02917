// 100,000 StaleSnapshot requests posted from a runtime thread until their events have reached a
// subscriber, through the window manager on the window system's loop (under the program's Xvfb)
// and through the headless loop; requests per second of each. A subscriber that falls behind
// the broadcast is told how many events it lost: those count as arrived.

#include <stdlib.h>

#include <thread>

#include <benchmark/benchmark.h>

#include <quenda/rt/runtime.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/window/manager.hpp>

namespace {

using namespace quenda;

constexpr std::uint64_t kRequests = 100'000;

rt::Task<void> post_snapshots(window::WindowManagerHandle handle) {
    for (std::uint64_t i = 0; i < kRequests; ++i) handle.post(window::requests::StaleSnapshot{1});
    co_return;
}

void run_requests(benchmark::State& state, const char* backend) {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}});
    if (backend) ::setenv("QUENDA_WINDOW_BACKEND", backend, 1);
    else ::unsetenv("QUENDA_WINDOW_BACKEND");
    auto runtime = rt::Runtime::multi_thread(1, "bench-poster");
    if (!runtime) {
        state.SkipWithError(runtime.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto made = window::WindowManager::create(false, "0.16.0");
        if (!made) {
            state.SkipWithError(made.error().message().c_str());
            return;
        }
        window::WindowManager& manager = *made;
        if (manager.headless() != (backend != nullptr)) {
            state.SkipWithError("the loop asked for was not made");
            return;
        }
        auto events = manager.handle().subscribe_events();
        std::thread subscriber([&events, handle = manager.handle()] {
            std::uint64_t arrived = 0;
            while (arrived < kRequests) {
                auto next = events.blocking_recv();
                if (next) ++arrived;
                else if (next.error().kind == rt::broadcast::RecvError::Kind::Lagged) arrived += next.error().skipped;
                else break;
            }
            handle.exit();
        });
        auto posting = runtime->spawn(post_snapshots(manager.handle()));
        benchmark::DoNotOptimize(manager.run());
        subscriber.join();
        (void)posting.blocking_join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRequests));
}

void BM_NativeLoopStaleSnapshots(benchmark::State& state) { run_requests(state, nullptr); }
BENCHMARK(BM_NativeLoopStaleSnapshots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_HeadlessLoopStaleSnapshots(benchmark::State& state) { run_requests(state, "headless"); }
BENCHMARK(BM_HeadlessLoopStaleSnapshots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
