// analytics::send_event from 4 threads while the event thread drains in log-only mode,
// beside the same events pushed into a std::mutex-guarded deque that one thread drains.
// 250,000 calls per thread: 1,000,000 in all per run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <quenda/analytics/analytics.hpp>
#include <quenda/log/log.hpp>

namespace {

using quenda::analytics::AnalyticsEvent;

constexpr std::string_view kPrefix = "desktop.";

void start_analytics() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Full-queue lines would measure the logger, not the queue.
        quenda::log::set_max_level(quenda::log::LevelFilter::Off);
        auto started = quenda::analytics::init({std::chrono::seconds(1), "0.16.0", true, "", ""});
        if (!started) std::abort();
    });
}

// The comparison: a deque behind a std::mutex, drained by one thread.
struct GuardedDeque {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<AnalyticsEvent> queue;
    std::thread drain{[this] {
        std::deque<AnalyticsEvent> taken;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return !queue.empty(); });
                taken.swap(queue);
            }
            taken.clear();
        }
    }};
    GuardedDeque() { drain.detach(); }
};

GuardedDeque& guarded_deque() {
    static auto* deque = new GuardedDeque();
    return *deque;
}

void BM_SendEvent(benchmark::State& state) {
    start_analytics();
    for (auto _ : state) quenda::analytics::send_event("recording.started");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendEvent)->Threads(4)->Iterations(250'000)->UseRealTime();

void BM_MutexDeque(benchmark::State& state) {
    auto& target = guarded_deque();
    for (auto _ : state) {
        AnalyticsEvent event;
        std::string_view name = "recording.started";
        event.name.reserve(kPrefix.size() + name.size());
        event.name.append(kPrefix).append(name);
        {
            std::lock_guard lock(target.mutex);
            target.queue.push_back(std::move(event));
        }
        target.ready.notify_one();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexDeque)->Threads(4)->Iterations(250'000)->UseRealTime();

}  // namespace
