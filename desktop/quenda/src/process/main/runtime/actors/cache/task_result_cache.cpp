/*
 * Keeps task results as JSON files, one per key, in the `tasks` folder of the shared cache
 * directory. Each operation first works out the entry's path under the directory's lock, then does
 * its file work with the lock released. Reading and writing go through `spawn_blocking`, while
 * removal runs in place. A failure is logged here and ends as a miss or as no change, so a caller
 * gets no error to handle. The methods of `TaskResultCache` only forward to free coroutines.
 */
#include "process/main/runtime/actors/cache/cache_actor.hpp"

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/platform/replace_file.hpp>
#include <quenda/rt/runtime.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace quenda::process::main::runtime::actors::cache {
namespace fs = std::filesystem;
namespace {


// The entry file of `key`, or nothing when the cache is off (the warning is the caller's).
rt::Task<std::optional<fs::path>> entry_path(CacheDirectory cache_directory, std::string key) {
    auto locking = cache_directory->lock();
    auto slot = co_await locking;
    // The lock guard lives until this coroutine returns, so the path is built as a value of its
    // own and nothing refers to the slot afterwards.
    if (!*slot) co_return std::nullopt;
    co_return **slot / "tasks" / key;
}

base::Result<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(base::last_os_error().context("Failed to open " + path.string()));
    std::ostringstream out;
    // An empty file gives an empty string: inserting no characters marks only `out` as failed, and
    // `str()` does not look at that. The JSON step then decides about the text.
    out << in.rdbuf();
    if (in.bad()) return std::unexpected(base::last_os_error().context("Failed to read " + path.string()));
    return std::move(out).str();
}

// The entry takes its new contents at once: a reader, or a crash halfway, never sees a
// half-written entry.
base::Status write_whole_file(const fs::path& path, const std::string& bytes) {
    if (auto written = platform::replace_file(path, bytes, 0644); !written)
        return std::unexpected(std::move(written.error()).context("Failed to write " + path.string()));
    return {};
}

rt::Task<std::optional<task::TaskResult>> cache_get(CacheDirectory cache_directory, std::string key) {
    // Named first: the co_await rule (CONTRIBUTING.md).
    auto finding = entry_path(cache_directory, std::move(key));
    std::optional<fs::path> entry = co_await std::move(finding);
    if (!entry) {
        QLOG_WARN(kLogTarget, "Unable to get cache entry, no cache directory set");
        co_return std::nullopt;
    }
    // Any status error counts as a miss without a log line. An entry that disappears after this
    // check fails in the read below and is logged.
    std::error_code ec;
    (void)fs::status(*entry, ec);
    if (ec) co_return std::nullopt;  // never stored: a plain miss
    auto reading = rt::spawn_blocking([path = *entry] { return read_whole_file(path); });
    auto bytes = co_await reading;
    // Two results are nested: the outer one is `spawn_blocking`'s own, the inner one is that of
    // `read_whole_file`. The outer must be checked first, since it holds the inner.
    if (!bytes) {
        QLOG_ERROR(kLogTarget, "Failed to read task cache file: {}", bytes.error().message());
        co_return std::nullopt;
    }
    if (!*bytes) {
        QLOG_ERROR(kLogTarget, "Failed to read task cache file: {}", bytes->error().message());
        co_return std::nullopt;
    }
    auto result = json::from_text<task::TaskResult>(**bytes);
    if (!result) {
        QLOG_ERROR(kLogTarget, "Failed to deserialize task cache file: {}", result.error().message());
        co_return std::nullopt;
    }
    co_return std::move(*result);
}

rt::Task<void> cache_set(CacheDirectory cache_directory, std::string key, task::TaskResult value) {
    // Named first: the co_await rule (CONTRIBUTING.md).
    auto finding = entry_path(cache_directory, std::move(key));
    std::optional<fs::path> entry = co_await std::move(finding);
    if (!entry) {
        QLOG_WARN(kLogTarget, "Unable to set cache entry, no cache directory set");
        co_return;
    }
    // Serialized before the blocking call, so a value that cannot be written as JSON leaves the
    // present entry untouched.
    auto text = json::try_to_text(value);
    if (!text) {
        QLOG_ERROR(kLogTarget, "Failed to serialize task cache file: {}", text.error().message());
        co_return;
    }
    auto writing = rt::spawn_blocking([path = *entry, bytes = std::move(*text)] { return write_whole_file(path, bytes); });
    auto written = co_await writing;
    if (!written) {
        QLOG_ERROR(kLogTarget, "Failed to write task cache file: {}", written.error().message());
    } else if (!*written) {
        QLOG_ERROR(kLogTarget, "Failed to write task cache file: {}", written->error().message());
    }
}

rt::Task<void> cache_remove(CacheDirectory cache_directory, std::string key) {
    // Named first: the co_await rule (CONTRIBUTING.md).
    auto finding = entry_path(cache_directory, std::move(key));
    std::optional<fs::path> entry = co_await std::move(finding);
    if (!entry) {
        QLOG_WARN(kLogTarget, "Unable to remove cache entry, no cache directory set");
        co_return;
    }
    std::error_code ec;
    // `fs::remove` returns false without an error when there was no such file. That case is turned
    // into an error here, so removing an absent key is logged like other failures.
    if (!fs::remove(*entry, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) QLOG_ERROR(kLogTarget, "Failed to remove task cache file: {}", ec.message());
}

}  // namespace

// The free coroutine takes the directory handle by value, so the task's frame owns what it uses
// and does not depend on this object staying alive.
rt::Task<std::optional<task::TaskResult>> TaskResultCache::get(std::string key) const {
    return cache_get(cache_directory_, std::move(key));
}

rt::Task<void> TaskResultCache::set(std::string key, task::TaskResult value) const {
    return cache_set(cache_directory_, std::move(key), std::move(value));
}

rt::Task<void> TaskResultCache::remove(std::string key) const {
    return cache_remove(cache_directory_, std::move(key));
}

}  // namespace quenda::process::main::runtime::actors::cache
