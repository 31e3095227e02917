#pragma once

// A child process of the running program, watched through a pidfd on the calling runtime.
// Dropping the object kills the child (SIGKILL) and reaps it, so no child outlives its
// supervisor by accident.

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/rt/async_fd.hpp>
#include <quenda/rt/task.hpp>

namespace quenda::service {

// The terminal's quit (its close, Ctrl-C), which reaches its whole foreground job, the
// children with the main process: the main alone answers it. A child starts with these held
// (blocked), so that none ends it before its entry has ignored them (a service's does, then
// lets them through).
inline constexpr std::array<int, 2> kTerminalQuitSignals{SIGHUP, SIGINT};

// How a child ended: its exit code, or 128 + the signal that ended it.
struct ChildExit {
    int code = 0;
    [[nodiscard]] bool success() const { return code == 0; }
    // "exit code: 3"; a code negative as a signed 32-bit value in hexadecimal ("0x...").
    [[nodiscard]] std::string text() const;
};

// Ends every child process started here that has not been released yet (SIGKILL), waits a
// moment for their ends and logs how each of those that ended did ("Ended child process
// <pid>: killed by signal 9"); returns how many it signalled. The last step of a process
// that ends without releasing them (whatever its runtimes are still doing), after which no
// child is started, released or reaped; a second call ends nothing. Callable from any thread.
std::size_t end_child_processes();

class ChildProcess {
public:
    // Starts `program` (this program) with `args` (argv[1]...), inheriting environment (with
    // the defaults of the program's own children), standard handles and working folder, the
    // terminal's quit signals held. Must
    // run inside a runtime: the exit is watched on it.
    static base::Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Completes once the child has ended (the object must outlive the future).
    [[nodiscard]] rt::ReadinessFuture exited() const { return watch_->readable(); }
    // Sends SIGKILL; a child already reaped is not an error. A killed child is reported
    // with the exit code 1.
    base::Status kill();
    // Reaps the child, waiting for its end if need be, a moment at most (on a runtime, await
    // exited() and then reap_when_told instead); once reaped, the same status again.
    base::Result<ChildExit> reap();

private:
    ChildProcess(pid_t pid, int pidfd, rt::AsyncFd watch) : pid_(pid), pidfd_(pidfd), watch_(std::move(watch)) {}
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<rt::AsyncFd> watch_;
    std::optional<ChildExit> exit_;
    bool killed_ = false;
};

// Reaps a child whose end exited() has shown, on a runtime, holding none of its threads: a child
// of the spawner is reaped on the spawner's word of its end, which comes a moment after its pidfd
// reads ready, or, while the spawner is stopped, once it goes on; that wait runs on a thread of
// its own. `child` must outlive the task.
[[nodiscard]] rt::Task<base::Result<ChildExit>> reap_when_told(ChildProcess& child);

}  // namespace quenda::service
