#pragma once

// Shared pieces of the project database tests: opening, saving and loading a project file
// in one call, the projects they save, and what a load gives back for a saved project.

#include <filesystem>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/store/model/model.hpp>

namespace project_test {

using Rows = std::vector<std::vector<std::string>>;

// Opens (creating and migrating) the database at `path` and nothing more.
quenda::base::Status open(const std::filesystem::path& path);
quenda::base::Status save(const std::filesystem::path& path, quenda::store::Project project);
quenda::base::Result<quenda::store::Project> load(const std::filesystem::path& path);
quenda::base::Result<std::string> project_name(const std::filesystem::path& path);

// A project holding every variant of every stored value, with fields that are not stored
// set too.
quenda::store::Project every_variant_project();
// A project of three scenes, each with a take of two clips and a segment, its ids and
// texts starting with `tag`.
quenda::store::Project three_scene_project(const std::string& tag);
// The project a load gives back for a saved one: the fields that are not stored at their
// defaults.
quenda::store::Project as_loaded(const quenda::store::Project& saved);

// Every row of every project table, each column as text, sorted.
Rows all_rows(const std::filesystem::path& path);

}  // namespace project_test
