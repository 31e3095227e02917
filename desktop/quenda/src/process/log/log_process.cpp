#include "process/log/log_process.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <quenda/base/fatal.hpp>
#include <quenda/log/session.hpp>
#include <quenda/rt/rt.hpp>

#include "process/log/watch.hpp"
#include "util/paths.hpp"

namespace quenda::process::log {
namespace {

namespace qlog = quenda::log;
using log_reader::SessionReader;

constexpr auto kNotYetPause = std::chrono::milliseconds(50);
// Blocks from this size up are mapped for themselves and given back to the system when freed.
constexpr int kMappedAllocation = 1024 * 1024;

// Listing lines are plain writes; one that cannot be written is fatal.
void write_listing(std::string_view text) {
    if (auto written = write_stdout(text); !written) {
        base::fatal("Failed to write to standard output: " + written.error().message());
    }
}

base::Result<std::vector<qlog::LogSession>> load_sessions(const std::filesystem::path& dir) {
    auto sessions = qlog::list_log_sessions(dir);
    if (!sessions) return base::fail("Failed to list sessions", sessions.error());
    return sessions;
}

// "Failed to list sessions: Not a directory (os error 20)": the message, then its cause.
std::string fatal_text(const base::Error& error) {
    const auto causes = error.causes();
    return causes.empty() ? error.message() : error.message() + ": " + causes.front();
}

void list_sessions(const std::filesystem::path& dir) {
    auto sessions = load_sessions(dir);
    if (!sessions) base::fatal(fatal_text(sessions.error()));
    write_listing(session_listing(*sessions));
}

// Ends with an error whose outer message is the fatal one.
rt::Task<base::Status> print_session(std::filesystem::path dir, cli::Log args) {
    auto sessions = load_sessions(dir);
    if (!sessions) co_return base::fail(sessions.error());
    if (sessions->empty()) {
        (void)write_stdout("No sessions found\n");
        co_return base::Status{};
    }
    const std::string wanted = args.session ? *args.session : sessions->back().id;
    const auto chosen = std::ranges::find(*sessions, wanted, &qlog::LogSession::id);
    if (chosen == sessions->end()) co_return base::fail("No session found with the given id");
    qlog::LogSession session = *chosen;

    auto known = std::make_shared<rt::Mutex<std::vector<qlog::LogSession>>>(std::move(*sessions));
    auto open = SessionReader::open(std::move(session));
    auto opened = co_await std::move(open);
    if (!opened) co_return base::fail("Failed to open session", opened.error());
    auto current = std::make_shared<rt::Mutex<std::shared_ptr<SessionReader>>>(std::move(*opened));

    if (args.watch) rt::spawn(follow_log_sessions(dir, known, current));  // detached: ends with the process

    auto printer = qlog::open_terminal_stdout();
    for (;;) {
        bool ended = false;
        {
            auto guard = co_await current->lock();
            std::shared_ptr<SessionReader> reader = *guard;
            auto next = co_await reader->next_record();
            if (auto* entry = std::get_if<log_reader::LogEntry>(&next)) {
                print_entry(*printer, *entry);
            } else if (std::holds_alternative<log_reader::NotYet>(next)) {
                co_await rt::sleep(kNotYetPause);
            } else {
                ended = true;
            }
        }
        if (ended) {
            if (!args.watch) co_return base::Status{};
            // Nothing to print until the watcher brings a newer session; it takes the lock
            // between passes.
            co_await rt::sleep(kNotYetPause);
        }
    }
}

}  // namespace

base::Status write_stdout(std::string_view text) {
    // The terminal stream's write loop, without colours: the text goes out as it is.
    qlog::TerminalStream out(STDOUT_FILENO, false);
    out.write(text);
    return out.flush();
}

std::string session_listing(const std::vector<qlog::LogSession>& sessions) {
    if (sessions.empty()) return "No sessions found\n";
    std::string out = "Sessions:\n";
    for (const auto& s : sessions) out += fmt::format(" - {} ({})\n", s.id, qlog::format_session_timestamp(s));
    return out;
}

void print_entry(qlog::TerminalStream& printer, const log_reader::LogEntry& entry) {
    const qlog::Level level = entry.level >= 2 && entry.level <= 5 ? static_cast<qlog::Level>(entry.level) : qlog::Level::Error;
    (void)qlog::write_terminal_line(printer, qlog::format_record_time(entry.time), level, *entry.name, entry.pid, entry.args);
}

std::string new_session_notice(std::string_view id) {
    return fmt::format("\n\nDETECTED NEW SESSION: {}, SWITCHING TO IT\n\n\n", id);
}

void run_log_process(const cli::Log& args) {
    // A record line may hold up to 16 MiB. Its buffers are made and freed on whichever worker
    // runs its file's task, and a worker's heap keeps what it freed for that worker alone: over
    // a file of long records every worker came to keep a record or two, some 400 MB between
    // them. (Setting the size also stops the allocator from raising it as such blocks go.)
    (void)::mallopt(M_MMAP_THRESHOLD, kMappedAllocation);
    auto runtime = rt::Runtime::multi_thread();
    if (!runtime) base::fatal("Failed to create the asynchronous runtime: " + runtime.error().detailed());

    auto default_dir = util::paths::log_directory();
    if (!default_dir) base::fatal("Failed to obtain log directory: " + default_dir.error().detailed());
    // An override is used as given: neither created nor inspected here.
    const std::filesystem::path dir = args.override_log_path ? std::filesystem::path(*args.override_log_path) : *default_dir;

    if (args.list) {
        list_sessions(dir);
        return;
    }
    auto printed = runtime->block_on(print_session(dir, args));
    if (!printed) base::fatal(fatal_text(printed.error()));
}

}  // namespace quenda::process::log
