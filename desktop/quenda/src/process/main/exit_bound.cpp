#include "process/main/exit_bound.hpp"

#include "process/main/secondary_instance.hpp"

#include <quenda/base/error.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/thread.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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

bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

// The loop's thread held past its time: the quit's end is made without it, on a thread of its
// own, so that this one still ends the process at the bound.
void end_without_the_loop(const ExitBoundOptions& options) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.loop_bound).count();
    QLOG_WARN(kMainLogTarget, "The window's loop has not ended {} s after the quit began: the quit ends without it", seconds);
    auto ending = rt::spawn_thread(rt::ThreadOptions{.name = "quit-end"}, [end = options.end_without_loop] { end(); });
    if (!ending) QLOG_ERROR(kMainLogTarget, "Unable to end the quit without the window's loop: {}", ending.error().message());
}

// The bound's time, in which a quit signal after the first is said once and a loop that has
// not ended by its time is left behind.
void wait_out_the_bound(int loop_back, const ExitBoundOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + options.bound;
    const auto loop_deadline = start + options.loop_bound;
    bool watching_loop = loop_back >= 0 && options.end_without_loop != nullptr;
    std::size_t caught = 0;
    bool said = false;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        char bytes[64];
        for (ssize_t n; (n = ::read(options.signals_each_fd, bytes, sizeof bytes)) > 0;) caught += static_cast<std::size_t>(n);
        if (caught > 1 && !said) {
            QLOG_INFO(kMainLogTarget, "Quit signal received again, the quit goes on");
            said = true;
        }
        if (watching_loop && readable(loop_back)) {
            watching_loop = false;
        } else if (watching_loop && now >= loop_deadline) {
            watching_loop = false;
            end_without_the_loop(options);
        }
        pollfd fds[2] = {{said ? -1 : options.signals_each_fd, POLLIN, 0}, {watching_loop ? loop_back : -1, POLLIN, 0}};
        const auto until = watching_loop ? std::min(deadline, loop_deadline) : deadline;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        (void)::poll(fds, 2, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    }
}

// Woken by the quit's start or by a quit signal, which begins the quit itself: the loop's
// thread may never see it.
void watch(int quit_began, int loop_back, const std::shared_ptr<runtime::QuitProgress>& progress,
           const ExitBoundOptions& options) {
    pollfd fds[2] = {{quit_began, POLLIN, 0}, {options.signals_seen_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        QLOG_WARN(kMainLogTarget, "Unable to bound the exit: {}", base::os_error(errno).message());
        return;
    }
    (void)progress->begin_quit(rt::Clock::real().now());
    wait_out_the_bound(loop_back, options);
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
    // Without it the loop is not watched: the bound alone ends a loop that is held.
    loop_back_ = ::eventfd(0, EFD_CLOEXEC);
    // Run by the quit's first start, on the thread that begins it, before that thread goes on.
    progress_->on_begin([quit_began, seen = options.signals_seen_fd, bound = options.bound] {
        announce(signalled(seen), bound);
        (void)::eventfd_write(quit_began, 1);
    });
    auto bound = rt::spawn_thread(rt::ThreadOptions{.name = "exit-bound"},
                                  [quit_began, loop_back = loop_back_, progress = progress_, options = std::move(options)] {
                                      watch(quit_began, loop_back, progress, options);
                                  });
    // Left running: the process's end ends it.
    if (!bound) QLOG_WARN(kMainLogTarget, "Unable to bound the exit: {}", bound.error().message());
}

void ExitBound::loop_ended() const {
    if (loop_back_ >= 0) (void)::eventfd_write(loop_back_, 1);
    (void)progress_->begin_quit(rt::Clock::real().now());
}

}  // namespace quenda::process::main
