#include "service/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <quenda/log/log.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/platform/spawner.hpp>
#include <quenda/rt/thread.hpp>

namespace quenda::service {
namespace {

constexpr const char* kChildProcessTarget = "quenda::service::child_process";

base::Error os_error(std::string_view what, int error) {
    return base::Error(fmt::format("{}: {} (os error {})", what, std::strerror(error), error));
}

// The pidfds of the children not released yet. Never destroyed: a runtime thread may still
// release a child while the process runs its exit.
struct LiveChildren {
    // Timed: a start that finds it kept by end_child_processes ends its child instead of
    // waiting for good.
    std::timed_mutex mutex;
    // Each with its child's pid.
    std::map<int, pid_t> pidfds;
    // Set by the first end_child_processes, which keeps the mutex for good: a later call (the
    // exit's bound firing after the main process's own end) finds nothing left to end.
    std::atomic<bool> ended{false};
};
LiveChildren& live_children() {
    static auto* children = new LiveChildren();
    return *children;
}

void remove_live_child(int pidfd) {
    LiveChildren& children = live_children();
    const std::lock_guard lock(children.mutex);
    children.pidfds.erase(pidfd);
}

// Long enough for a killed process to be torn down, short beside the bound that calls this.
constexpr int kChildEndWaitMs = 1000;
// How long a reap waits for the spawner's word of an end its pidfd has already shown: the word
// comes a moment later, which on a loaded machine can pass a second; a stopped spawner holds
// the reap no longer than this.
constexpr int kSpawnerWordWaitMs = 5000;

// How an ended child ended (its wait status), as its log line tells it.
std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
    return fmt::format("killed by signal {}", WTERMSIG(status));
}

// Waits until the child has ended, leaving it unreaped, for up to a moment: 0, or the errno
// (ETIMEDOUT). By its pid, which no other process takes while it is unreaped: its pidfd may be
// closed already by the end of the runtime that watched it. Called once the child's pidfd reads
// ready, when only the spawner's word of its end may still be on its way.
int wait_for_end(pid_t pid) { return platform::wait_child_end(pid, std::chrono::milliseconds(kSpawnerWordWaitMs)); }

// Ends a child and lets it go without waiting for it: a child that a drive holds in its end
// (a close of a file on it) may never end. The spawner reaps its own; one of this process is
// reaped once it ends.
void let_go(pid_t pid, int pidfd) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    platform::forget_child(pid);
}

// Adds a child started to those end_child_processes ends: false once that has begun (it keeps
// the lock for good then), the child to be ended by its starter.
bool add_live_child(int pidfd, pid_t pid) {
    LiveChildren& children = live_children();
    while (!children.ended.load()) {
        // A wait until a time of the system's clock, which the thread sanitizer sees as a lock
        // (it does not see the steady clock's kind, and would then take every access under this
        // lock for a race).
        if (!children.mutex.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(50))) continue;
        const std::lock_guard lock(children.mutex, std::adopt_lock);
        if (children.ended.load()) return false;
        children.pidfds.emplace(pidfd, pid);
        return true;
    }
    return false;
}

// Reaps the ended child under the lock end_child_processes holds, so that no child it ends is
// reaped unseen while the process ends: the pid, or -1 with errno set.
pid_t reap_ended(pid_t pid, int& status) {
    const std::lock_guard lock(live_children().mutex);
    int error = 0;
    const auto got = platform::reap_child(pid, error);
    if (!got) {
        errno = error;
        return error == 0 ? 0 : -1;
    }
    status = *got;
    return pid;
}

// Tells how the child of a ready pidfd ended, leaving it unreaped; false while it runs.
bool tell_end(const pollfd& fd, pid_t pid) {
    if (fd.revents == 0) return false;
    // The spawner tells the end of its children a moment after it.
    if (const auto status = platform::ended_child_status(pid, std::chrono::milliseconds(100)))
        QLOG_WARN(kChildProcessTarget, "Ended child process {}: {}", pid, how_it_ended(*status));
    return true;
}

}  // namespace

std::size_t end_child_processes() {
    LiveChildren& children = live_children();
    if (children.ended.exchange(true)) return 0;
    // Never released: this is the process's last step, and a child a runtime thread reaped
    // after it would end untold. Meanwhile no child is started, released (its pidfd closed and
    // perhaps reused) or reaped.
    children.mutex.lock();
    std::vector<pollfd> ending;
    for (const auto& [pidfd, pid] : children.pidfds) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) ending.push_back({pidfd, POLLIN, 0});
    }
    const std::size_t signalled = ending.size();
    // A pidfd reads as ready once its process has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildEndWaitMs);
    while (!ending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int ready = ::poll(ending.data(), ending.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        std::erase_if(ending, [&](const pollfd& fd) { return tell_end(fd, children.pidfds.at(fd.fd)); });
    }
    return signalled;
}

std::string ChildExit::text() const {
    if (code < 0) return fmt::format("exit code: {:#x}", static_cast<std::uint32_t>(code));
    return fmt::format("exit code: {}", code);
}

base::Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
    // Started outside the lock end_child_processes takes: a start may take up to its bound,
    // which no quit waits for. A child started once that end has begun is ended at once.
    auto spawned =
        platform::spawn_watched(program.string(), args, platform::kOwnProgramEnvironment, kTerminalQuitSignals);
    if (!spawned) {
        return std::unexpected(base::Error("Failed to start " + program.string() + ": " + spawned.error().message()));
    }
    const pid_t pid = spawned->pid;
    const int pidfd = spawned->pidfd;
    if (!add_live_child(pidfd, pid)) {
        let_go(pid, pidfd);
        ::close(pidfd);
        return std::unexpected(base::Error("Failed to start " + program.string() + ": the program is ending"));
    }
    auto watch = rt::AsyncFd::create(pidfd);
    if (!watch) {
        let_go(pid, pidfd);
        remove_live_child(pidfd);
        ::close(pidfd);
        return std::unexpected(watch.error());
    }
    return ChildProcess(pid, pidfd, std::move(*watch));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      watch_(std::exchange(other.watch_, std::nullopt)),
      exit_(other.exit_),
      killed_(other.killed_) {}

ChildProcess::~ChildProcess() {
    // By its pidfd: a child of the spawner may be reaped there already, its pid free.
    if (pid_ > 0 && !exit_) let_go(pid_, pidfd_);
    watch_.reset();
    if (pidfd_ >= 0) {
        remove_live_child(pidfd_);
        ::close(pidfd_);
    }
}

base::Status ChildProcess::kill() {
    if (exit_) return {};
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
        return std::unexpected(os_error("Failed to kill the child process", errno));
    }
    killed_ = true;
    return {};
}

rt::Task<base::Result<ChildExit>> reap_when_told(ChildProcess& child) {
    const auto pid = static_cast<pid_t>(child.pid());
    if (!platform::ended_child_status(pid, std::chrono::milliseconds(0))) {
        auto waiting = rt::spawn_thread(rt::ThreadOptions{.name = "child-end"},
                                        [pid] { return platform::wait_child_end(pid, platform::kNoBound); });
        // Without a thread of its own the reap waits here, within its bound.
        if (waiting) {
            auto told = std::move(*waiting);
            (void)co_await std::move(told);
        }
    }
    co_return child.reap();
}

base::Result<ChildExit> ChildProcess::reap() {
    if (exit_) return *exit_;
    int status = 0;
    if (const int error = wait_for_end(pid_); error != 0) {
        return std::unexpected(os_error("Failed to wait for the child process", error));
    }
    if (reap_ended(pid_, status) != pid_) return std::unexpected(os_error("Failed to wait for the child process", errno));
    ChildExit exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exit.code = (killed_ && WTERMSIG(status) == SIGKILL) ? 1 : 128 + WTERMSIG(status);
    exit_ = exit;
    return exit;
}

}  // namespace quenda::service
