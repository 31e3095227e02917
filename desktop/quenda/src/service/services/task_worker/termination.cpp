#include "service/services/task_worker/termination.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <quenda/base/error.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/thread.hpp>

namespace quenda::service::services {
namespace {

constexpr const char* kTerminationTarget = "quenda::service::services::task_worker";

// The handler only writes a byte, to a pipe that lives as long as the process (and so does the
// handler).
std::atomic<int> g_termination_write{-1};
std::atomic<bool> g_terminated{false};

extern "C" void on_termination_signal(int) {
    const int saved = errno;
    const char byte = 't';
    (void)!::write(g_termination_write.load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

[[noreturn]] void end_by_the_signal() {
    quenda::log::flush();
    ::signal(SIGTERM, SIG_DFL);
    sigset_t term;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    ::raise(SIGTERM);
    std::_Exit(128 + SIGTERM);
}

// Off the runtime: the bound holds also while the runtime's thread is held up by a task.
void watch_for_termination(int read_end, rt::CancellationToken received) {
    pollfd fds{read_end, POLLIN, 0};
    while (::poll(&fds, 1, -1) < 0) {
        if (errno == EINTR) continue;
        QLOG_WARN(kTerminationTarget, "Unable to watch for SIGTERM: {}", base::os_error(errno).message());
        return;
    }
    QLOG_INFO(kTerminationTarget, "Received SIGTERM, cancelling the running tasks before the task worker ends");
    g_terminated.store(true, std::memory_order_release);
    received.cancel();
    std::this_thread::sleep_for(kTerminationBound);
    QLOG_WARN(kTerminationTarget, "The running tasks did not end within {} s of SIGTERM, ending the task worker now",
              kTerminationBound.count());
    end_by_the_signal();
}

std::optional<rt::CancellationToken> install_termination_watch() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        QLOG_WARN(kTerminationTarget, "Unable to watch for SIGTERM: {}", base::last_os_error().message());
        return std::nullopt;
    }
    rt::CancellationToken received;
    auto watching = rt::spawn_thread(rt::ThreadOptions{.name = "sigterm-watch"},
                                     [read_end = fds[0], received] { watch_for_termination(read_end, received); });
    if (!watching) {
        QLOG_WARN(kTerminationTarget, "Unable to watch for SIGTERM: {}", watching.error().message());
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    // Left running: the process's end ends it.
    g_termination_write.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = &on_termination_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    return received;
}

}  // namespace

std::optional<rt::CancellationToken> watch_termination_signal() {
    static std::mutex installing;
    static std::optional<rt::CancellationToken> installed;
    static bool tried = false;
    const std::lock_guard lock(installing);
    if (!tried) {
        tried = true;
        installed = install_termination_watch();
    }
    return installed;
}

void end_if_terminated() {
    if (g_terminated.load(std::memory_order_acquire)) end_by_the_signal();
}

}  // namespace quenda::service::services
