#include "process/main/runtime/actors/command/project_handlers.hpp"

#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/actors/launcher/launcher.hpp"
#include "process/main/runtime/actors/path/projects_directory.hpp"
#include "process/main/runtime/actors/project/lifecycle.hpp"
#include "util/wait.hpp"

#include <quenda/base/utf8.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/lookup.hpp>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::command::handlers {
namespace {

namespace K = store::variants::CommandKind;
using store::BackgroundKind;
using store::BackgroundKindUpdate;
using store::RgbColor;

constexpr RgbColor kDefaultColor{117, 58, 136};
constexpr RgbColor kDefaultGradientEnd{204, 43, 90};

store::GenericCommand for_project(store::CommandKind kind, std::string project_id) {
    return store::GenericCommand{.kind = std::move(kind), .scope = store::Scope(store::ProjectScope{std::move(project_id)})};
}

rt::Task<base::Result<std::optional<std::monostate>>> project_listed(store::StoreLock store, std::string project_id) {
    auto state = co_await store->read();
    if (store::get_project(state->root, project_id)) co_return std::optional<std::monostate>(std::monostate{});
    co_return std::optional<std::monostate>();
}

rt::Task<std::optional<BackgroundKind>> project_background(store::StoreLock store, std::string project_id) {
    auto state = co_await store->read();
    const store::Project* project = store::get_project(state->root, project_id);
    if (!project) co_return std::nullopt;
    co_return project->timeline.background.main_kind;
}

rt::Task<std::optional<BackgroundKind>> latest_background_kind(store::StoreLock store) {
    auto state = co_await store->read();
    co_return state->root.app.activity.latest_background_kind;
}

// The request's own value when it names the kind whole.
std::optional<BackgroundKind> given_kind(const BackgroundKindUpdate& update) {
    if (const auto* solid = update.get_if<BackgroundKindUpdate::Solid>()) {
        if (solid->color) return BackgroundKind(BackgroundKind::Solid{*solid->color});
    } else if (const auto* gradient = update.get_if<BackgroundKindUpdate::Gradient>()) {
        if (gradient->start && gradient->end) return BackgroundKind(BackgroundKind::Gradient{*gradient->start, *gradient->end});
    } else if (const auto* wallpaper = update.get_if<BackgroundKindUpdate::Wallpaper>()) {
        if (wallpaper->wallpaper_id) return BackgroundKind(BackgroundKind::Wallpaper{*wallpaper->wallpaper_id});
    } else if (const auto* media = update.get_if<BackgroundKindUpdate::Media>()) {
        if (media->media_id) return BackgroundKind(BackgroundKind::Media{*media->media_id});
    }
    return std::nullopt;
}

// The kind remembered last for the request's kind, whole, or its default. A remembered
// media counts only while it belongs to this project.
BackgroundKind remembered_kind(const store::Root& root, const BackgroundKindUpdate& update, const std::string& project_id) {
    const store::Activity& activity = root.app.activity;
    if (update.is<BackgroundKindUpdate::Solid>())
        return activity.latest_solid_background_kind.value_or(BackgroundKind(BackgroundKind::Solid{kDefaultColor}));
    if (update.is<BackgroundKindUpdate::Gradient>())
        return activity.latest_gradient_background_kind.value_or(
            BackgroundKind(BackgroundKind::Gradient{kDefaultColor, kDefaultGradientEnd}));
    if (update.is<BackgroundKindUpdate::Wallpaper>())
        return activity.latest_wallpaper_background_kind.value_or(
            BackgroundKind(BackgroundKind::Wallpaper{store::kDefaultWallpaperId}));
    const auto& latest = activity.latest_media_background_kind;
    const auto* media = latest ? latest->get_if<BackgroundKind::Media>() : nullptr;
    const store::Project* project = store::get_project(root, project_id);
    if (media && media->media_id && project && project->medias.contains(*media->media_id)) return *latest;
    return BackgroundKind(BackgroundKind::Media{std::nullopt});
}

rt::Task<BackgroundKind> settle_kind(store::StoreLock store, BackgroundKindUpdate update, std::string project_id) {
    if (auto kind = given_kind(update)) co_return std::move(*kind);
    auto state = co_await store->read();
    co_return remembered_kind(state->root, update, project_id);
}

// The open project that a rename or a deletion names (by its id, else by its folder): its
// imports end first, each told `why`, as its close's do (the project actor closes it first),
// and none starts until what is kept goes. Nothing without an import actor or an open project.
rt::Task<std::optional<import::ProjectImportsEnded>> end_imports_of(project::ProjectActorHandle project,
                                                                    std::optional<std::string> project_path,
                                                                    std::optional<std::string> project_id,
                                                                    std::optional<import::ImportActor> importer,
                                                                    import::ProjectEnd why) {
    if (!importer) co_return std::nullopt;
    if (!project_id && project_path) {
        auto reading = project.project_handles->read();
        auto handles = co_await reading;
        project_id = project::open_project_in_folder(*handles, std::filesystem::path(*project_path));
    }
    if (!project_id) co_return std::nullopt;
    auto ending = importer->end_project_imports(std::move(*project_id), why);
    co_return co_await std::move(ending);
}

}  // namespace

void prefetch_background_wallpaper(const BackgroundKind& kind, wallpaper::WallpaperActorHandle wallpaper,
                                   std::string project_id, CommandSender commands) {
    const auto* chosen = kind.get_if<BackgroundKind::Wallpaper>();
    if (!chosen) return;
    (void)rt::spawn(update_wallpaper_high_res_path(chosen->wallpaper_id, std::move(project_id), std::move(wallpaper),
                                                   std::move(commands)));
}

rt::Task<base::Status> update_wallpaper_high_res_path(std::string wallpaper_id, std::string project_id,
                                                      wallpaper::WallpaperActorHandle wallpaper, CommandSender commands) {
    QLOG_INFO(kLogTarget, "Getting high-res wallpaper path for wallpaper id: {}", wallpaper_id);
    auto asking = wallpaper.get_high_res_path(wallpaper_id);
    auto found = co_await std::move(asking);
    if (!found) {
        QLOG_ERROR(kLogTarget, "Error getting high-res wallpaper path for wallpaper id: {}: {}", wallpaper_id,
                   found.error().message());
        co_return base::Status{};
    }
    if (!*found) {
        QLOG_ERROR(kLogTarget, "High-res wallpaper path not found for wallpaper id: {}", wallpaper_id);
        co_return base::Status{};
    }
    std::string path = base::to_utf8_lossy(**found);
    QLOG_INFO(kLogTarget, "High-res wallpaper path for wallpaper id: {} is: {}", wallpaper_id, path);
    store::GenericCommand command{
        .kind = K::ProjectWallpaperHighResPathUpdate{std::move(path)},
        .scope = store::Scope(store::WallpaperScope{std::move(project_id), std::move(wallpaper_id)}),
    };
    auto sending = send_command(std::move(commands), std::move(command));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> prepare_project(PreparationLinks links, project::OpenedProject opened) {
    const std::string id = opened.project_id;
    QLOG_INFO(kLogTarget, "Preparing project: {}", id);
    QLOG_INFO(kLogTarget, "Waiting for project to be registered by the store...");
    store::StoreLock store = links.store_manager.store();
    util::wait::Condition<std::monostate> listed = [store, id] { return project_listed(store, id); };
    auto waiting = util::wait::wait_for_condition(std::move(listed), kProjectRegisteredTimeout);
    if (auto registered = co_await std::move(waiting); !registered) co_return std::unexpected(std::move(registered.error()));
    QLOG_INFO(kLogTarget, "Project registered by the store");

    auto bindings = send_command(links.commands, store::GenericCommand{.kind = K::RequestSourcesRefreshAutoBindings{}});
    if (auto sent = co_await std::move(bindings); !sent) co_return sent;
    auto kinds = send_command(links.commands, store::GenericCommand{.kind = K::RequestSourcesRefreshAvailableSourceKinds{}});
    if (auto sent = co_await std::move(kinds); !sent) co_return sent;

    auto resolving = links.media.resolve_medias(opened);
    if (auto queued = co_await std::move(resolving); !queued) co_return queued;

    auto listing = links.wallpaper.get_wallpapers();
    auto wallpapers = co_await std::move(listing);
    if (!wallpapers) co_return std::unexpected(std::move(wallpapers.error()));
    auto updating = send_command(links.commands, for_project(K::ProjectWallpapersUpdate{std::move(*wallpapers)}, id));
    if (auto sent = co_await std::move(updating); !sent) co_return sent;

    auto reading = project_background(store, id);
    auto background = co_await std::move(reading);
    if (background) prefetch_background_wallpaper(*background, links.wallpaper, id, links.commands);
    co_return base::Status{};
}

rt::Task<base::Status> create_project(PreparationLinks links, project::ProjectActorHandle project,
                                      std::optional<std::string> template_name, std::optional<store::NewProjectIntent> intent) {
    auto creating = project.create(std::move(template_name));
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    const std::string& id = created->project_id;
    if (intent) {
        const auto tool = *intent == store::NewProjectIntent::Structured ? store::ActiveProjectTool::Script
                                                                         : store::ActiveProjectTool::Record;
        auto selecting = send_command(links.commands, for_project(K::SelectActiveProjectTool{tool}, id));
        if (auto sent = co_await std::move(selecting); !sent) co_return sent;
    }
    auto reading = latest_background_kind(links.store_manager.store());
    auto latest = co_await std::move(reading);
    if (latest && !latest->is<BackgroundKind::Media>()) {
        auto updating =
            send_command(links.commands, for_project(K::ProjectTimelineBackgroundMainKindUpdate{std::move(*latest)}, id));
        if (auto sent = co_await std::move(updating); !sent) co_return sent;
    }
    auto preparing = prepare_project(std::move(links), std::move(*created));
    co_return co_await std::move(preparing);
}

rt::Task<base::Status> handle_open_project(PreparationLinks links, project::ProjectActorHandle project,
                                           std::string project_path, std::optional<std::string> template_name,
                                           bool create_if_not_exist) {
    std::optional<std::optional<std::string>> creation;
    if (create_if_not_exist) creation = std::move(template_name);
    auto opening = project.open(std::filesystem::path(std::move(project_path)), std::move(creation));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto preparing = prepare_project(std::move(links), std::move(*opened));
    co_return co_await std::move(preparing);
}

rt::Task<base::Status> duplicate_project(PreparationLinks links, project::ProjectActorHandle project,
                                         std::optional<std::string> project_path, std::optional<std::string> project_id,
                                         path::SettingsWait settings) {
    // The copy goes into the projects folder the settings name, and it waits for them holding its
    // source, so no longer than their usual bound: it is asked once they have loaded, however late,
    // or once their load has failed (which the copy then says as its failure).
    const rt::CancellationToken quitting = settings.quitting;
    auto waiting = path::projects_dir_override_once_settings_loaded(links.store_manager.store(), std::move(settings));
    (void)co_await std::move(waiting);
    if (quitting.is_cancelled()) co_return base::Status{};
    std::optional<std::filesystem::path> path;
    if (project_path) path = std::filesystem::path(std::move(*project_path));
    auto duplicating = project.duplicate(std::move(path), std::move(project_id));
    auto copy = co_await std::move(duplicating);
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    auto preparing = prepare_project(std::move(links), std::move(*copy));
    co_return co_await std::move(preparing);
}

rt::Task<base::Status> rename_project(PreparationLinks links, project::ProjectActorHandle project,
                                      std::optional<std::string> project_path, std::optional<std::string> project_id,
                                      std::string new_name, std::optional<import::ImportActor> importer) {
    auto ending = end_imports_of(project, project_path, project_id, std::move(importer), import::ProjectEnd::Renamed);
    std::optional<import::ProjectImportsEnded> ended = co_await std::move(ending);
    project::RenameProjectParams params{.project_path = std::nullopt, .project_id = std::move(project_id), .new_name = std::move(new_name)};
    if (project_path) params.project_path = std::filesystem::path(std::move(*project_path));
    auto renaming = project.rename_answering(std::move(params));
    auto renamed = co_await std::move(renaming);
    ended.reset();
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    // The rename under way goes on: this one was asked again (a double click), and the actor has
    // said so.
    if (renamed->refused) co_return base::Status{};
    auto preparing = prepare_project(std::move(links), std::move(renamed->opened));
    co_return co_await std::move(preparing);
}

rt::Task<base::Status> delete_project(project::ProjectActorHandle project, dialog::DialogActor dialog,
                                      std::optional<std::string> project_path, std::optional<std::string> project_id,
                                      std::optional<import::ImportActor> importer) {
    auto asking = confirm(std::move(dialog), "Delete project?",
                          "Are you REALLY sure you want to delete this project? THE ACTION IS IRREVERSIBLE.", true);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed) co_return base::Status{};
    auto ending = end_imports_of(project, project_path, project_id, std::move(importer), import::ProjectEnd::Deleted);
    std::optional<import::ProjectImportsEnded> ended = co_await std::move(ending);
    std::optional<std::filesystem::path> path;
    if (project_path) path = std::filesystem::path(std::move(*project_path));
    auto deleting = project.delete_project(std::move(path), std::move(project_id));
    auto deleted = co_await std::move(deleting);
    ended.reset();
    if (!deleted) co_return deleted;
    auto refreshing = project.refresh_recent_projects();
    co_return co_await std::move(refreshing);
}

// The project's imports end first, as a quit's do, so that the close's save records one that
// finished meanwhile; none starts until the project is closed.
rt::Task<base::Result<project::CloseEnd>> close_after_imports(project::ProjectActorHandle project, std::string project_id,
                                                             std::optional<import::ImportActor> importer,
                                                             project::CloseWay way) {
    std::optional<import::ProjectImportsEnded> ended;
    if (importer) {
        auto ending = importer->end_project_imports(project_id, import::ProjectEnd::Closed);
        ended.emplace(co_await std::move(ending));
    }
    auto closing = project.close_answering(std::move(project_id), way);
    co_return co_await std::move(closing);
}

rt::Task<base::Status> close_project(project::ProjectActorHandle project, std::string project_id,
                                     std::optional<import::ImportActor> importer,
                                     std::optional<rt::CancellationToken> quitting) {
    auto closing =
        close_after_imports(std::move(project), std::move(project_id), std::move(importer), project::CloseWay::RefusedWhileUnderWay);
    auto closed = co_await std::move(closing);
    if (!closed) {
        // A close the quit cut (its queues closed under it) leaves its project to the quit's save.
        const log::Level level = quitting ? channel_end_level(*quitting) : log::Level::Error;
        QLOG(level, kLogTarget, "Failed to close project: {}", closed.error().message());
    } else if (closed->refused) {
        // The close under way goes on: this one was asked again (a double click).
        QLOG_INFO(kLogTarget, "Failed to close project: {}", closed->refused->message());
    }
    co_return base::Status{};
}

namespace {

// One project's close for the quit, which waits for a close under way rather than closing the
// project again: said on `ended` once over, whatever its outcome.
rt::Task<void> close_for_exit(project::ProjectActorHandle project, std::string project_id,
                              std::optional<import::ImportActor> importer, rt::mpsc::Sender<std::size_t> ended,
                              std::size_t index) {
    auto closing =
        close_after_imports(std::move(project), std::move(project_id), std::move(importer), project::CloseWay::JoinsOneUnderWay);
    // Never refused: it waits instead.
    if (auto closed = co_await std::move(closing); !closed)
        QLOG_ERROR(kLogTarget, "Failed to close all projects: {}", closed.error().message());
    (void)ended.try_send(index);
}

}  // namespace

rt::Task<base::Status> exit_application(store::StoreLock store, project::ProjectActorHandle project,
                                        window::WindowActorHandle window, std::optional<import::ImportActor> importer,
                                        std::optional<QuitLink> quit) {
    // The quit begins here, not once the window has gone: its bound counts from now. A quit
    // asked again joins the one under way, which closes or saves every project itself and ends
    // the window's loop: a second round would find the first's closes under way.
    std::optional<rt::Instant> deadline;
    if (quit) {
        deadline = quit->begin();
        if (!deadline) {
            QLOG_INFO(kLogTarget, "The quit is under way already: this exit joins it");
            co_return base::Status{};
        }
    }
    std::vector<std::string> ids;
    {
        auto state = co_await store->read();
        for (const auto& [id, entry] : state->root.projects) ids.push_back(id);
    }
    // Closing is what writes a project's last edits. Each close runs on its own, so that a
    // drive that does not answer costs no other project its edits.
    auto [ended, closes] = rt::mpsc::channel<std::size_t>(std::max<std::size_t>(ids.size(), 1));
    for (std::size_t i = 0; i < ids.size(); ++i) (void)rt::spawn(close_for_exit(project, ids[i], importer, ended, i));
    std::vector<bool> closed(ids.size(), false);
    for (std::size_t left = ids.size(); left > 0; --left) {
        auto next = closes.recv();
        std::optional<std::size_t> index;
        if (deadline) {
            auto time_out = rt::sleep_until(*deadline);
            auto either = rt::select_biased(next, time_out);
            auto event = co_await std::move(either);
            if (event.index() == 1) break;
            index = std::get<0>(event);
        } else {
            index = co_await std::move(next);
        }
        if (!index) break;
        closed[*index] = true;
    }
    // Those still closing go on, and may yet finish before the process ends; the quit names
    // them as not written, with what they were waiting for.
    std::vector<std::string> unwritten;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!closed[i]) unwritten.push_back(ids[i]);
    if (quit && !unwritten.empty()) quit->ran_out(kProjectsCloseStep, std::move(unwritten));
    // Asked before the quit's steps go on, which stop the window actor.
    auto exiting = window.exit();
    auto exited = co_await std::move(exiting);
    if (quit) quit->closed();
    // The quit has begun: a window actor that has already ended went with the loop, which a
    // quit signal ended meanwhile, and the exit asked for is done.
    if (!exited && quit && window.requests.is_closed()) co_return base::Status{};
    co_return exited;
}

rt::Task<base::Status> refresh_recent_projects(project::ProjectActorHandle project,
                                               std::optional<rt::CancellationToken> quitting) {
    // The actor's refresh waits for the settings itself, on a task of its own, and ends with the
    // quit: once the quit has begun nobody is left to see the list.
    if (quitting && quitting->is_cancelled()) co_return base::Status{};
    auto refreshing = project.refresh_recent_projects();
    co_return co_await std::move(refreshing);
}

rt::Task<base::Status> handle_open_projects_folder(store::StoreManager manager, path::SettingsWait settings) {
    const rt::CancellationToken quitting = settings.quitting;
    auto resolving = path::projects_folder_once_settings_loaded(std::move(manager), std::move(settings));
    auto folder = co_await std::move(resolving);
    // The quit ended the wait for the settings: the folder is not shown, and that is no error.
    if (!folder && quitting.is_cancelled()) co_return base::Status{};
    if (!folder) {
        QLOG_ERROR(kLogTarget, "Error getting projects directory: {}", folder.error().message());
        co_return base::Status{};
    }
    auto opening = launcher::open_folder(std::move(*folder));
    co_return co_await std::move(opening);
}

rt::Task<base::Status> handle_background_main_kind_update(CommandSender commands, store::StoreLock store,
                                                          std::optional<wallpaper::WallpaperActorHandle> wallpaper,
                                                          std::string project_id, std::optional<std::uint32_t> interaction,
                                                          BackgroundKindUpdate main_kind) {
    auto settling = settle_kind(std::move(store), std::move(main_kind), project_id);
    BackgroundKind kind = co_await std::move(settling);
    if (wallpaper) prefetch_background_wallpaper(kind, *wallpaper, project_id, commands);
    store::GenericCommand change = for_project(K::ProjectTimelineBackgroundMainKindUpdate{kind}, std::move(project_id));
    change.interaction = interaction;
    auto changing = send_command(commands, std::move(change));
    if (auto sent = co_await std::move(changing); !sent) co_return sent;
    auto remembering =
        send_command(std::move(commands), store::GenericCommand{.kind = K::AppActivityLatestBackgroundKindUpdate{std::move(kind)}});
    co_return co_await std::move(remembering);
}

}  // namespace quenda::process::main::runtime::actors::command::handlers
