// The start of the main role, seen from outside, beside the shortest run of the program:
//   - MainUntilListening: from spawning `quenda` (main role, headless) until its main socket
//     accepts a connection; the stop (SIGTERM and the wait for the exit) is not timed;
//   - DumpBuildInfo: `quenda dump-build-info` from spawn to exit.
// Both run under a scratch HOME and XDG folders, without analytics or error reporting, on
// the wall clock; each case runs 7 times and reports the median (the machine may be busy).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <quenda/platform/runtime_dir.hpp>

#include "run_program.hpp"
#include "scratch_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The folders every spawned quenda uses, set in this process's environment, which children
// inherit.
struct Environment {
    Environment() {
        fs::create_directories(scratch / "run");
        ::setenv("HOME", scratch.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
        ::setenv("QUENDA_EXECUTION_SCOPE", "prod", 1);
        ::setenv("QUENDA_ANALYTICS_HOST", "", 1);
        ::setenv("QUENDA_ERROR_REPORTING_DSN", "", 1);
        ::unsetenv("QUENDA_LOG_SESSION_ID");
    }
    quenda::bench::ScratchDir scratch{"quenda-bench-main-role-"};
};

Environment& environment() {
    static Environment env;
    return env;
}

pid_t spawn_quiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

bool connects(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void MainUntilListening(benchmark::State& state) {
    environment();
    auto socket = quenda::platform::local_socket_path("prod-quenda_main.sock");
    if (!socket) {
        state.SkipWithError("no socket path");
        return;
    }
    for (auto _ : state) {
        const pid_t pid = spawn_quiet({QUENDA_EXECUTABLE});
        // Polled every 100 µs: the granularity stays far below the time measured.
        while (!connects(*socket)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        state.PauseTiming();
        ::kill(pid, SIGTERM);
        if (wait_for_exit(pid) != 0) state.SkipWithError("the main process did not end with 0");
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
