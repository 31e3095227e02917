#include <quenda/log/gc.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/session_folder.hpp>
#include <quenda/log/session_lock.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <quenda/base/files_at.hpp>
#include <quenda/base/parse_int.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>

namespace quenda::log {
namespace {

constexpr const char* kTarget = "quenda_log::logger::gc";

struct Candidate {
    std::string name;
    std::int64_t number;
};

// Removes the session folder `name` of the log directory while holding its lock: the lock and
// the process files, then the folder. What is not the program's own session (any more) is left
// as it is, and so is anything that came into the folder since it was looked at: the folder
// then stays whole.
void remove_session(const FileHandle& logs, const std::filesystem::path& log_dir, const std::string& name) {
    const auto failed = [&](const std::string& why) {
        QLOG_ERROR(kTarget, "Failed to remove old log session directory GC: {}", why);
    };
    auto found = open_own_session(logs, name);
    if (auto* why = std::get_if<std::string>(&found)) {
        // Gone meanwhile: nothing to say.
        if (!why->empty()) failed(base::quoted_path(log_dir / name) + " is " + *why);
        return;
    }
    const auto& session = std::get<SessionFolder>(found);
    auto lock = try_lock_session(*session.folder);
    if (!lock) {
        QLOG_ERROR(kTarget, "Failed to acquire lock for log session directory GC: {}", lock.error().message());
        return;
    }
    // Looked at again under the lock: a writer may have added its file just before.
    auto entries = own_session_entries(*session.folder);
    if (auto* why = std::get_if<std::string>(&entries)) return failed(base::quoted_path(log_dir / name) + " is " + *why);
    for (const auto& entry : std::get<std::vector<FolderEntry>>(entries)) {
        if (::unlinkat(session.folder->fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
            return failed(base::last_os_error().message());
        }
    }
    // The folder is removed by its name only while the name is still the folder emptied.
    if (!base::holds_open(logs.fd(), name, session.folder->fd())) return;
    // Removed while the exclusive lock is held: a process joining the session waits.
    if (::unlinkat(logs.fd(), name.c_str(), AT_REMOVEDIR) != 0) failed(base::last_os_error().message());
}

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
    std::size_t passed_over = 0;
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
        if (!number) {
            QLOG_WARN(kTarget, "Skipping invalid session directory GC: {}", name);
            continue;
        }
        // Only the program's own sessions are sessions here. The log directory may be any
        // folder of the user's: a numbered folder of theirs is theirs, whatever it holds, and
        // so is whatever a link or a file at a session's name leads to; none is locked (no lock
        // is made wherever it leads), counted or removed.
        if (S_ISDIR((*entry)->mode) && std::holds_alternative<SessionFolder>(open_own_session(**logs, (*entry)->name))) {
            candidates.push_back({(*entry)->name, *number});
        } else {
            ++passed_over;
        }
    }
    // Told once a start, not once for each: a log directory of the user's may hold many.
    if (passed_over > 0) {
        QLOG_WARN(kTarget, "Skipping numbered entries that are not log sessions of this program GC: {}", passed_over);
    }
    if (candidates.size() <= keep) return;

    std::ranges::stable_sort(candidates, std::less<>{}, &Candidate::number);
    const std::size_t remove = candidates.size() - keep;
    for (std::size_t i = 0; i < remove; ++i) remove_session(**logs, log_dir, candidates[i].name);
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
