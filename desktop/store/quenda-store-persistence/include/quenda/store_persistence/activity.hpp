#pragma once

// The activity record, kept in "activity.db" as one key/value row per stored field.

#include <filesystem>

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/store/model/model.hpp>

namespace quenda::store_persistence {

class ActivityStorage {
public:
    static rt::Task<base::Result<ActivityStorage>> open(std::filesystem::path path);

    // The stored record over its starting values, with `loaded` set.
    [[nodiscard]] rt::Task<base::Result<store::Activity>> load() const;
    // Replaces the stored record; also empties `recent_projects`.
    [[nodiscard]] rt::Task<base::Status> save(store::Activity activity) const;

private:
    explicit ActivityStorage(sqlite_manager::SqliteManager db) : db_(std::move(db)) {}
    sqlite_manager::SqliteManager db_;
};

}  // namespace quenda::store_persistence
