#include "process/main/runtime/actors/launcher/launcher.hpp"

#include "util/shell.hpp"

#include <quenda/log/loggable_link.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/rt/runtime.hpp>

namespace quenda::process::main::runtime::actors::launcher {
namespace {

using ShellOperation = base::Status (*)(const std::filesystem::path&);

// Runs the shell operation on the blocking pool; `failure` wraps its error.
rt::Task<base::Status> run_shell_blocking(ShellOperation operation, std::filesystem::path path, std::string failure) {
    auto job = rt::spawn_blocking([operation, path = std::move(path)] { return operation(path); });
    auto joined = co_await std::move(job);
    if (!joined) co_return base::fail(joined.error().to_error());
    if (!*joined) co_return base::fail(std::move(joined->error()).context(std::move(failure)));
    co_return base::Status{};
}

}  // namespace

rt::Task<base::Status> open_file_in_folder(std::filesystem::path path) {
    return run_shell_blocking(&util::shell::open_file_in_folder, std::move(path),
                              "failed to open file in folder from launcher actor");
}

rt::Task<base::Status> open_folder(std::filesystem::path path) {
    return run_shell_blocking(&util::shell::open_folder, std::move(path), "failed to open folder from launcher actor");
}

rt::Task<base::Status> open_url(std::string url) {
    if (url.starts_with("-")) co_return base::fail("Invalid URL: " + log::loggable_link(url));
    // The opener is waited for: on the blocking pool, never on a runtime thread.
    auto job = rt::spawn_blocking([url = std::move(url)] { return platform::run_and_wait("xdg-open", {url}); });
    auto joined = co_await std::move(job);
    if (!joined) co_return base::fail(joined.error().to_error());
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    if (**joined != 0) co_return base::fail("Failed to open URL");
    co_return base::Status{};
}

}  // namespace quenda::process::main::runtime::actors::launcher
