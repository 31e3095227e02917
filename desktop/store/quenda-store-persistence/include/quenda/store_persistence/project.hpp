#pragma once

// The project database: one project per SQLite file, "project.qdproj" in the project's
// folder. A save rewrites the whole project in one transaction; a load reads it back, also
// from rows older versions wrote, or fails whole at its first unreadable value.

#include <filesystem>
#include <memory>
#include <string>

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>
#include <quenda/store/model/model.hpp>

namespace quenda::store_persistence {

inline constexpr const char* kProjectDatabaseFileName = "project.qdproj";

// Opens (creating when missing) the project database at `path` and applies its pending
// migrations.
rt::Task<base::Result<sqlite_manager::SqliteManager>> open_project_database(std::filesystem::path path);

// Reads the project on the caller's transaction, which the caller drops afterwards: the
// first project row with only its own children, over the defaults of a new project. The
// error of a value that cannot be read names its table, the row's id and its column. The
// transaction must outlive the returned future.
[[nodiscard]] sqlite_manager::JobFuture<store::Project> load_project_tree(sqlite_manager::Transaction& transaction);

// The rows of a project as the load reads them, not yet parsed: read_project_rows makes the
// queries alone (the part of the load its drive answers), decode_project_rows the parsing of
// their values (work for the CPU alone, which needs no connection and no drive).
// load_project_tree is the two in one job.
struct ProjectRowTree;
struct ProjectRows {
    std::shared_ptr<const ProjectRowTree> tree;
};
// The rows on the caller's transaction, which must outlive the returned future. A query that
// fails ends the reads: its error is the one decode_project_rows gives once it has parsed what
// was read before it, so that the two give what load_project_tree gives.
[[nodiscard]] sqlite_manager::JobFuture<ProjectRows> read_project_rows(sqlite_manager::Transaction& transaction);
// The project of those rows, or the error load_project_tree gives for them.
[[nodiscard]] base::Result<store::Project> decode_project_rows(const ProjectRows& rows);

// Replaces every row of the eight project tables by the project's, in one transaction that
// is rolled back on any failure or when the save is abandoned. Logs nothing.
rt::Task<base::Status> save_project_tree(sqlite_manager::SqliteManager db, store::Project project);

// The name of the first project row, on a pooled connection.
rt::Task<base::Result<std::string>> get_project_name(sqlite_manager::SqliteManager db);

}  // namespace quenda::store_persistence
