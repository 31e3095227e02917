#include "tasks/recover_media/recover_media.hpp"

#include <quenda/base/utf8.hpp>
#include <quenda/rt/runtime.hpp>

#include <cstdio>
#include <system_error>
#include <utility>

namespace quenda::tasks::recover_media {
namespace {

namespace fs = std::filesystem;

std::unexpected<task::TaskError> other(std::string message) {
    return std::unexpected(task::TaskError::other(std::move(message)));
}

// What the failed run left of the repaired copy goes with it.
std::unexpected<task::TaskError> failed_leaving_no_copy(const fs::path& repaired, std::string message) {
    std::error_code ignored;
    fs::remove(repaired, ignored);
    return other(std::move(message));
}

}  // namespace

fs::path repaired_copy_path(const fs::path& directory, const fs::path& name) {
    return directory / ("recovery-" + base::to_utf8_lossy(name.native()));
}

fs::path recording_of(const fs::path& path) {
    return !path.has_filename() && path.has_relative_path() ? path.parent_path() : path;
}

bool remove_abandoned_copy(const fs::path& path) {
    const fs::path recording = recording_of(path);
    const fs::path name = recording.filename();
    if (name.empty() || name == "..") return true;
    std::error_code ec;
    fs::remove(repaired_copy_path(recording.parent_path(), name), ec);
    return !ec;
}

rt::Task<void> recovery_progress_forwarder(rt::broadcast::Receiver<float> progress, task::SharedTaskContext context) {
    for (;;) {
        auto next = co_await progress.recv();
        if (!next) co_return;  // closed, or values were lost
        auto sending = context->send_update(task::TaskUpdate(store::RecoverMediaTaskUpdate(*next)));
        (void)co_await std::move(sending);
    }
}

rt::Task<Outcome> run(store::RecoverMediaTaskArgs args, task::SharedTaskContext context) {
    return run_with_clock(std::move(args), std::move(context), {});
}

rt::Task<Outcome> run_with_clock(store::RecoverMediaTaskArgs args, task::SharedTaskContext context,
                                 recovery::Clock clock) {
    const fs::path path = recording_of(args.path);
    // The root (and an empty path) has no folder above it.
    if (!path.has_relative_path()) co_return other("Failed to get input file directory");
    const fs::path directory = path.parent_path();
    const fs::path name = path.filename();
    if (name.empty() || name == "..") co_return other("Failed to get input file name");
    const fs::path repaired = repaired_copy_path(directory, name);

    auto [progress, progress_receiver] = rt::broadcast::channel<float>(kProgressCapacity);
    auto forwarder = rt::spawn(recovery_progress_forwarder(std::move(progress_receiver), context));

    // The routine runs on a blocking thread, so that the forwarder gets its progress out
    // while it works; the sender goes with the job, which closes the forwarder's channel.
    auto job = rt::spawn_blocking([input = path, output = repaired, progress = std::move(progress),
                                   clock = std::move(clock)]() mutable {
        recovery::RecoveryArgs recovery_args{input, output,
                                             [sender = std::move(progress)](float value) -> base::Status {
                                                 if (!sender.send(value)) return base::fail("no progress receiver");
                                                 return {};
                                             },
                                             std::move(clock)};
        return recovery::recover_file(std::move(recovery_args));
    });
    auto joined = co_await job;
    // The run's last progress goes out before its result.
    (void)co_await forwarder;
    if (!joined) co_return failed_leaving_no_copy(repaired, joined.error().to_error().message());
    if (!*joined) co_return failed_leaving_no_copy(repaired, task::error_to_string(std::move(joined->error())));
    const double duration = **joined;

    // rename(2) replaces the recording in one step: there is always a file at its path.
    std::error_code ec;
    fs::rename(repaired, path, ec);
    if (ec) co_return failed_leaving_no_copy(repaired, ec.message());
    co_return store::RecoverMediaTaskResult{duration};
}

}  // namespace quenda::tasks::recover_media
