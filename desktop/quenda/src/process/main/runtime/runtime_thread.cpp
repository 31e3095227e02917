#include "process/main/runtime/runtime.hpp"
#include "process/main/runtime/start_up_tasks.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace quenda::process::main::runtime {

void run_main_runtime_thread(MainRuntimeArgs args, rt::oneshot::Sender<base::Status> initialized) {
    auto runtime = rt::Runtime::multi_thread(0, "main-runtime-worker");
    if (!runtime) {
        if (!std::move(initialized).send(std::unexpected(std::move(runtime.error())))) base::fatal("unable to send error");
        return;
    }
    // Before any actor starts: the owner does not wait for the start-up.
    if (!std::move(initialized).send(base::Status())) base::fatal("unable to send initialization signal");
    const base::Status outcome = runtime->block_on(run_main_runtime(std::move(args)));
    if (!outcome) base::fatal("unable to initialize runtime: " + outcome.error().detailed());
}

bool MainRuntimeHandle::shutdown() && {
    termination_.cancel();
    // The quit's 5 s count from its start: the page's quit has waited for its closes before
    // the loop ended, and the process's bound of 10 s counts from there too.
    rt::Instant start = clock_.now();
    if (progress_) {
        (void)progress_->begin_quit(start);
        start = progress_->began().value_or(start);
    }
    while (clock_.now() - start < kRuntimeShutdownLimit && !thread_.is_finished()) {
        QLOG_INFO(kRuntimeLogTarget, "Waiting for runtime to shutdown...");
        rt::blocking_sleep(kRuntimeShutdownPoll, clock_);
    }
    const bool finished = thread_.is_finished();
    if (!finished && progress_) {
        // What the process's end loses is said: the quit's save may be what did not finish.
        const QuitProgress::Standing standing = progress_->standing();
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kRuntimeShutdownLimit).count();
        QLOG_ERROR(kRuntimeLogTarget, "The runtime did not end within {} s: {} was still running", limit, standing.step);
        for (const std::string& id : standing.unwritten)
            QLOG_ERROR(kRuntimeLogTarget, "Project {} was not saved before the program ends: {} did not finish within {} s",
                       id, standing.step, limit);
    }
    // Released without joining: a runtime still running ends with the process.
    const rt::ThreadJoinHandle<void> released = std::move(thread_);
    return finished;
}

base::Result<MainRuntimeHandle> start_main_runtime(MainRuntimeArgs args, rt::Clock clock) {
    rt::CancellationToken termination = args.shutdown;
    if (!args.quit_progress) args.quit_progress = std::make_shared<QuitProgress>();
    std::shared_ptr<QuitProgress> progress = args.quit_progress;
    auto [initialized, initialization] = rt::oneshot::channel<base::Status>();
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "main-runtime"},
                                   [args = std::move(args), initialized = std::move(initialized)]() mutable {
                                       run_main_runtime_thread(std::move(args), std::move(initialized));
                                   });
    if (!thread) return std::unexpected(std::move(thread.error()).context("Failed to spawn main runtime thread"));
    auto signal = rt::blocking_wait(std::move(initialization));
    // The owner decides what a runtime that never started means for the process.
    if (!signal) return base::fail(std::string(kNoInitializationSignal));
    if (!*signal) return std::unexpected(std::move(signal->error()));
    return MainRuntimeHandle(std::move(termination), std::move(*thread), std::move(clock), std::move(progress));
}

}  // namespace quenda::process::main::runtime
