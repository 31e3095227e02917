#include "process/main/runtime/actors/launcher/launcher.hpp"

#include "util/shell.hpp"

#include <functional>

#include <quenda/log/loggable_link.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/thread.hpp>

namespace quenda::process::main::runtime::actors::launcher {
namespace {

using ShellOperation = base::Status (*)(const std::filesystem::path&);

// Runs `open` (which starts an opener and waits for it) on a thread of its own, never on the
// blocking pool: the runtime's end waits for the pool's running jobs, and an opener may run
// as long as the program it started (xdg-open with a browser in the foreground). A quit drops
// the task that awaits it; the thread, left detached, still reaps the opener when it ends.
// The error is the thread's own; the value, what `open` answered.
rt::Task<base::Result<base::Status>> run_opener(std::move_only_function<base::Status()> open) {
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "opener"}, std::move(open));
    if (!thread) co_return base::fail("failed to start the opener's thread", std::move(thread.error()));
    // A test's runtime that moves its own clock waits for the opener as for a blocking job.
    const rt::OutsideWork outside = rt::OutsideWork::begin();
    auto joined = co_await std::move(*thread);
    if (!joined) co_return base::fail(joined.error().to_error());
    co_return std::move(*joined);
}

// Runs the shell operation as run_opener does; `failure` wraps its error.
rt::Task<base::Status> run_shell_operation(ShellOperation operation, std::filesystem::path path, std::string failure) {
    auto opening = run_opener([operation, path = std::move(path)] { return operation(path); });
    auto opened = co_await std::move(opening);
    if (!opened) co_return base::fail(std::move(opened.error()));
    if (!*opened) co_return base::fail(std::move(opened->error()).context(std::move(failure)));
    co_return base::Status{};
}

}  // namespace

rt::Task<base::Status> open_file_in_folder(std::filesystem::path path) {
    return run_shell_operation(&util::shell::open_file_in_folder, std::move(path),
                               "failed to open file in folder from launcher actor");
}

rt::Task<base::Status> open_folder(std::filesystem::path path) {
    return run_shell_operation(&util::shell::open_folder, std::move(path), "failed to open folder from launcher actor");
}

rt::Task<base::Status> open_url(std::string url) {
    if (url.starts_with("-")) co_return base::fail("Invalid URL: " + log::loggable_link(url));
    auto opening = run_opener([url = std::move(url)]() -> base::Status {
        auto status = platform::run_and_wait("xdg-open", {url});
        if (!status) return std::unexpected(std::move(status.error()));
        if (*status != 0) return base::fail("Failed to open URL");
        return {};
    });
    auto opened = co_await std::move(opening);
    if (!opened) co_return base::fail(std::move(opened.error()));
    co_return std::move(*opened);
}

}  // namespace quenda::process::main::runtime::actors::launcher
