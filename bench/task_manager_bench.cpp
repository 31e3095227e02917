// 2,000 compute_thumbnail requests with distinct digests over 8 label maps (8 projects, one
// media file each), all issued at once on a current-thread runtime:
//
//   ManagerAndExecutor  TaskManager::execute through the ScopedWorkerExecutor, whose workers
//                       accept the requests of their own label map and answer at once
//   SpawnBlocking       the same 2,000 jobs (make the result) through rt::spawn_blocking
//
// Both report requests/s (requests_per_second) and the median time from the call to its
// result (median_us). The iteration time is that of the 2,000 executions alone: building the
// requests is left out.

#include "tasks/kind_info.hpp"
#include "tasks/kinds.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/task/manager.hpp>
#include <quenda/task/scoped_worker.hpp>
#include <quenda/store/model/tasks.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace quenda;
using Clock = std::chrono::steady_clock;

// Requests are dealt round robin over the label maps, so each map gets 2000 / 8 = 250 of them.
constexpr int kRequests = 2000;
constexpr int kLabelMaps = 8;

// Both benchmarks build this same small value, so the work of the job itself is equal on the two
// sides and the difference lies in how it is dispatched.
task::TaskResult thumbnail() {
    return store::ComputeThumbnailTaskResult{store::Thumbnail{store::ThumbnailFormat::Jpeg, {0xFF, 0xD8}, 8, 6}};
}

// None of these five coroutines contains a co_await, so the worker methods that return them finish
// without suspending.
rt::Task<bool> ready(bool value) { co_return value; }
rt::Task<std::vector<task::SharedTaskRequest>> none() { co_return std::vector<task::SharedTaskRequest>{}; }
rt::Task<rt::Instant> now() { co_return rt::Clock::real().now(); }
rt::Task<task::TaskOutcome> answer() { co_return task::TaskOutcome(std::in_place, thumbnail()); }
rt::Task<base::Status> cancelled() { co_return base::Status{}; }

// Runs the requests of its label map, answering at once.
class InstantWorker final : public task::TaskWorker {
public:
    explicit InstantWorker(task::Labels labels) : labels_(std::move(labels)) {}
    [[nodiscard]] std::string describe() const override { return "[instant]"; }
    // True only when the labels worked out from the request's kind and arguments equal those given
    // at construction. The lookup result is dereferenced directly, so the kind must be a known
    // one.
    [[nodiscard]] bool accepts(const task::TaskRequest& request) const override {
        return tasks::find_task_kind_info(request.kind)->labels(request.args) == labels_;
    }
    // Stays false even while an execute is pending, and last_activity answers with the moment of
    // asking, so the worker never reports itself as busy or as long idle.
    [[nodiscard]] rt::Task<bool> is_busy() override { return ready(false); }
    [[nodiscard]] rt::Task<std::vector<task::SharedTaskRequest>> active_requests() override { return none(); }
    [[nodiscard]] rt::Task<rt::Instant> last_activity() override { return now(); }
    [[nodiscard]] rt::Task<task::TaskOutcome> execute(task::SharedTaskRequest) override { return answer(); }
    [[nodiscard]] rt::Task<base::Status> cancel(task::TaskRequestId) override { return cancelled(); }

private:
    task::Labels labels_;
};

// The labels come from the request that led to the spawn, so the new worker accepts that request
// and later ones of the same map. Taking the shared pointer by value keeps the request alive in
// the coroutine frame after spawn has returned.
rt::Task<base::Result<task::SharedTaskWorker>> make_worker(task::SharedTaskRequest request) {
    co_return std::make_shared<InstantWorker>(tasks::find_task_kind_info(request->kind)->labels(request->args));
}

class InstantSpawner final : public task::TaskWorkerSpawner {
public:
    [[nodiscard]] rt::Task<base::Result<task::SharedTaskWorker>> spawn(task::SharedTaskRequest request) override {
        return make_worker(std::move(request));
    }
};

class AnyKind final : public task::TaskFilter {
public:
    [[nodiscard]] bool can_execute(const task::TaskRequest&) const override { return true; }
};

// A runtime that cannot be built ends the program. Spawned coroutines share the thread that calls
// block_on, so a request's latency includes time spent running the others.
rt::Runtime runtime() {
    auto built = rt::Runtime::current_thread();
    if (!built) base::fatal(built.error().message());
    return std::move(*built);
}

// Takes a copy because nth_element reorders it; only the middle position needs to be right, so no
// full sort is done. For an even count this is the upper of the two middle values: {4, 1, 3, 2}
// gives index 2, which is 3. The samples must not be empty.
double median_us(std::vector<double> samples) {
    auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), mid, samples.end());
    return *mid;
}

double since_us(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// ------------------------------------------------------------------ manager and executor

rt::Task<task::TaskManager> make_manager() {
    auto executor = task::ScopedWorkerExecutor::create(std::make_shared<InstantSpawner>(), std::make_shared<AnyKind>(),
                                                       {8, 4, 2});
    // The manager looks kinds up through the same function as the workers, so both see the same
    // kind information.
    co_return task::TaskManager(nullptr, {std::move(executor)}, &tasks::find_task_kind_info);
}

rt::Task<std::vector<task::SharedTaskRequest>> make_requests(task::TaskManager manager) {
    std::vector<task::SharedTaskRequest> out;
    for (int i = 0; i < kRequests; ++i) {
        // The remainder picks the project and the file, while double(i) keeps the arguments apart:
        // requests 0 and 8 both name project-0 and /media/0.mp4 but carry 0.0 and 8.0.
        const int m = i % kLabelMaps;
        task::TaskArgs args = store::ComputeThumbnailTaskArgs{"project-" + std::to_string(m),
                                                              "/media/" + std::to_string(m) + ".mp4", double(i)};
        auto creating = manager.create_request("compute_thumbnail", std::move(args), task::TaskPriority::Normal);
        auto request = co_await std::move(creating);
        if (!request) base::fatal(request.error().message());
        out.push_back(std::move(*request));
    }
    co_return out;
}

rt::Task<double> timed_execute(task::TaskManager manager, task::SharedTaskRequest request) {
    // Read inside the coroutine, so a wait between rt::spawn and the first run of this body is not
    // counted. The end is read here too, so the order in which the caller awaits the runs does not
    // lengthen a sample.
    const auto start = Clock::now();
    auto executing = manager.execute(std::move(request));
    auto result = co_await std::move(executing);
    if (!result) base::fatal(result.error().message());
    co_return since_us(start);
}

rt::Task<std::vector<double>> run_through_manager(task::TaskManager manager,
                                                  std::vector<task::SharedTaskRequest> requests) {
    std::vector<rt::JoinHandle<double>> runs;
    runs.reserve(requests.size());
    // Every run is spawned before the first one is awaited, which puts the requests in flight
    // together; awaiting inside this loop would run them one after another.
    for (task::SharedTaskRequest& r : requests) runs.push_back(rt::spawn(timed_execute(manager, std::move(r))));
    std::vector<double> latencies;
    for (auto& run : runs) {
        auto latency = co_await run;
        latencies.push_back(*latency);
    }
    co_return latencies;
}

void ManagerAndExecutor(benchmark::State& state) {
    tasks::register_task_types();
    rt::Runtime rt = runtime();
    // Declared after the runtime, so it is destroyed while the runtime still exists. The one
    // manager serves all iterations, and each iteration builds requests with the same arguments
    // again.
    const task::TaskManager manager = rt.block_on(make_manager());
    double medians = 0;
    for (auto _ : state) {
        auto requests = rt.block_on(make_requests(manager));
        const auto start = Clock::now();
        const std::vector<double> latencies = rt.block_on(run_through_manager(manager, std::move(requests)));
        // SetIterationTime expects seconds, hence the division: 10,000 us becomes 0.01 s, which
        // for 2000 requests is a rate of 200,000 per second.
        state.SetIterationTime(since_us(start) / 1e6);
        medians += median_us(latencies);
    }
    state.counters["requests_per_second"] =
        benchmark::Counter(double(kRequests) * double(state.iterations()), benchmark::Counter::kIsRate);
    // The mean over the iterations of each iteration's median, not a median over all samples.
    state.counters["median_us"] = medians / double(state.iterations());
}

// ------------------------------------------------------------------ the blocking pool

rt::Task<std::vector<double>> run_through_blocking_pool() {
    std::vector<rt::JoinHandle<task::TaskResult>> jobs;
    std::vector<Clock::time_point> starts;
    std::vector<double> latencies(kRequests);
    jobs.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        // Read before the job is handed over, so the latency covers the handover and any wait for
        // a pool thread.
        starts.push_back(Clock::now());
        jobs.push_back(rt::spawn_blocking([] { return thumbnail(); }));
    }
    for (int i = 0; i < kRequests; ++i) {
        auto result = co_await jobs[static_cast<std::size_t>(i)];
        benchmark::DoNotOptimize(result);
        // Jobs are awaited in index order, so one that finishes before an earlier job is timed up
        // to the moment the loop reaches it.
        latencies[static_cast<std::size_t>(i)] = since_us(starts[static_cast<std::size_t>(i)]);
    }
    co_return latencies;
}

void SpawnBlocking(benchmark::State& state) {
    tasks::register_task_types();
    rt::Runtime rt = runtime();
    double medians = 0;
    for (auto _ : state) {
        // No requests are prepared here; the interval covers setting up the vectors, submitting
        // the jobs and collecting their results.
        const auto start = Clock::now();
        const std::vector<double> latencies = rt.block_on(run_through_blocking_pool());
        state.SetIterationTime(since_us(start) / 1e6);
        medians += median_us(latencies);
    }
    state.counters["requests_per_second"] =
        benchmark::Counter(double(kRequests) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["median_us"] = medians / double(state.iterations());
}

// UseManualTime makes the library use the values passed to SetIterationTime, also for the kIsRate
// counters; without it the time of make_requests would count as well.
BENCHMARK(ManagerAndExecutor)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SpawnBlocking)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
