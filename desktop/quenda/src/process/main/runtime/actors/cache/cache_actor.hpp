#pragma once

// The task-result cache: one file per cached result under
// <cache root>/<version>___<scope>/tasks/<request hash>. The actor makes the version folder,
// keeps the "tasks" folder under its size and entry limits every minute, and removes the
// folders other versions of this scope left behind; lookups and stores go through
// TaskResultCache, which works on the folder directly.

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/task/families.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::cache {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::cache";

enum class CacheActorRequest : std::uint8_t { RunGc, GcFinished };

// The version folder, absent until the actor has made it (and for good when it could not).
using CacheDirectory = std::shared_ptr<rt::Mutex<std::optional<std::filesystem::path>>>;
using GcLock = std::shared_ptr<rt::Mutex<>>;

struct CacheActorHandle {
    rt::mpsc::Sender<CacheActorRequest> requests;
    CacheDirectory cache_directory;
};

// Where the cache lives: the root, and the running version and execution scope that name
// the version folder ("0.16.0___prod").
struct CacheLocation {
    std::filesystem::path root;
    std::string version;
    std::string scope;
};

// The program's own: the cache directory, its version and its execution scope.
base::Result<CacheLocation> default_cache_location();

struct CacheGcConfig {
    std::uint64_t max_size_mb = 1024;
    std::uint64_t max_entries = 10000;
};

// Starts the actor on the current runtime.
CacheActorHandle init_cache_actor(CacheLocation location);

rt::Task<void> run_cache_actor(rt::mpsc::Receiver<CacheActorRequest> requests, rt::mpsc::Sender<CacheActorRequest> self,
                               CacheDirectory cache_directory, CacheLocation location);

// One collection (on a blocking thread): deletes the oldest entries until both limits
// hold, then reports GcFinished when it deleted any.
base::Status collect_garbage(CacheGcConfig config, const CacheDirectory& cache_directory, const GcLock& gc_lock,
                             const rt::mpsc::Sender<CacheActorRequest>& self);
// As collect_garbage, logging its failure.
void run_cache_gc_task(CacheGcConfig config, const CacheDirectory& cache_directory, const GcLock& gc_lock,
                       const rt::mpsc::Sender<CacheActorRequest>& self);

// The folders of the root left by other versions of the running scope, in listing order.
// Only the root's own entries are looked at, and links are never followed: a link whose
// name marks it stale is listed (and then removed as a link, never its target).
base::Result<std::vector<std::filesystem::path>> other_version_cache_folders(const std::filesystem::path& root,
                                                                             std::string_view version,
                                                                             std::string_view scope);
base::Status remove_stale_cache_folders(const std::vector<std::filesystem::path>& folders);
void remove_stale_cache_folders_blocking(const std::vector<std::filesystem::path>& folders);

// Waits 10 s, then lists and removes the stale folders (on the blocking pool).
rt::Task<void> remove_stale_cache_folders_task(CacheLocation location);

// The task framework's view of the cache. A failing cache behaves as an empty one: every
// failure is logged here and none reaches the caller.
class TaskResultCache {
public:
    explicit TaskResultCache(const CacheActorHandle& handle) : cache_directory_(handle.cache_directory) {}

    [[nodiscard]] rt::Task<std::optional<quenda::task::TaskResult>> get(std::string key) const;
    [[nodiscard]] rt::Task<void> set(std::string key, quenda::task::TaskResult value) const;
    [[nodiscard]] rt::Task<void> remove(std::string key) const;

private:
    CacheDirectory cache_directory_;
};

}  // namespace quenda::process::main::runtime::actors::cache
