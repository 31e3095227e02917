/*
 * Finds the folder for new projects and makes a fresh bundle folder in it. The request first waits
 * until the settings are loaded, then chooses between their override and the default folder, and
 * last tries numbered names until one can be made. Work on a drive goes through
 * `folder_calls::call`, with the folder concerned as its first argument, so that the coroutines
 * here do not block on it themselves. The ways in differ in how they wait:
 * `resolve_projects_directory` has a fixed time-out, the others follow the caller's
 * `SettingsWait`.
 */
#include "process/main/runtime/actors/path/projects_directory.hpp"

#include "util/paths.hpp"
#include "util/wait.hpp"

#include "util/directory.hpp"

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace quenda::process::main::runtime::actors::path {
namespace fs = std::filesystem;
namespace {

using LoadedOverride = std::optional<std::string>;

using util::directory::has_entry;

}  // namespace

fs::path candidate_path(const fs::path& base, std::string_view name, int attempt) {
    std::string file(name);
    if (attempt > 0) file += " " + std::to_string(attempt + 1);
    // The extension is appended as text, not set with replace_extension, so a dot in the name
    // survives: "v1.2" becomes "v1.2.qdprojbundle".
    file += kBundleExtension;
    return base / file;
}

// The two optionals must not be merged: an empty outer one means "not loaded yet, look again",
// while an outer one holding an empty inner one means "loaded, and there is no override", which
// ends the wait.
rt::Task<base::Result<std::optional<LoadedOverride>>> loaded_projects_dir_override(store::StoreLock store) {
    auto reading = store->read();
    auto state = co_await reading;
    if (!state->root.settings.loaded) co_return std::optional<LoadedOverride>();
    co_return std::optional<LoadedOverride>(state->root.settings.override_projects_dir);
}

rt::Task<base::Result<fs::path>> default_projects_directory() {
    // The path is worked out first, without the call, because the call needs it to know which
    // folder it is about. The lambda below then gets the folder itself.
    auto where = util::paths::default_projects_directory_path();
    if (!where) co_return std::unexpected(std::move(where.error()));
    std::function<base::Result<fs::path>()> ensure = [] { return util::paths::default_projects_directory(); };
    auto ensuring = folder_calls::call<fs::path>(*where, std::move(ensure));
    co_return co_await std::move(ensuring);
}

namespace {

// The projects folder the loaded settings give: their override when it is a folder, else the
// default one. Each look is a call about that folder: an override whose drive does not answer
// fails the request naming it rather than sending the projects elsewhere.
rt::Task<base::Result<fs::path>> projects_directory_of(LoadedOverride folder) {
    if (folder) {
        const fs::path chosen = *folder;
        std::function<base::Result<bool>()> look = [chosen]() -> base::Result<bool> {
            std::error_code ec;
            // The overload with an error code does not throw; a path that cannot be examined reads
            // as false and leads to the default folder. Only a failure of the call itself, checked
            // below, fails the request.
            return fs::is_directory(chosen, ec);
        };
        auto looking = folder_calls::call<bool>(chosen, std::move(look));
        auto is_folder = co_await std::move(looking);
        if (!is_folder) co_return std::unexpected(std::move(is_folder.error()));
        if (*is_folder) co_return chosen;
        QLOG_ERROR(kLogTarget,
                   "Override projects directory is not valid (does not exist or is not a directory): {}. Using default "
                   "directory.",
                   *folder);
    }
    auto defaulting = default_projects_directory();
    co_return co_await std::move(defaulting);
}

// One look at the settings for a wait without a time-out: their load having failed ends it.
rt::Task<base::Result<std::optional<LoadedOverride>>> loaded_or_failed(store::StoreLock store,
                                                                       rt::CancellationToken load_failed) {
    auto looking = loaded_projects_dir_override(std::move(store));
    auto loaded = co_await std::move(looking);
    // Loaded settings win over the failure signal: it is looked at only when this look succeeded
    // and found nothing loaded. Without this check a wait that has no bound would go on after the
    // load had failed.
    if (loaded && !*loaded && load_failed.is_cancelled()) co_return base::fail("The settings could not be loaded");
    co_return loaded;
}

}  // namespace

rt::Task<base::Result<fs::path>> resolve_projects_directory(store::StoreManager manager) {
    const store::StoreLock store = manager.store();
    // The condition keeps its own copy of the store lock and hands a new copy to each look, so it
    // can be asked again and again.
    util::wait::Condition<LoadedOverride> loaded = [store] { return loaded_projects_dir_override(store); };
    auto waiting = util::wait::wait_for_condition(std::move(loaded), kSettingsLoadedTimeout);
    auto folder = co_await std::move(waiting);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto choosing = projects_directory_of(std::move(*folder));
    co_return co_await std::move(choosing);
}

base::Result<fs::path> generate_project_path(const fs::path& base, std::string_view name) {
    // Attempts 0 to 99 give the plain name and then the suffixes " 2" to " 100".
    for (int attempt = 0; attempt < kMaxCandidates; ++attempt) {
        fs::path candidate = candidate_path(base, name, attempt);
        // This look only skips names known to be taken; the mkdir below is what decides, since a
        // folder can appear between the two.
        if (!has_entry(candidate)) {
            std::error_code ec;
            // A base that already exists is no error here, so repeating this for a later candidate
            // does no harm. When it fails, mkdir is not tried and its error is the one reported.
            fs::create_directories(base, ec);
            // The candidate itself is made exclusively: one that another creation made in
            // the meantime is taken, so two creations never share a folder.
            if (!ec && ::mkdir(candidate.c_str(), 0777) != 0) ec = std::error_code(errno, std::generic_category());
            if (!ec) return candidate;
            // Only "already exists" moves on to the next name. Another error, such as a missing
            // right to write, would most likely meet the next names too, so it ends the search at
            // once.
            if (ec != std::errc::file_exists) {
                return base::fail("Failed to create project directory: " + candidate.string(), base::Error(ec.message()));
            }
        }
        QLOG_INFO(kLogTarget, "Project file already exists, generating a new one: {}", candidate.string());
    }
    return base::fail("Failed to generate a unique project path for: " + std::string(name));
}

rt::Task<base::Result<fs::path>> new_bundle_folder(fs::path base, std::string name) {
    // The lambda copies `base` and `name`, because `base` itself is moved into the call below.
    std::function<base::Result<fs::path>()> placing = [base, name] { return generate_project_path(base, name); };
    // A folder made after its creation gave up on it is nobody's: taken away again while it is
    // still the empty folder made.
    std::function<void(base::Result<fs::path>)> unclaimed = [](base::Result<fs::path> made) {
        if (made) (void)::rmdir(made->c_str());
    };
    auto calling = folder_calls::call<fs::path>(std::move(base), std::move(placing), std::move(unclaimed));
    co_return co_await std::move(calling);
}

rt::Task<base::Result<LoadedOverride>> projects_dir_override_once_settings_loaded(store::StoreLock store,
                                                                                  SettingsWait wait) {
    const rt::CancellationToken load_failed = wait.load_failed;
    util::wait::Condition<LoadedOverride> loaded = [store, load_failed] { return loaded_or_failed(store, load_failed); };
    // A wait without a bound is expressed as the longest duration there is, so one wait function
    // serves both cases.
    auto waiting = util::wait::wait_for_condition_unless(std::move(loaded), wait.bound.value_or(rt::Duration::max()),
                                                         std::move(wait.quitting));
    auto waited = co_await std::move(waiting);
    // There are two layers of answer: an empty `waited` means that the quit came first, while a
    // time-out or a failed load arrives as the error inside it and is passed on below.
    if (!waited) co_return base::fail("The program is quitting");
    co_return std::move(*waited);
}

// Differs from `resolve_projects_directory` only in the wait; the choice between override and
// default folder is the same function, so both give the same folder for the same settings.
rt::Task<base::Result<fs::path>> projects_folder_once_settings_loaded(store::StoreManager manager, SettingsWait wait) {
    auto waiting = projects_dir_override_once_settings_loaded(manager.store(), std::move(wait));
    auto folder = co_await std::move(waiting);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto choosing = projects_directory_of(std::move(*folder));
    co_return co_await std::move(choosing);
}

rt::Task<base::Result<fs::path>> new_project_path_once_settings_loaded(store::StoreManager manager, std::string name,
                                                                       SettingsWait wait) {
    auto resolving = projects_folder_once_settings_loaded(std::move(manager), std::move(wait));
    auto folder = co_await std::move(resolving);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    // The folder is made only after the wait and the choice have succeeded, so a request that
    // fails earlier leaves no bundle folder behind.
    auto placing = new_bundle_folder(std::move(*folder), std::move(name));
    co_return co_await std::move(placing);
}

}  // namespace quenda::process::main::runtime::actors::path
