#pragma once

// The project commands' tasks: the project actor does the file and database work; these
// tasks then bring the rest of the application in line with the project it reports
// (prepare_project), close projects, quit, and settle a project's background kind.

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/path/projects_directory.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::process::main::runtime::actors::command::handlers {

inline constexpr rt::Duration kProjectRegisteredTimeout = std::chrono::seconds(3);

// The actors a project's preparation reaches.
struct PreparationLinks {
    CommandSender commands;
    store::StoreManager store_manager;
    media::MediaActorHandle media;
    wallpaper::WallpaperActorHandle wallpaper;
};

// Waits up to 3 s for the store to list the project, then queues the two source refreshes,
// asks the media actor to resolve its media, lists the wallpapers on it and, for a wallpaper
// background, starts the lookup of its full-size picture without waiting for it.
[[nodiscard]] rt::Task<base::Status> prepare_project(PreparationLinks links, project::OpenedProject opened);

// For a Wallpaper kind: a detached task records the wallpaper's full-size picture on the
// project; other kinds start nothing.
void prefetch_background_wallpaper(const store::BackgroundKind& kind, wallpaper::WallpaperActorHandle wallpaper,
                                   std::string project_id, CommandSender commands);
// The detached task itself: logs its outcome, queues the path when there is one.
[[nodiscard]] rt::Task<base::Status> update_wallpaper_high_res_path(std::string wallpaper_id, std::string project_id,
                                                                    wallpaper::WallpaperActorHandle wallpaper,
                                                                    CommandSender commands);

[[nodiscard]] rt::Task<base::Status> create_project(PreparationLinks links, project::ProjectActorHandle project,
                                                    std::optional<std::string> template_name,
                                                    std::optional<store::NewProjectIntent> intent);
// `create_if_not_exist` false drops the template: only a present choice creates.
[[nodiscard]] rt::Task<base::Status> handle_open_project(PreparationLinks links, project::ProjectActorHandle project,
                                                         std::string project_path, std::optional<std::string> template_name,
                                                         bool create_if_not_exist);
// Asked of the project actor once the settings have loaded or failed to (waited for as `settings`
// says), never once the quit has begun.
[[nodiscard]] rt::Task<base::Status> duplicate_project(PreparationLinks links, project::ProjectActorHandle project,
                                                       std::optional<std::string> project_path,
                                                       std::optional<std::string> project_id,
                                                       path::SettingsWait settings);
// The imports into the project, when it is open, end first (told that it was renamed), as its
// close's do; then the project actor renames it, and the renamed project is prepared.
[[nodiscard]] rt::Task<base::Status> rename_project(PreparationLinks links, project::ProjectActorHandle project,
                                                    std::optional<std::string> project_path,
                                                    std::optional<std::string> project_id, std::string new_name,
                                                    std::optional<import::ImportActor> importer = std::nullopt);

// Only once the user confirms: the imports into the project, when it is open, end (told that it
// was deleted), the project actor deletes the bundle, then the recent projects list is refreshed
// (queued, not awaited).
[[nodiscard]] rt::Task<base::Status> delete_project(project::ProjectActorHandle project, dialog::DialogActor dialog,
                                                    std::optional<std::string> project_path,
                                                    std::optional<std::string> project_id,
                                                    std::optional<import::ImportActor> importer = std::nullopt);
// A failed close is logged ("Failed to close project: "), never a failed command; a close refused
// because the project's close, rename or delete is under way is said so at INFO, and so is a
// failure once `quitting` is cancelled (the quit stops the actors by closing their queues).
[[nodiscard]] rt::Task<base::Status> close_project(project::ProjectActorHandle project, std::string project_id,
                                                   std::optional<import::ImportActor> importer = std::nullopt,
                                                   std::optional<rt::CancellationToken> quitting = std::nullopt);
// What the page's quit names when its closes did not end in time.
inline constexpr std::string_view kProjectsCloseStep = "the projects' close";

// Begins the program's quit (`quit`), then asks every open project to close, all at once and
// each on its own, a close under way waited for rather than asked again, each failure logged
// ("Failed to close all projects: "); once all have ended,
// or once the quit's time for them is out, the window actor's exit is asked and then the quit is
// told so (its steps wait for these closes first). The projects whose close had not ended by then
// are given to the quit, which names them. With `quit`, an exit asked once the quit has begun
// joins it and does nothing more; a window actor already ended (the loop
// gone meanwhile) is the exit done; without it, every close is waited for, and an ended window
// actor fails the handler ("channel closed").
[[nodiscard]] rt::Task<base::Status> exit_application(store::StoreLock store, project::ProjectActorHandle project,
                                                      window::WindowActorHandle window,
                                                      std::optional<import::ImportActor> importer = std::nullopt,
                                                      std::optional<QuitLink> quit = std::nullopt);
// Asks the project actor for a refresh (which waits for the settings itself); with `quitting`,
// never once the quit has begun.
[[nodiscard]] rt::Task<base::Status> refresh_recent_projects(project::ProjectActorHandle project,
                                                             std::optional<rt::CancellationToken> quitting = std::nullopt);
// Once the settings that name it have loaded (waited for as `settings` says); an unresolvable
// folder is logged ("Error getting projects directory: ") and opens nothing, and so is settings
// that could not be loaded.
[[nodiscard]] rt::Task<base::Status> handle_open_projects_folder(store::StoreManager manager, path::SettingsWait settings);

// Settles the requested kind from the given value, the kind remembered last, or the default;
// then queues the project's change (with the request's interaction) and the remembered kind.
[[nodiscard]] rt::Task<base::Status> handle_background_main_kind_update(
    CommandSender commands, store::StoreLock store, std::optional<wallpaper::WallpaperActorHandle> wallpaper,
    std::string project_id, std::optional<std::uint32_t> interaction, store::BackgroundKindUpdate main_kind);

}  // namespace quenda::process::main::runtime::actors::command::handlers
