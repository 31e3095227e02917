#include <quenda/log/gc.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/session_lock.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <quenda/base/parse_int.hpp>

#include "lossy_name.hpp"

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

    fs::directory_iterator it(log_dir, ec);
    if (ec) {
        QLOG_ERROR(kTarget, "Failed to read log directory: {}", base::os_error(ec.value()).message());
        return;
    }
    std::vector<Candidate> candidates;
    for (const fs::directory_iterator end; it != end;) {
        const std::string name = detail::lossy_file_name(it->path());
        if (auto number = base::parse_int<std::int64_t>(name)) {
            candidates.push_back({it->path(), *number});
        } else {
            QLOG_WARN(kTarget, "Skipping invalid session directory GC: {}", name);
        }
        it.increment(ec);
        if (ec) {
            // The listing cannot go on past an entry it failed to read.
            QLOG_ERROR(kTarget, "Failed to read log directory entry for GC: {}", base::os_error(ec.value()).message());
            break;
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
