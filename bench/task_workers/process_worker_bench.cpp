// Median wall time of one request of the rig's "echo" kind (its body returns at once), from
// the executor's execute to its result:
//   - ReusedWorker: every request has the same label map, so one worker child serves all;
//   - FreshWorker: every request has a label map of its own, so each one spawns a child
//     first (the spawn, the child's start and its handshake are measured);
// beside BareSpawnExit: this program started with "exit", which ends at once, and reaped.
// The counter median_ms is the median of the iterations' times.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/platform/process.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/task/digest.hpp>

#include "../ipc/peer_process.hpp"
#include "../scratch_dir.hpp"
#include "ipc/manager.hpp"
#include "process/main/runtime/actors/task/executor.hpp"
#include "process/main/runtime/actors/task/executor/spawner.hpp"
#include "service/child_process.hpp"
#include <quenda/app_testing/service_rig.hpp>

namespace {

namespace actors = quenda::process::main::runtime::actors::task;
namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace task = quenda::task;
namespace base = quenda::base;
using Clock = std::chrono::steady_clock;

constexpr int kIterations = 30;

base::Result<std::string> echo_hash(const task::TaskArgs& args) {
    const auto* a = args.get_if<service_rig::RigTaskArgs>();
    if (a == nullptr) return base::fail("Invalid task arguments");
    return task::request_hash("echo", *a);
}
task::Labels echo_labels(const task::TaskArgs& args) {
    const auto* a = args.get_if<service_rig::RigTaskArgs>();
    return a == nullptr ? task::Labels{} : task::labels_from_pairs({{"echo", "true"}, {"project", a->text}});
}
constexpr task::TaskKindInfo kEcho{"echo", "RigTaskResult", task::TaskProfile::IOBound, false, std::nullopt, false,
                                   &echo_hash, &echo_labels};
const task::TaskKindInfo* echo_kind(std::string_view kind) { return kind == "echo" ? &kEcho : nullptr; }

task::SharedTaskRequest echo(task::TaskRequestId id, std::string project) {
    auto r = std::make_shared<task::TaskRequest>();
    r->id = id;
    r->kind = "echo";
    r->args = task::TaskArgs(service_rig::RigTaskArgs{std::move(project), 0});
    r->hash = "h" + std::to_string(id);
    r->profile = task::TaskProfile::IOBound;
    return r;
}

double median_ms(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    const std::size_t n = seconds.size();
    const double mid = n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    return mid * 1000;
}

struct Run {
    std::vector<double> seconds;
    std::string error;
};

// `fresh`: a label map per request. The first request (a spawn) is left out of the reused
// run's times.
rt::Task<Run> run_requests(ipc::IpcManagerHandle manager, bool fresh) {
    Run run;
    auto [updates, update_queue] = rt::mpsc::channel<actors::TaskUpdateEntry>(actors::kTaskUpdateQueueCapacity);
    auto spawner = std::make_shared<actors::ProcessTaskWorkerSpawner>(
        manager, std::move(updates),
        actors::ProcessTaskWorkerOptions{&echo_kind, *quenda::platform::current_executable()});
    auto executor = actors::create_scoped_worker_executor(spawner, 4, &echo_kind);
    for (int i = 0; i <= kIterations; ++i) {
        const auto request = echo(static_cast<task::TaskRequestId>(i + 1), fresh ? "p" + std::to_string(i) : "p");
        const auto start = Clock::now();
        auto executing = executor->execute(request);
        auto outcome = co_await std::move(executing);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (!outcome) {
            run.error = outcome.error().debug();
            break;
        }
        if (fresh || i > 0) run.seconds.push_back(took);
    }
    executor->shutdown();
    co_return run;
}

rt::Task<Run> spawn_and_exit() {
    Run run;
    const auto self = *quenda::platform::current_executable();
    for (int i = 0; i < kIterations; ++i) {
        const auto start = Clock::now();
        auto child = quenda::service::ChildProcess::spawn(self, {"exit"});
        if (!child) {
            run.error = child.error().message();
            break;
        }
        auto ended = child->exited();
        co_await ended;
        (void)child->reap();
        run.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    co_return run;
}

void report(benchmark::State& state, const Run& run) {
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    double total = 0;
    for (double s : run.seconds) total += s;
    state.SetIterationTime(total / static_cast<double>(run.seconds.size()));
    state.counters["median_ms"] = median_ms(run.seconds);
}

void with_manager(benchmark::State& state, bool fresh) {
    service_rig::register_rig_types();
    quenda::bench::ScratchDir dir("quenda-bench-workers-");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    for (auto _ : state) {
        auto runtime = rt::Runtime::multi_thread(2, "bench-runtime");
        auto manager = runtime->block_on(quenda::bench::start_manager(ipc::IpcAddress::name("bench-quenda_main.sock")));
        if (!manager) {
            state.SkipWithError(manager.error().detailed().c_str());
            break;
        }
        report(state, runtime->block_on(run_requests(*manager, fresh)));
    }
}

void BM_ReusedWorker(benchmark::State& state) { with_manager(state, false); }
void BM_FreshWorker(benchmark::State& state) { with_manager(state, true); }

void BM_BareSpawnExit(benchmark::State& state) {
    for (auto _ : state) {
        auto runtime = rt::Runtime::multi_thread(2, "bench-runtime");
        report(state, runtime->block_on(spawn_and_exit()));
    }
}

BENCHMARK(BM_BareSpawnExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReusedWorker)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FreshWorker)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // The worker children are this program in the service role; "exit" is the bare start.
    if (const int status = service_rig::run_child(argc, argv); status >= 0) return status;
    if (argc >= 2 && std::string_view(argv[1]) == "exit") return 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
