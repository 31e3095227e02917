#pragma once

// For a benchmark that starts daemons and fills temporary folders (an Xvfb, a PulseAudio
// daemon, the children's homes): a guard process that removes whatever the run leaves,
// however the run ends (its return, a crash, SIGTERM or SIGINT).
//
// guard_leftovers() forks. The calling process becomes the guard and never returns: it is
// the subreaper of everything the run starts, so a daemon the run leaves behind becomes its
// child; the run's temporary folders all go into one folder of its own (TMPDIR), its runtime
// folder (XDG_RUNTIME_DIR) among them. When the run has ended, the guard ends every process
// left (SIGTERM, then SIGKILL after a few seconds), removes that folder and the shared
// sections those processes left (that no live producer holds), and ends as the run ended.
// A SIGTERM, SIGINT or SIGHUP sent to the guard is passed on to the run, which is killed if
// it has not ended a few seconds later or at a second one; the guard then ends by the signal
// that asked for the stop, unless the run ended by a signal of its own. The new process
// returns and runs the benchmark. Call it at the start of main, before any thread or child
// exists, and only in the benchmark's own role (not in a child role of the same program).

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <quenda/shared_pool/shared_memory.hpp>

namespace quenda::bench {

namespace leftover_guard_detail {

// The processes whose parent is this one (a single thread).
inline std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    const std::string self = std::to_string(::getpid());
    std::ifstream list("/proc/self/task/" + self + "/children");
    for (pid_t pid = 0; list >> pid;) out.push_back(pid);
    return out;
}

// Reaps every child that has ended, adding it to `ended`; false once there is none left at all.
inline bool reap(std::vector<pid_t>& ended) {
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            ended.push_back(pid);
            continue;
        }
        return !(pid < 0 && errno == ECHILD);
    }
}

// Ends every process left to this one: SIGTERM first (an X server removes its socket and
// lock), SIGKILL for those still there after the grace. Each is added to `ended`.
inline void end_leftovers(std::vector<pid_t>& ended) {
    for (const pid_t pid : own_children()) ::kill(pid, SIGTERM);
    const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reap(ended)) {
        if (std::chrono::steady_clock::now() >= grace) {
            for (const pid_t pid : own_children()) ::kill(pid, SIGKILL);
        }
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace leftover_guard_detail

inline void guard_leftovers() {
    namespace detail = leftover_guard_detail;
    std::string pattern = (std::filesystem::temp_directory_path() / "quenda-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("cannot create the benchmark's temporary folder");
        std::exit(2);
    }
    const std::filesystem::path root = std::filesystem::absolute(pattern);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    // A stop the benchmark was started to ignore (SIGHUP under nohup, SIGINT in a background
    // job) stays ignored: the run inherits that, and the guard does not enforce it either.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction inherited {};
        if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) {
            sigaddset(&watched, signal);
        }
    }
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &watched, &before);
    const pid_t guard = ::getpid();
    const pid_t run = ::fork();
    if (run < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (run == 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        // A guard killed outright takes the run with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != guard) std::_Exit(2);
        ::setenv("TMPDIR", root.c_str(), 1);
        return;
    }

    // A stop passed on is the run's to carry out, within a grace: a run whose own code takes
    // the signal as a request (the program's window manager quits its loop on SIGTERM) would
    // otherwise go on measuring without it. After the grace, or at a second stop, it is
    // killed; the guard ends by the signal that asked for the stop unless the run ended by
    // one of its own.
    constexpr auto kStopGrace = std::chrono::seconds(5);
    int status = 0;
    std::vector<pid_t> ended;  // every process this guard reaped: the run and what it left
    int stop = 0;
    bool killed = false;
    auto stop_deadline = std::chrono::steady_clock::time_point::max();
    const auto kill_run = [&] {
        ::kill(run, SIGKILL);
        killed = true;
    };
    for (bool running = true; running;) {
        siginfo_t info{};
        int got = 0;
        if (stop != 0 && !killed) {
            const auto left = stop_deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                kill_run();
                continue;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            got = ::sigtimedwait(&watched, &info, &wait);
        } else {
            got = ::sigwaitinfo(&watched, &info);
        }
        if (got < 0) continue;
        if (got != SIGCHLD) {
            if (stop == 0) {
                ::kill(run, got);
                stop = got;
                stop_deadline = std::chrono::steady_clock::now() + kStopGrace;
            } else if (!killed) {
                kill_run();
            }
            continue;
        }
        for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
            ended.push_back(pid);
            if (pid == run) {
                running = false;
                break;
            }
        }
    }
    detail::end_leftovers(ended);
    // A producer ended by a signal leaves its shared sections to the next one's sweep; those
    // of the processes reaped here go now, unless a live producer holds them. (A producer the
    // run reaped itself was the run's to replace, and its successor swept its family.) The
    // run's lock files are in its runtime folder inside the run's folder and go with it; the
    // sweep's lookup is pointed there too, so that it makes no runtime folder elsewhere.
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    for (const pid_t pid : ended) (void)quenda::shared_pool::remove_abandoned_sections_of(pid);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::fflush(nullptr);
    const int end_signal = WIFSIGNALED(status) && !killed ? WTERMSIG(status) : stop;
    if (end_signal != 0) {
        // Ends as the run did, by the same signal.
        ::signal(end_signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, end_signal);
        ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(end_signal);
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace quenda::bench
