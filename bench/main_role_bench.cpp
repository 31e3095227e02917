// The start of the main role, seen from outside, beside the shortest run of the program:
//   - MainUntilListening: from spawning `quenda` (main role, headless) until its main socket
//     accepts a connection; the stop (SIGTERM and the wait for the exit) is not timed;
//   - DumpBuildInfo: `quenda dump-build-info` from spawn to exit.
// Both run under a scratch HOME and XDG folders, without analytics or error reporting, on
// the wall clock; each case runs 7 times and reports the median (the machine may be busy).

#include <signal.h>

#include <thread>

#include <benchmark/benchmark.h>

#include <quenda/platform/runtime_dir.hpp>

#include "run_program.hpp"
#include "scratch_home.hpp"

namespace {

// The folders every spawned quenda uses.
quenda::bench::ScratchHome& environment() {
    static quenda::bench::ScratchHome home("quenda-bench-main-role-");
    return home;
}

void MainUntilListening(benchmark::State& state) {
    environment();
    auto socket = quenda::platform::local_socket_path("prod-quenda_main.sock");
    if (!socket) {
        state.SkipWithError("no socket path");
        return;
    }
    for (auto _ : state) {
        const pid_t pid = quenda::bench::spawn_program({QUENDA_EXECUTABLE}, quenda::bench::Errors::Quiet);
        // Polled every 100 µs: the granularity stays far below the time measured.
        while (!quenda::bench::accepts_connection(*socket)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        state.PauseTiming();
        ::kill(pid, SIGTERM);
        if (quenda::bench::wait_for_exit(pid) != 0) state.SkipWithError("the main process did not end with 0");
        state.ResumeTiming();
    }
}

void DumpBuildInfo(benchmark::State& state) {
    environment();
    for (auto _ : state) {
        if (quenda::bench::run_program({QUENDA_EXECUTABLE, "dump-build-info"}) != 0)
            state.SkipWithError("dump-build-info failed");
    }
}

BENCHMARK(MainUntilListening)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(7)->ReportAggregatesOnly();
BENCHMARK(DumpBuildInfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(7)->ReportAggregatesOnly();

}  // namespace
