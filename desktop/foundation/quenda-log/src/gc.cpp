#include <quenda/log/gc.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/session_folder.hpp>
#include <quenda/log/session_lock.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <quenda/base/parse_int.hpp>
#include <quenda/base/utf8.hpp>

namespace quenda::log {
namespace {

constexpr const char* kTarget = "quenda_log::logger::gc";

struct Candidate {
    std::filesystem::path path;
    std::int64_t number;
};

}  // namespace

void log_gc(const std::filesystem::path& log_dir, std::size_t keep) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (const auto st = fs::status(log_dir, ec); ec || !fs::exists(st)) return;

    auto logs = open_folder(log_dir, true);
    auto listing = logs ? FolderListing::open(**logs) : base::fail(logs.error());
    if (!listing) {
        QLOG_ERROR(kTarget, "Failed to read log directory: {}", listing.error().message());
        return;
    }
    std::vector<Candidate> candidates;
    for (;;) {
        auto entry = listing->next();
        if (!entry) {
            // The listing cannot go on past an entry it failed to read.
            QLOG_ERROR(kTarget, "Failed to read log directory entry for GC: {}", entry.error().message());
            break;
        }
        if (!*entry) break;
        if (is_moved_aside_session_name((*entry)->name)) continue;
        const std::string name = base::to_utf8_lossy((*entry)->name);
        auto number = base::parse_int<std::int64_t>(name);
        // Only a folder is a session: a link or a file at a session's name is never locked,
        // so no lock is made wherever it leads, and never removed.
        if (number && S_ISDIR((*entry)->mode)) {
            candidates.push_back({log_dir / (*entry)->name, *number});
        } else {
            QLOG_WARN(kTarget, "Skipping invalid session directory GC: {}", name);
        }
    }
    if (candidates.size() <= keep) return;

    std::ranges::stable_sort(candidates, std::less<>{}, &Candidate::number);
    const std::size_t remove = candidates.size() - keep;
    for (std::size_t i = 0; i < remove; ++i) {
        const auto& candidate = candidates[i];
        auto lock = try_lock_session(candidate.path);
        if (!lock) {
            QLOG_ERROR(kTarget, "Failed to acquire lock for log session directory GC: {}", lock.error().message());
            continue;
        }
        // Removed while the exclusive lock is held: a process joining the session waits.
        fs::remove_all(candidate.path, ec);
        if (ec) {
            QLOG_ERROR(kTarget, "Failed to remove old log session directory GC: {}",
                       base::os_error(ec.value()).message());
        }
        lock->release();
    }
}

void spawn_log_gc(std::filesystem::path log_dir, std::size_t keep) {
    try {
        std::thread thread([dir = std::move(log_dir), keep] {
            pthread_setname_np(pthread_self(), "log-gc");
            log_gc(dir, keep);
        });
        thread.detach();
    } catch (const std::system_error& e) {
        QLOG_ERROR(kTarget, "Failed to spawn log GC thread: {}", base::os_error(e.code().value()).message());
    }
}

}  // namespace quenda::log
