#include "process/main/runtime/actors/cache/cache_actor.hpp"

#include "util/paths.hpp"
#include "util/version.hpp"

#include <quenda/base/utf8.hpp>
#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace quenda::process::main::runtime::actors::cache {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr auto kGcPeriod = std::chrono::seconds(60);
constexpr auto kStaleFolderDelay = std::chrono::seconds(10);
constexpr std::size_t kQueueCapacity = 8;

base::Error fs_error(const std::error_code& ec) { return base::Error(ec.message()); }

base::Status ensure_folder(const fs::path& folder, const char* what) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    fs::create_directories(folder, ec);
    if (ec) return base::fail(std::string(what) + folder.string(), fs_error(ec));
    return {};
}

// Steps 1 to 4 of the start: the version folder and its "tasks" folder.
base::Result<fs::path> make_version_folder(const CacheLocation& location) {
    const fs::path version = location.root / (location.version + "___" + location.scope);
    if (auto made = ensure_folder(version, "Failed to create version cache directory: "); !made)
        return std::unexpected(std::move(made.error()));
    QLOG_INFO(kLogTarget, "Initializing cache in {}", version.string());
    if (auto made = ensure_folder(version / "tasks", "Failed to create tasks directory: "); !made)
        return std::unexpected(std::move(made.error()));
    return version;
}

struct GcRecord {
    fs::path path;
    std::uint64_t size = 0;
    fs::file_time_type modified;
};

base::Result<std::vector<GcRecord>> list_entries(const fs::path& tasks) {
    std::vector<GcRecord> records;
    std::error_code ec;
    fs::directory_iterator it(tasks, ec);
    if (ec) return base::fail("Failed to list " + tasks.string(), fs_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        GcRecord r{entry.path(), 0, {}};
        r.size = entry.file_size(ec);
        if (!ec) r.modified = entry.last_write_time(ec);
        if (ec) return base::fail("Failed to read the metadata of " + entry.path().string(), fs_error(ec));
        records.push_back(std::move(r));
    }
    if (ec) return base::fail("Failed to list " + tasks.string(), fs_error(ec));
    return records;
}

// The GC trigger: at most one collection at a time, and none within a minute of the last
// one that deleted entries.
void trigger_gc(const CacheGcConfig& config, const CacheDirectory& cache_directory, const GcLock& gc_lock,
                const std::optional<rt::Instant>& last_gc, const rt::mpsc::Sender<CacheActorRequest>& self) {
    if (!gc_lock->try_lock()) return;  // released at once: only asks whether a collection runs
    if (last_gc && std::chrono::duration_cast<std::chrono::seconds>(rt::current_clock().now() - *last_gc) < kGcPeriod)
        return;
    rt::spawn_blocking([config, cache_directory, gc_lock, self] {
        run_cache_gc_task(config, cache_directory, gc_lock, self);
    });
}

}  // namespace

base::Result<CacheLocation> default_cache_location() {
    auto root = util::paths::cache_directory();
    if (!root) return std::unexpected(std::move(root.error()));
    return CacheLocation{*root, util::kVersion,
                         std::string(execution_scope::to_text(execution_scope::execution_scope()))};
}

CacheActorHandle init_cache_actor(CacheLocation location) {
    auto [tx, rx] = rt::mpsc::channel<CacheActorRequest>(kQueueCapacity);
    CacheActorHandle handle{tx, std::make_shared<rt::Mutex<std::optional<fs::path>>>()};
    rt::spawn(run_cache_actor(std::move(rx), tx, handle.cache_directory, std::move(location)));
    return handle;
}

rt::Task<void> run_cache_actor(rt::mpsc::Receiver<CacheActorRequest> requests, rt::mpsc::Sender<CacheActorRequest> self,
                               CacheDirectory cache_directory, CacheLocation location) {
    auto version = make_version_folder(location);
    if (!version) {
        QLOG_ERROR(kLogTarget, "Failed to initialize cache actor: {}", version.error().message());
        co_return;
    }
    {
        auto locking = cache_directory->lock();
        auto slot = co_await locking;
        *slot = *version;
    }
    const CacheGcConfig config;
    const GcLock gc_lock = std::make_shared<rt::Mutex<>>();
    std::optional<rt::Instant> last_gc;
    rt::spawn(remove_stale_cache_folders_task(location));

    rt::Interval ticks(kGcPeriod, rt::MissedTickBehavior::Burst, rt::current_clock());
    for (;;) {
        // Named first: the co_await rule (CONTRIBUTING.md).
        auto tick = ticks.tick();
        auto next = requests.recv();
        auto either = rt::select(tick, next);
        auto event = co_await either;
        if (event.index() == 0) {
            auto sending = self.send(CacheActorRequest::RunGc);
            auto sent = co_await sending;
            if (!sent) co_return;
            continue;
        }
        std::optional<CacheActorRequest>& request = std::get<1>(event);
        if (!request) co_return;  // every sender is gone
        if (*request == CacheActorRequest::RunGc)
            trigger_gc(config, cache_directory, gc_lock, last_gc, self);
        else
            last_gc = rt::current_clock().now();
    }
}

base::Status collect_garbage(CacheGcConfig config, const CacheDirectory& cache_directory, const GcLock& gc_lock,
                             const rt::mpsc::Sender<CacheActorRequest>& self) {
    QLOG_DEBUG(kLogTarget, "Starting cache GC");
    auto held = gc_lock->blocking_lock();
    std::optional<fs::path> version;
    {
        auto slot = cache_directory->blocking_lock();
        version = *slot;
    }
    if (!version) {
        QLOG_WARN(kLogTarget, "Unable to perform cache GC, no cache directory set");
        return {};
    }
    auto records = list_entries(*version / "tasks");
    if (!records) return std::unexpected(std::move(records.error()));
    // Newest first; of equal times the one listed first ends up last, so it goes first.
    std::stable_sort(records->begin(), records->end(),
                     [](const GcRecord& a, const GcRecord& b) { return a.modified < b.modified; });
    std::reverse(records->begin(), records->end());

    std::uint64_t total = 0;
    for (const GcRecord& r : *records) total += r.size;
    const std::uint64_t limit = config.max_size_mb * kMiB;
    std::size_t kept = records->size();
    if (total <= limit && kept <= config.max_entries) return {};
    QLOG_INFO(kLogTarget, "Removing old entries from cache (current size: {} MB, current entries: {})", total / kMiB,
              kept);
    std::size_t removed = 0;
    while (kept > 0 && (total > limit || kept > config.max_entries)) {
        const GcRecord& oldest = (*records)[kept - 1];
        std::error_code ec;
        fs::remove(oldest.path, ec);
        if (ec) return base::fail("Failed to remove " + oldest.path.string(), fs_error(ec));
        total -= oldest.size;
        --kept;
        ++removed;
    }
    QLOG_INFO(kLogTarget, "Cache GC completed, removed {} entries (total size: {} MB, total entries: {})", removed,
              total / kMiB, kept);
    if (!self.blocking_send(CacheActorRequest::GcFinished)) return base::fail("channel closed");
    return {};
}

void run_cache_gc_task(CacheGcConfig config, const CacheDirectory& cache_directory, const GcLock& gc_lock,
                       const rt::mpsc::Sender<CacheActorRequest>& self) {
    if (auto done = collect_garbage(config, cache_directory, gc_lock, self); !done)
        QLOG_ERROR(kLogTarget, "Failed to perform cache GC: {}", done.error().message());
}

base::Result<std::vector<fs::path>> other_version_cache_folders(const fs::path& root, std::string_view version,
                                                                std::string_view scope) {
    std::vector<fs::path> stale;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return base::fail("Failed to list " + root.string(), fs_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const fs::file_status status = entry.symlink_status(ec);
        if (ec) return base::fail("Failed to read " + entry.path().string(), fs_error(ec));
        if (!fs::is_directory(status) && !fs::is_symlink(status)) continue;
        if (!entry.path().has_filename())
            return base::fail("Failed to obtain the filename for the cache directory: " + entry.path().string());
        const std::string name = base::to_utf8_lossy(entry.path().filename().native());
        const std::size_t first = name.find("___");
        if (first == std::string::npos) continue;
        const std::size_t second = name.find("___", first + 3);
        const std::string_view folder_version = std::string_view(name).substr(0, first);
        const std::string_view folder_scope =
            std::string_view(name).substr(first + 3, second == std::string::npos ? std::string::npos : second - first - 3);
        if (folder_version != version && folder_scope == scope) stale.push_back(entry.path());
    }
    if (ec) return base::fail("Failed to list " + root.string(), fs_error(ec));
    return stale;
}

base::Status remove_stale_cache_folders(const std::vector<fs::path>& folders) {
    QLOG_INFO(kLogTarget, "Removing stale cache folders: {}", json::debug_text(folders));
    for (const fs::path& folder : folders) {
        QLOG_INFO(kLogTarget, "Removing cache folder: {}", folder.string());
        std::error_code ec;
        // remove_all removes a link itself, never what it points to, here and inside.
        fs::remove_all(folder, ec);
        if (ec) return base::fail("Failed to remove " + folder.string(), fs_error(ec));
    }
    return {};
}

void remove_stale_cache_folders_blocking(const std::vector<fs::path>& folders) {
    if (auto removed = remove_stale_cache_folders(folders); !removed)
        QLOG_ERROR(kLogTarget, "Failed to remove stale cache folders: {}", removed.error().message());
}

rt::Task<void> remove_stale_cache_folders_task(CacheLocation location) {
    auto delay = rt::sleep(kStaleFolderDelay);
    co_await delay;
    auto folders = other_version_cache_folders(location.root, location.version, location.scope);
    if (!folders) {
        QLOG_ERROR(kLogTarget, "Failed to get other version cache folders: {}", folders.error().message());
        co_return;
    }
    if (folders->empty()) co_return;
    auto removal = rt::spawn_blocking([list = std::move(*folders)] { remove_stale_cache_folders_blocking(list); });
    co_await removal;
}

}  // namespace quenda::process::main::runtime::actors::cache
