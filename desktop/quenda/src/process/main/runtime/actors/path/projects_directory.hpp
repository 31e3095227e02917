#pragma once

// Where new projects go: the projects folder (the user's override once the settings are
// loaded and when it is a folder, else the default one), and a fresh bundle folder in it
// named after the project, with " 2" up to " 100" before the extension when taken.

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::process::main::runtime::actors::path {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::path";
inline constexpr std::string_view kBundleExtension = ".qdprojbundle";
inline constexpr std::chrono::seconds kSettingsLoadedTimeout{5};
inline constexpr int kMaxCandidates = 100;

// One look at the settings: nothing until they are loaded, then the override (itself
// optional: no override).
[[nodiscard]] rt::Task<base::Result<std::optional<std::optional<std::string>>>> loaded_projects_dir_override(
    store::StoreLock store);

// Waits up to 5 s for the settings to be loaded ("Unable to wait for condition, timed out"),
// then answers the override when it is an existing folder, else the default projects folder;
// each look at the drive within the bound of the folder calls.
[[nodiscard]] rt::Task<base::Result<std::filesystem::path>> resolve_projects_directory(store::StoreManager manager);

// The default projects folder, made when missing, as one call about it within the bound.
[[nodiscard]] rt::Task<base::Result<std::filesystem::path>> default_projects_directory();

// Candidate `attempt` (from 0) of a bundle folder for `name` in `base`: "<name>.qdprojbundle",
// then "<name> 2.qdprojbundle" up to " 100". Touches no drive.
[[nodiscard]] std::filesystem::path candidate_path(const std::filesystem::path& base, std::string_view name, int attempt);

// Creates and answers the first free candidate bundle folder in `base` (the parents with
// it). A candidate that exists, or appears before it is made, counts as taken. Blocks on the
// drive: new_bundle_folder makes it as a call about `base` within the bound.
[[nodiscard]] base::Result<std::filesystem::path> generate_project_path(const std::filesystem::path& base,
                                                                        std::string_view name);
[[nodiscard]] rt::Task<base::Result<std::filesystem::path>> new_bundle_folder(std::filesystem::path base,
                                                                              std::string name);

// How long a request waits for the settings: for as long as they load, unless their load has
// failed ("The settings could not be loaded") or the quit has begun ("The program is quitting").
// A slow drive under the settings' database makes a request wait, not fail.
struct SettingsWait {
    rt::CancellationToken quitting;
    rt::CancellationToken load_failed;
    // At most this long ("Unable to wait for condition, timed out"), for a caller that holds
    // others up while it waits; none: for as long as they load.
    std::optional<rt::Duration> bound{};
};

// The settings' projects folder override (itself optional: none), once they have loaded, waiting
// for them as `wait` says.
[[nodiscard]] rt::Task<base::Result<std::optional<std::string>>> projects_dir_override_once_settings_loaded(
    store::StoreLock store, SettingsWait wait);

// The projects folder, once the settings that name it have loaded, waiting for them as `wait`
// says.
[[nodiscard]] rt::Task<base::Result<std::filesystem::path>> projects_folder_once_settings_loaded(
    store::StoreManager manager, SettingsWait wait);

// A new bundle folder for `name` in the projects folder, once the settings that name it have
// loaded, waiting for them as `wait` says.
[[nodiscard]] rt::Task<base::Result<std::filesystem::path>> new_project_path_once_settings_loaded(
    store::StoreManager manager, std::string name, SettingsWait wait);

}  // namespace quenda::process::main::runtime::actors::path
