#include "process/log/watch.hpp"

#include <algorithm>
#include <chrono>

#include <quenda/base/fatal.hpp>
#include <quenda/rt/time.hpp>

namespace quenda::process::log {
namespace {

namespace qlog = quenda::log;
using log_reader::SessionReader;

constexpr auto kWatchPeriod = std::chrono::milliseconds(500);

// The session with the latest start; the one listed last among equals.
const qlog::LogSession* newest_of(const std::vector<qlog::LogSession>& sessions) {
    const qlog::LogSession* newest = nullptr;
    for (const auto& s : sessions)
        if (!newest || s.timestamp >= newest->timestamp) newest = &s;
    return newest;
}

}  // namespace

rt::Task<void> follow_log_sessions(std::filesystem::path dir, KnownSessions known, CurrentReader current) {
    for (;;) {
        co_await rt::sleep(kWatchPeriod);
        auto listing = qlog::list_log_sessions(dir);
        if (!listing) base::fatal("Failed to list sessions: " + listing.error().message());
        const qlog::LogSession* newest = newest_of(*listing);
        if (!newest) continue;

        auto known_guard = co_await known->lock();
        const bool seen = std::ranges::any_of(*known_guard, [&](const qlog::LogSession& s) { return s.id == newest->id; });
        if (!known_guard->empty() && seen) continue;

        // A session that was not there before and is now the newest: a new run has started.
        qlog::LogSession session = *newest;
        *known_guard = std::move(*listing);
        (void)write_stdout(new_session_notice(session.id));  // a notice that cannot be shown is dropped
        auto open = SessionReader::open(std::move(session));
        auto opened = co_await std::move(open);
        if (!opened) base::fatal("Failed to open session: " + opened.error().message());
        auto reader_guard = co_await current->lock();
        *reader_guard = std::move(*opened);
    }
}

}  // namespace quenda::process::log
