#include "process/log/log_process.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include <quenda/base/fatal.hpp>

#include "util/paths.hpp"

namespace quenda::process::log {
namespace {

namespace qlog = quenda::log;

// Listing lines are plain writes; one that cannot be written is fatal.
void write_stdout(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            base::fatal("Failed to write to standard output: " + base::last_os_error().message());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::vector<qlog::LogSession> load_sessions(const std::filesystem::path& dir) {
    auto sessions = qlog::list_log_sessions(dir);
    if (!sessions) base::fatal("Failed to list sessions: " + sessions.error().detailed());
    return std::move(*sessions);
}

void list_sessions(const std::filesystem::path& dir) { write_stdout(session_listing(load_sessions(dir))); }

void print_session(const std::filesystem::path& dir, const cli::Log& args) {
    const auto sessions = load_sessions(dir);
    if (sessions.empty()) {
        write_stdout("No sessions found\n");
        return;
    }
    const std::string& wanted = args.session ? *args.session : sessions.back().id;
    const auto chosen = std::ranges::find(sessions, wanted, &qlog::LogSession::id);
    if (chosen == sessions.end()) base::fatal("No session found with the given id");
    base::fatal("unable to print sessions: not built yet");
}

}  // namespace

std::string session_listing(const std::vector<qlog::LogSession>& sessions) {
    if (sessions.empty()) return "No sessions found\n";
    std::string out = "Sessions:\n";
    for (const auto& s : sessions) out += fmt::format(" - {} ({})\n", s.id, qlog::format_session_timestamp(s));
    return out;
}

void run_log_process(const cli::Log& args) {
    auto default_dir = util::paths::log_directory();
    if (!default_dir) base::fatal("Failed to obtain log directory: " + default_dir.error().detailed());
    const std::filesystem::path dir = args.override_log_path ? std::filesystem::path(*args.override_log_path) : *default_dir;
    if (args.list) list_sessions(dir);
    else print_session(dir, args);
}

}  // namespace quenda::process::log
