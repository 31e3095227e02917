// `quenda log` printing a session into a pipe that a slow reader empties (1 MiB each 5 ms, as a
// terminal may take its time over a long record), seen from outside: the process's peak
// resident memory (its maximum resident set size), as the counter peak_rss_mb, for
//
//   TwentyLongRecords  one file of twenty records of 15 MiB each; the target is to stay
//                      under kMostPeakMb (reported as an error past it)
//   OneLongRecord      one such record (the reference)
//   NoRecords          a file of its header alone: the program at rest
//
// Each runs under a scratch HOME and XDG folders, without analytics or error reporting.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "memory_watch.hpp"
#include "run_program.hpp"
#include "scratch_home.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLongArgs = 15 * 1024 * 1024;
constexpr double kMostPeakMb = 300;
constexpr const char* kSessionId = "1700000000";

// The folders the spawned quenda uses.
quenda::bench::ScratchHome& environment() {
    static quenda::bench::ScratchHome home("quenda-bench-log-command-");
    return home;
}

// A log folder `name` holding one session of one file with `count` records of kLongArgs bytes.
fs::path log_folder(const std::string& name, std::size_t count) {
    const fs::path logs = environment().dir / name;
    fs::create_directories(logs / kSessionId);
    std::ofstream out(logs / kSessionId / "1-0.log", std::ios::binary);
    out << "{\"name\":\"main\",\"pid\":1}\n";
    const std::string args(kLongArgs, 'x');
    for (std::size_t i = 0; i < count; ++i) out << "{\"time\":" << i << ",\"level\":3,\"args\":\"" << args << "\"}\n";
    if (!out) throw std::runtime_error("cannot write the benchmark's input");
    return logs;
}

// Runs `quenda log` on the session, reading what it prints slowly; its peak resident memory
// in kB, or -1 when it did not end with 0.
long peak_kb_of_log_command(const fs::path& logs) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    // Room for one read's worth, so that the pace is the reader's, not the pipe's.
    (void)::fcntl(pipe_fds[0], F_SETPIPE_SZ, 1024 * 1024);
    const pid_t pid = quenda::bench::spawn_program(
        {QUENDA_EXECUTABLE, "log", "--override-log-path", logs.string(), "-s", kSessionId},
        quenda::bench::Errors::Quiet, pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (n == 0 || (n < 0 && errno != EINTR)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

void read_with_log_command(benchmark::State& state, const fs::path& logs, double most_mb) {
    long peak_kb = 0;
    for (auto _ : state) {
        const long kb = peak_kb_of_log_command(logs);
        if (kb < 0) {
            state.SkipWithError("quenda log did not end with 0");
            return;
        }
        peak_kb = std::max(peak_kb, kb);
    }
    quenda::bench::hold_memory_target(state, "peak_rss_mb", "peak resident memory",
                                      static_cast<double>(peak_kb) / 1024.0, most_mb);
}

void TwentyLongRecords(benchmark::State& state) {
    static const fs::path logs = log_folder("twenty", 20);
    read_with_log_command(state, logs, kMostPeakMb);
}

void OneLongRecord(benchmark::State& state) {
    static const fs::path logs = log_folder("one", 1);
    read_with_log_command(state, logs, kMostPeakMb);
}

void NoRecords(benchmark::State& state) {
    static const fs::path logs = log_folder("none", 0);
    read_with_log_command(state, logs, kMostPeakMb);
}

}  // namespace

BENCHMARK(TwentyLongRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(OneLongRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(NoRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
