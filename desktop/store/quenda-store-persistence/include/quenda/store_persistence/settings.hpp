#pragma once

// The user's settings, kept in "settings.db" as one key/value row per field.

#include <filesystem>

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/store/model/model.hpp>

namespace quenda::store_persistence {

class SettingsStorage {
public:
    // Opens (creating when missing) the settings database at `path`.
    static rt::Task<base::Result<SettingsStorage>> open(std::filesystem::path path);

    // The stored settings over their defaults, with `loaded` set.
    [[nodiscard]] rt::Task<base::Result<store::Settings>> load() const;
    // Replaces the stored settings by `settings`, all 22 keys.
    [[nodiscard]] rt::Task<base::Status> save(store::Settings settings) const;

private:
    explicit SettingsStorage(sqlite_manager::SqliteManager db) : db_(std::move(db)) {}
    sqlite_manager::SqliteManager db_;
};

}  // namespace quenda::store_persistence
