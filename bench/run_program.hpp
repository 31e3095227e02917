#pragma once

// Runs a program (found on PATH) with the given arguments, its standard input and output on
// /dev/null, and returns its exit status (128 + signal when killed). For benchmarks that
// measure a command-line tool beside the program's own code; the ffmpeg tools run without
// the idle thread pool of a library they load (`ffmpeg_tool_environment`). Also the pieces
// apart, for a program that runs beside the measurement, what a program writes, and whether
// a local socket takes connections.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quenda::bench {

// Where a started program's standard error goes.
enum class Errors {
    Shown,       // where the benchmark's own goes
    Quiet,       // to /dev/null
    WithOutput,  // wherever its standard output goes
};

// Whether the program is the ffmpeg command-line tool or its prober.
inline bool is_ffmpeg_tool(const std::string& program) {
    const auto name = std::filesystem::path(program).filename();
    return name == "ffmpeg" || name == "ffprobe";
}

// The environment of an ffmpeg tool run as a reference: this one with OpenBLAS kept to one
// thread, unless the caller's environment already sets OPENBLAS_NUM_THREADS. The tools load
// OpenBLAS (libavfilter's speech filter needs it), which at load starts a thread for each
// core it may run on but one; for about a tenth of a second these spin in sched_yield for
// work that never comes. On pinned cores they keep every core busy, so the tool's exchanges
// with another process (an X server's replies) never wait for an idle core to wake: an
// x11grab of 600 frames took 70-100 ms with them against 100-190 ms without, at the same
// pace over 6,000 frames, with 0.2-0.3 s of spinning beside 0.03 s of its own processor
// time. No command here uses a filter that needs BLAS, so one thread changes nothing they
// produce. The program starts its own children the same way (platform::kOwnProgramEnvironment).
inline std::vector<std::string> ffmpeg_tool_environment() {
    std::vector<std::string> env;
    bool told = false;
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
        told = told || env.back().starts_with("OPENBLAS_NUM_THREADS=");
    }
    if (!told) env.emplace_back("OPENBLAS_NUM_THREADS=1");
    return env;
}

// Starts the program, its standard input on /dev/null and its standard output on /dev/null
// or, with an `output` descriptor, there. An ffmpeg tool runs in `ffmpeg_tool_environment`,
// any other program in this one.
inline pid_t spawn_program(const std::vector<std::string>& argv, Errors errors = Errors::Shown, int output = -1) {
    if (argv.empty()) throw std::runtime_error("no program to start");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> tool_env;
    std::vector<char*> env_pointers;
    char** env = environ;
    if (is_ffmpeg_tool(argv.front())) {
        tool_env = ffmpeg_tool_environment();
        for (auto& e : tool_env) env_pointers.push_back(e.data());
        env_pointers.push_back(nullptr);
        env = env_pointers.data();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errors == Errors::Quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (errors == Errors::WithOutput) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// The exit status (128 + signal when killed).
inline int wait_for_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run_program(const std::vector<std::string>& argv) { return wait_for_exit(spawn_program(argv)); }

// Runs the program and returns what it wrote on its standard output (and, with
// Errors::WithOutput, its standard error), or nothing when it could not start or did not
// exit with status 0.
inline std::optional<std::string> program_output(const std::vector<std::string>& argv, Errors errors = Errors::Shown) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = -1;
    try {
        pid = spawn_program(argv, errors, fds[1]);
    } catch (const std::runtime_error&) {
    }
    ::close(fds[1]);
    std::string out;
    char buffer[1 << 16];
    for (ssize_t got; pid > 0 && (got = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    if (pid <= 0 || wait_for_exit(pid) != 0) return std::nullopt;
    return out;
}

// Whether a connection to the Unix socket at `path` succeeds (it is closed at once).
inline bool accepts_connection(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace quenda::bench
