#include "process/main/exit_bound.hpp"

#include "process/main/secondary_instance.hpp"

#include <quenda/base/error.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/thread.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace quenda::process::main {
namespace {

bool signalled(int signals_seen) {
    pollfd seen{signals_seen, POLLIN, 0};
    return ::poll(&seen, 1, 0) > 0 && (seen.revents & POLLIN) != 0;
}

// The quit's line: said once, by whoever begins the quit.
void announce(bool by_signal, std::chrono::milliseconds bound) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    if (by_signal)
        QLOG_INFO(kMainLogTarget, "Quit signal received, the main process ends within {} s", seconds);
    else
        QLOG_INFO(kMainLogTarget, "Quit requested, the main process ends within {} s", seconds);
}

// The bound's time, in which a quit signal after the first is said once.
void wait_out_the_bound(int signals_each, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t caught = 0;
    bool said = false;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        char bytes[64];
        for (ssize_t n; (n = ::read(signals_each, bytes, sizeof bytes)) > 0;) caught += static_cast<std::size_t>(n);
        if (caught > 1 && !said) {
            QLOG_INFO(kMainLogTarget, "Quit signal received again, the quit goes on");
            said = true;
        }
        pollfd again{said ? -1 : signals_each, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        (void)::poll(&again, 1, static_cast<int>(left.count()));
    }
}

// Woken by the quit's start or by a quit signal, which begins the quit itself: the loop's
// thread may never see it.
void watch(int quit_began, const std::shared_ptr<runtime::QuitProgress>& progress, const ExitBoundOptions& options) {
    pollfd fds[2] = {{quit_began, POLLIN, 0}, {options.signals_seen_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        QLOG_WARN(kMainLogTarget, "Unable to bound the exit: {}", base::os_error(errno).message());
        return;
    }
    (void)progress->begin_quit(rt::Clock::real().now());
    wait_out_the_bound(options.signals_each_fd, options.bound);
    options.end_now();
}

}  // namespace

ExitBound::ExitBound(std::shared_ptr<runtime::QuitProgress> progress, ExitBoundOptions options)
    : progress_(std::move(progress)) {
    const int quit_began = ::eventfd(0, EFD_CLOEXEC);
    if (quit_began < 0) {
        QLOG_WARN(kMainLogTarget, "Unable to bound the exit: {}", base::os_error(errno).message());
        return;
    }
    // Run by the quit's first start, on the thread that begins it, before that thread goes on.
    progress_->on_begin([quit_began, seen = options.signals_seen_fd, bound = options.bound] {
        announce(signalled(seen), bound);
        (void)::eventfd_write(quit_began, 1);
    });
    auto bound = rt::spawn_thread(rt::ThreadOptions{.name = "exit-bound"},
                                  [quit_began, progress = progress_, options = std::move(options)] {
                                      watch(quit_began, progress, options);
                                  });
    // Left running: the process's end ends it.
    if (!bound) QLOG_WARN(kMainLogTarget, "Unable to bound the exit: {}", bound.error().message());
}

void ExitBound::loop_ended() const { (void)progress_->begin_quit(rt::Clock::real().now()); }

}  // namespace quenda::process::main
