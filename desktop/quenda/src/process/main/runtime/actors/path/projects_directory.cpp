#include "process/main/runtime/actors/path/projects_directory.hpp"

#include "util/paths.hpp"
#include "util/wait.hpp"

#include "util/directory.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace quenda::process::main::runtime::actors::path {
namespace fs = std::filesystem;
namespace {

using LoadedOverride = std::optional<std::string>;

using util::directory::has_entry;

fs::path candidate_path(const fs::path& base, std::string_view name, int attempt) {
    std::string file(name);
    if (attempt > 0) file += " " + std::to_string(attempt + 1);
    file += kBundleExtension;
    return base / file;
}

}  // namespace

rt::Task<base::Result<std::optional<LoadedOverride>>> loaded_projects_dir_override(store::StoreLock store) {
    auto reading = store->read();
    auto state = co_await reading;
    if (!state->root.settings.loaded) co_return std::optional<LoadedOverride>();
    co_return std::optional<LoadedOverride>(state->root.settings.override_projects_dir);
}

rt::Task<bool> settings_loaded_unless_quitting(store::StoreLock store, rt::CancellationToken quitting) {
    util::wait::Condition<LoadedOverride> loaded = [store] { return loaded_projects_dir_override(store); };
    auto waiting = util::wait::wait_for_condition_unless(std::move(loaded), kSettingsLoadedTimeout, std::move(quitting));
    const auto outcome = co_await std::move(waiting);
    co_return outcome && *outcome;
}

namespace {

// The projects folder the loaded settings give: their override when it is a folder, else the
// default one.
base::Result<fs::path> projects_directory_of(const LoadedOverride& folder) {
    if (folder) {
        std::error_code ec;
        if (fs::is_directory(*folder, ec)) return fs::path(*folder);
        QLOG_ERROR(kLogTarget,
                   "Override projects directory is not valid (does not exist or is not a directory): {}. Using default "
                   "directory.",
                   *folder);
    }
    return util::paths::default_projects_directory();
}

// One look at the settings for a wait without a time-out: their load having failed ends it.
rt::Task<base::Result<std::optional<LoadedOverride>>> loaded_or_failed(store::StoreLock store,
                                                                       rt::CancellationToken load_failed) {
    auto looking = loaded_projects_dir_override(std::move(store));
    auto loaded = co_await std::move(looking);
    if (loaded && !*loaded && load_failed.is_cancelled()) co_return base::fail("The settings could not be loaded");
    co_return loaded;
}

}  // namespace

rt::Task<base::Result<fs::path>> resolve_projects_directory(store::StoreManager manager) {
    const store::StoreLock store = manager.store();
    util::wait::Condition<LoadedOverride> loaded = [store] { return loaded_projects_dir_override(store); };
    auto waiting = util::wait::wait_for_condition(std::move(loaded), kSettingsLoadedTimeout);
    auto folder = co_await std::move(waiting);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    co_return projects_directory_of(*folder);
}

base::Result<fs::path> generate_project_path(const fs::path& base, std::string_view name) {
    for (int attempt = 0; attempt < kMaxCandidates; ++attempt) {
        fs::path candidate = candidate_path(base, name, attempt);
        if (!has_entry(candidate)) {
            std::error_code ec;
            fs::create_directories(base, ec);
            // The candidate itself is made exclusively: one that another creation made in
            // the meantime is taken, so two creations never share a folder.
            if (!ec && ::mkdir(candidate.c_str(), 0777) != 0) ec = std::error_code(errno, std::generic_category());
            if (!ec) return candidate;
            if (ec != std::errc::file_exists) {
                return base::fail("Failed to create project directory: " + candidate.string(), base::Error(ec.message()));
            }
        }
        QLOG_INFO(kLogTarget, "Project file already exists, generating a new one: {}", candidate.string());
    }
    return base::fail("Failed to generate a unique project path for: " + std::string(name));
}

rt::Task<base::Result<fs::path>> new_project_path(store::StoreManager manager, std::string name) {
    auto resolving = resolve_projects_directory(std::move(manager));
    auto folder = co_await std::move(resolving);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    co_return generate_project_path(*folder, name);
}

rt::Task<base::Result<fs::path>> new_project_path_once_settings_loaded(store::StoreManager manager, std::string name,
                                                                       SettingsWait wait) {
    const store::StoreLock store = manager.store();
    const rt::CancellationToken load_failed = wait.load_failed;
    util::wait::Condition<LoadedOverride> loaded = [store, load_failed] { return loaded_or_failed(store, load_failed); };
    auto waiting = util::wait::wait_for_condition_unless(std::move(loaded), wait.bound.value_or(rt::Duration::max()),
                                                         std::move(wait.quitting));
    auto waited = co_await std::move(waiting);
    if (!waited) co_return base::fail("The program is quitting");
    if (!*waited) co_return std::unexpected(std::move(waited->error()));
    auto folder = projects_directory_of(**waited);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    co_return generate_project_path(*folder, name);
}

}  // namespace quenda::process::main::runtime::actors::path
