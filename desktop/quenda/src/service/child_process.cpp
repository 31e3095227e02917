#include "service/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include <quenda/platform/process.hpp>

namespace quenda::service {
namespace {

base::Error os_error(std::string_view what, int error) {
    return base::Error(fmt::format("{}: {} (os error {})", what, std::strerror(error), error));
}

// The pidfds of the children not released yet. Never destroyed: a runtime thread may still
// release a child while the process runs its exit.
struct LiveChildren {
    std::mutex mutex;
    std::set<int> pidfds;
};
LiveChildren& live_children() {
    static auto* children = new LiveChildren();
    return *children;
}

void add_live_child(int pidfd) {
    LiveChildren& children = live_children();
    const std::lock_guard lock(children.mutex);
    children.pidfds.insert(pidfd);
}

void remove_live_child(int pidfd) {
    LiveChildren& children = live_children();
    const std::lock_guard lock(children.mutex);
    children.pidfds.erase(pidfd);
}

// Long enough for a killed process to be torn down, short beside the bound that calls this.
constexpr int kChildEndWaitMs = 1000;

}  // namespace

void end_child_processes() {
    LiveChildren& children = live_children();
    // Held to the end: a child is not released (its pidfd closed and perhaps reused) meanwhile.
    const std::lock_guard lock(children.mutex);
    std::vector<pollfd> ending;
    for (const int pidfd : children.pidfds) {
        if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) ending.push_back({pidfd, POLLIN, 0});
    }
    // A pidfd reads as ready once its process has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildEndWaitMs);
    while (!ending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const int ready = ::poll(ending.data(), ending.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return;
        std::erase_if(ending, [](const pollfd& fd) { return fd.revents != 0; });
    }
}

std::string ChildExit::text() const {
    if (code < 0) return fmt::format("exit code: {:#x}", static_cast<std::uint32_t>(code));
    return fmt::format("exit code: {}", code);
}

base::Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
    auto spawned = platform::spawn_process(program.string(), args, platform::kOwnProgramEnvironment);
    if (!spawned) {
        return std::unexpected(base::Error("Failed to start " + program.string() + ": " + spawned.error().message()));
    }
    const pid_t pid = *spawned;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(os_error("Failed to watch the child process", error));
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto watch = rt::AsyncFd::create(pidfd);
    if (!watch) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(pidfd);
        return std::unexpected(watch.error());
    }
    add_live_child(pidfd);
    return ChildProcess(pid, pidfd, std::move(*watch));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      watch_(std::exchange(other.watch_, std::nullopt)),
      exit_(other.exit_),
      killed_(other.killed_) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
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

base::Result<ChildExit> ChildProcess::reap() {
    if (exit_) return *exit_;
    int status = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid_) return std::unexpected(os_error("Failed to wait for the child process", errno));
    ChildExit exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exit.code = (killed_ && WTERMSIG(status) == SIGKILL) ? 1 : 128 + WTERMSIG(status);
    exit_ = exit;
    return exit;
}

}  // namespace quenda::service
