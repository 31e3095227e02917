#include "process/main/runtime/runtime.hpp"

#include "endpoints.hpp"
#include "process/main/runtime/actors/activity/activity_actor.hpp"
#include "process/main/runtime/actors/asset/asset_handler.hpp"
#include "process/main/runtime/actors/command/project_handlers.hpp"
#include "process/main/runtime/actors/external_command/external_command_actor.hpp"
#include "process/main/runtime/actors/log/log_actor.hpp"
#include "process/main/runtime/actors/media/media_requests.hpp"
#include "process/main/runtime/actors/settings/settings_actor.hpp"
#include "process/main/runtime/actors/shared_pool/shared_pool_actor.hpp"
#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"
#include "process/main/runtime/actors/source_thumbnail/source_thumbnail_handler.hpp"
#include "process/main/runtime/actors/task/executor/worker/process.hpp"
#include "process/main/runtime/actors/tour/tour_actor.hpp"
#include "process/main/runtime/actors/wizard/wizard_actor.hpp"
#include "process/main/runtime/runtime_context.hpp"
#include "process/main/runtime/start_up_tasks.hpp"
#include "util/paths.hpp"

#include <quenda/base/quoted.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime {
namespace {

namespace K = store::variants::CommandKind;
using store::GenericCommand;

// ---------------------------------------------------------------- start table rows

base::Status start_sound_effect(RuntimeContext& context) {
    context.sound_effect = actors::sound_effect::spawn_sound_effect_actor({audio_output::pulse_host()});
    return {};
}

base::Status start_shared_pool(RuntimeContext& context) {
    actors::shared_pool::init_shared_pool_actor(context.consumer_pool);
    return {};
}

base::Status start_window(RuntimeContext& context) {
    auto handle = actors::window::spawn_window_actor(context.window_manager, context.command_sender,
                                                     context.store_manager, context.ui, context.quit_progress->quitting());
    if (!handle) return std::unexpected(std::move(handle.error()));
    context.window = std::move(*handle);
    return {};
}

base::Status start_cache(RuntimeContext& context) {
    auto location = actors::cache::default_cache_location();
    if (!location) return std::unexpected(std::move(location.error()));
    context.cache = actors::cache::init_cache_actor(std::move(*location));
    return {};
}

base::Status start_source_detect(RuntimeContext& context) {
    context.source_detect =
        actors::source_detect::init_source_detect_actor(actors::source_detect::service_starter(
                                                            context.ipc, {.executable = context.service_executable}),
                                                        context.command_sender, context.store_manager,
                                                        context.quit_progress->quitting());
    return {};
}

base::Status start_local_capture(RuntimeContext& context) {
    context.local_capture = actors::local_capture::spawn_local_capture_actor(
        context.ipc, context.consumer_pool, context.store_manager, context.command_sender,
        {.executable = context.service_executable});
    return {};
}

base::Status start_source_preview(RuntimeContext& context) {
    context.source_preview =
        actors::source_preview::init_source_preview_actor(context.framebuffer, *context.local_capture, *context.window);
    return {};
}

base::Status start_task(RuntimeContext& context) {
    context.task = actors::task::init_task_actor(context.ipc, *context.cache, context.command_sender,
                                                 context.service_executable);
    return {};
}

base::Status start_dialog(RuntimeContext& context) {
    context.dialog.emplace(context.store_manager, context.dialogs);
    return {};
}

base::Status start_settings(RuntimeContext& context) {
    actors::settings::spawn_settings_actor({context.store_manager, context.command_sender, context.settings_load_failed,
                                            context.quit_progress->quitting(), context.settings_writes});
    return {};
}

base::Status start_activity(RuntimeContext& context) {
    actors::activity::spawn_activity_actor(
        {context.store_manager, context.command_sender, rt::CancellationToken{}, context.quit_progress->quitting()});
    return {};
}

base::Status start_wizard(RuntimeContext& context) {
    actors::wizard::init_wizard_actor(context.store_manager, context.command_sender, context.quit_progress->quitting());
    return {};
}

quenda::window::SharedResourceHandler logs_handler(const RuntimeContext&) {
    return std::make_shared<actors::log::LogActor>();
}

base::Status start_external_command(RuntimeContext& context) {
    actors::external_command::spawn_actor(context.ipc, context.command_sender, *context.window);
    return {};
}

base::Status start_recovery(RuntimeContext& context) {
    context.recovery = actors::recovery::spawn_recovery_actor(context.store_manager, context.command_sender, *context.task);
    return {};
}

// Subscribed to the capture actor's events inside the spawn, before any can be sent.
base::Status start_recording(RuntimeContext& context) {
    context.recording = actors::recording::spawn_recording_actor(context.command_sender, *context.local_capture,
                                                                 *context.dialog, context.store_manager,
                                                                 *context.recovery, *context.sound_effect);
    return {};
}

base::Status start_playback(RuntimeContext& context) {
    context.playback = actors::playback::init_playback_actor({context.framebuffer, context.ipc, *context.task,
                                                              context.command_sender, context.consumer_pool,
                                                              context.store_manager, context.service_executable});
    return {};
}

base::Status start_player(RuntimeContext& context) {
    context.player = actors::player::init_player_actor({context.framebuffer, context.ipc, context.command_sender,
                                                        context.consumer_pool, context.store_manager,
                                                        context.service_executable});
    return {};
}

base::Status start_project(RuntimeContext& context) {
    actors::project::ProjectActorLinks links;
    links.tasks = context.task;
    links.playback = context.playback;
    links.player = context.player;
    links.quitting = context.quit_progress->quitting();
    links.settings_load_failed = context.settings_load_failed;
    context.project = actors::project::spawn_project_actor(context.store_manager, context.command_sender, std::move(links));
    // The recovery actor started first; its runs need the projects' media folders.
    if (context.recovery) context.recovery->set_project_actor(*context.project);
    return {};
}

base::Status start_permission(RuntimeContext& context) {
    context.permission =
        actors::permission::init_permission_actor(*context.task, context.command_sender, context.quit_progress->quitting());
    return {};
}

base::Status start_disk_stats(RuntimeContext& context) {
    context.disk_stats =
        actors::disk_stats::init_disk_stats_actor(*context.task, context.store_manager, context.command_sender,
                                                  context.quit_progress->quitting());
    return {};
}

base::Status start_export(RuntimeContext& context) {
    actors::export_::ExportActor exporter{*context.task, context.store_manager, context.command_sender};
    // What the exports of an earlier run of the program left where nothing swept after them goes
    // now, beside the start.
    if (auto data = util::paths::runtime_directory(); data) {
        exporter.unfinished = actors::export_::unfinished_records_in(*data);
        (void)rt::spawn(actors::export_::sweep_unfinished_exports(exporter.unfinished->files));
        (void)rt::spawn(actors::export_::sweep_unfinished_exports(exporter.unfinished->folders));
    } else {
        QLOG_WARN(kRuntimeLogTarget, "Exports are not recorded for the next start's sweep: {}", data.error().message());
    }
    context.export_ = std::move(exporter);
    return {};
}

base::Status start_media(RuntimeContext& context) {
    context.media = actors::media::init_media_actor(context.store_manager, *context.task, *context.project,
                                                    context.command_sender, *context.recovery);
    return {};
}

quenda::window::SharedResourceHandler media_handler(const RuntimeContext& context) {
    return std::make_shared<actors::media::MediaRequestHandler>(*context.media);
}

quenda::window::SharedResourceHandler asset_handler(const RuntimeContext&) {
    return std::make_shared<actors::asset::AssetRequestHandler>();
}

quenda::window::SharedResourceHandler source_thumbnail_handler(const RuntimeContext& context) {
    return std::make_shared<actors::source_thumbnail::SourceThumbnailRequestHandler>(*context.task);
}

base::Status start_menu(RuntimeContext& context) {
    context.menu = actors::menu::init_menu_actor(context.store_manager, *context.window, context.command_sender,
                                                 context.quit_progress->quitting());
    return {};
}

base::Status start_import(RuntimeContext& context) {
    context.import = actors::import::ImportActor{*context.task, context.command_sender, *context.project};
    return {};
}

base::Status start_tour(RuntimeContext& context) {
    actors::tour::init_tour_actor(context.store_manager, context.command_sender, context.quit_progress->quitting());
    return {};
}

base::Status start_module(RuntimeContext& context) {
    context.module = actors::module::init_module_actor(actors::module::ModuleActorOptions{.table = context.module_table});
    return {};
}

base::Status start_transcription(RuntimeContext& context) {
    context.transcription = actors::transcription::spawn_transcription_actor(context.store_manager, context.command_sender,
                                                                             *context.task, *context.module);
    return {};
}

base::Status start_deep_link(RuntimeContext& context) {
    context.deep_link = actors::deep_link::init_deep_link_actor(context.command_sender);
    return {};
}

base::Status start_update(RuntimeContext& context) {
    context.update = actors::update::init_update_actor(context.command_sender);
    return {};
}

base::Status start_wallpaper(RuntimeContext& context) {
    context.wallpaper = actors::wallpaper::init_wallpaper_actor(*context.module);
    return {};
}

base::Status start_account(RuntimeContext& context) {
    context.account = actors::account::spawn_account_actor(context.command_sender);
    return {};
}

base::Status start_audio_output_detect(RuntimeContext& context) {
    context.audio_output_detect =
        actors::audio_output_detect::init_audio_output_detect_actor(context.ipc, context.command_sender,
                                                                    {.executable = context.service_executable},
                                                                    context.quit_progress->quitting());
    return {};
}

// The command actor's part in the quit: "request.exit" begins it (or joins the quit under way),
// its closes hold the quit's steps until they are over, and it names the projects its closes had
// not written once the quit's time for them was out.
actors::command::QuitLink quit_link(const std::shared_ptr<QuitProgress>& progress) {
    return actors::command::QuitLink{
        .quitting = progress->quitting(),
        .begin =
            [progress]() -> std::optional<rt::Instant> {
                const rt::Instant now = rt::current_clock().now();
                if (!progress->begin_quit_with_closes(now)) return std::nullopt;
                return now + kRuntimeShutdownLimit;
            },
        .ran_out = [progress](std::string_view step,
                              std::vector<std::string> unwritten) { progress->ran_out(step, std::move(unwritten)); },
        .closed = [progress] { progress->closes_ended(); },
    };
}

base::Status start_command(RuntimeContext& context) {
    actors::command::CommandActorContext actor_context{context.command_sender, context.store_manager, *context.window,
                                                       *context.project, *context.account};
    actor_context.media = context.media;
    actor_context.import = context.import;
    actor_context.sound_effect = context.sound_effect;
    actor_context.permission = context.permission;
    actor_context.local_capture = context.local_capture;
    actor_context.source_preview = context.source_preview;
    actor_context.audio_output_detect = context.audio_output_detect;
    actor_context.dialog = context.dialog;
    actor_context.export_ = context.export_;
    actor_context.transcription = context.transcription;
    actor_context.update = context.update;
    actor_context.wallpaper = context.wallpaper;
    actor_context.playback = context.playback;
    actor_context.player = context.player;
    actor_context.recording = context.recording;
    actor_context.deep_link = context.deep_link;
    actor_context.menu = context.menu;
    actor_context.quit = quit_link(context.quit_progress);
    actor_context.settings_load_failed = context.settings_load_failed;
    context.command = actors::command::spawn_command_actor(std::move(actor_context), context.store_manager,
                                                           std::move(*context.command_receiver));
    context.command_receiver.reset();
    return {};
}

// Rows keep the numbers of the full table so that each actor still to come slots in at its
// own; the page service handlers are registered between rows 21 and 23.
constexpr std::array kStartTable{
    StartRow{.row = 1, .actor = "sound effect", .start = &start_sound_effect},
    StartRow{.row = 2, .actor = "shared pool", .start = &start_shared_pool},
    StartRow{.row = 3, .actor = "window", .start = &start_window},
    StartRow{.row = 4, .actor = "cache", .start = &start_cache},
    StartRow{.row = 5, .actor = "source detect", .start = &start_source_detect},
    StartRow{.row = 6, .actor = "local capture", .start = &start_local_capture},
    StartRow{.row = 7, .actor = "source preview", .start = &start_source_preview},
    StartRow{.row = 8, .actor = "task", .start = &start_task},
    StartRow{.row = 9, .actor = "dialog", .start = &start_dialog},
    StartRow{.row = 10, .actor = "recovery", .start = &start_recovery},
    StartRow{.row = 11, .actor = "recording", .start = &start_recording},
    StartRow{.row = 12, .actor = "settings", .start = &start_settings},
    StartRow{.row = 13, .actor = "playback", .start = &start_playback},
    StartRow{.row = 14, .actor = "player", .start = &start_player},
    StartRow{.row = 15, .actor = "project", .start = &start_project},
    StartRow{.row = 16, .actor = "permission", .start = &start_permission},
    StartRow{.row = 17, .actor = "disk stats", .start = &start_disk_stats},
    StartRow{.row = 18, .actor = "activity", .start = &start_activity},
    StartRow{.row = 19, .actor = "wizard", .start = &start_wizard},
    StartRow{.row = 20, .actor = "export", .start = &start_export},
    StartRow{.row = 21, .actor = "media", .start = &start_media},
    StartRow{.row = 21, .actor = {}, .handler = &media_handler},
    StartRow{.row = 21, .actor = {}, .handler = &asset_handler},
    StartRow{.row = 22, .actor = {}, .handler = &source_thumbnail_handler},
    StartRow{.row = 22, .actor = {}, .handler = &logs_handler},
    StartRow{.row = 23, .actor = "menu", .start = &start_menu},
    StartRow{.row = 24, .actor = "import", .start = &start_import},
    StartRow{.row = 25, .actor = "tour", .start = &start_tour},
    StartRow{.row = 26, .actor = "module", .start = &start_module},
    StartRow{.row = 27, .actor = "transcription", .start = &start_transcription},
    StartRow{.row = 28, .actor = "deep link", .start = &start_deep_link},
    StartRow{.row = 29, .actor = "external command", .start = &start_external_command},
    StartRow{.row = 30, .actor = "account", .start = &start_account},
    StartRow{.row = 31, .actor = "audio output detect", .start = &start_audio_output_detect},
    StartRow{.row = 32, .actor = "update", .start = &start_update},
    StartRow{.row = 33, .actor = "wallpaper", .start = &start_wallpaper},
    StartRow{.row = 34, .actor = "command", .start = &start_command},
};

// ---------------------------------------------------------------- shutdown

template <class Handle>
rt::Task<void> stop_actor(Handle handle) {
    auto stopping = handle.shutdown();
    co_await std::move(stopping);
}

// Takes the handle out of the context and asks its actor to stop on a task of its own.
template <auto Member>
std::optional<rt::JoinHandle<void>> spawn_stop(RuntimeContext& context, const std::shared_ptr<QuitProgress>&) {
    auto& slot = context.*Member;
    if (!slot) return std::nullopt;
    auto handle = std::move(*slot);
    slot.reset();
    return rt::spawn(stop_actor(std::move(handle)));
}

rt::Task<void> save_projects_on_quit(actors::project::ProjectActorHandle projects, std::shared_ptr<QuitProgress> progress) {
    actors::project::UnwrittenProjects unwritten = [progress](std::vector<std::string> ids) {
        progress->set_unwritten(std::move(ids));
    };
    auto saving = projects.save_on_quit(std::move(unwritten));
    if (auto saved = co_await std::move(saving); !saved)
        QLOG_ERROR(kRuntimeLogTarget, "Failed to save the open projects before the program ends: {}",
                   saved.error().detailed());
}

rt::Task<void> wait_for_page_closes(rt::CancellationToken over) {
    auto waiting = over.cancelled();
    co_await std::move(waiting);
}

// The page's quit's closes, when it began any: a close ends by telling the command actor, so
// nothing stops before they are over (they end within the quit's time for them).
std::optional<rt::JoinHandle<void>> spawn_wait_page_closes(RuntimeContext&, const std::shared_ptr<QuitProgress>& progress) {
    auto closes = progress->page_closes();
    if (!closes) return std::nullopt;
    return rt::spawn(wait_for_page_closes(std::move(*closes)));
}

// The project actor goes on running: it has nothing to stop, only its projects to write.
std::optional<rt::JoinHandle<void>> spawn_save_projects(RuntimeContext& context,
                                                        const std::shared_ptr<QuitProgress>& progress) {
    if (!context.project) return std::nullopt;
    return rt::spawn(save_projects_on_quit(*context.project, progress));
}

// A setting changed once the quit has begun (the command actor's last commands among them) is
// written before the runtime goes, which would drop its write; a drive that holds it holds the
// quit no longer than this.
constexpr rt::Duration kSettingsWriteAtQuitBound = std::chrono::seconds(2);

rt::Task<void> write_settings_on_quit(std::shared_ptr<const actors::follower::QuitWrites> writes, store::StoreLock store) {
    auto waiting = actors::follower::settled_within(std::move(writes), std::move(store), kSettingsWriteAtQuitBound);
    const bool written = co_await std::move(waiting);
    if (!written)
        QLOG_WARN(kRuntimeLogTarget, "The settings changed during the quit were not written within {} s: their drive did not answer",
                  std::chrono::duration_cast<std::chrono::seconds>(kSettingsWriteAtQuitBound).count());
}

std::optional<rt::JoinHandle<void>> spawn_write_settings(RuntimeContext& context, const std::shared_ptr<QuitProgress>&) {
    return rt::spawn(write_settings_on_quit(context.settings_writes, context.store_manager.store()));
}

// The quit's time, from its start, that the clearings after the task workers it ended may take:
// the rest of the runtime's bound is the release's.
constexpr rt::Duration kClearingsAtQuitShare = kRuntimeShutdownLimit - std::chrono::seconds(1);

rt::Task<void> wait_for_clearings_on_quit(rt::Instant deadline) {
    if (const std::vector<std::filesystem::path> under_way = actors::task::clearings_under_way(); !under_way.empty())
        QLOG_INFO(kRuntimeLogTarget, "Waiting for what {} ended task worker(s) left to be cleared, the first in {}...",
                  under_way.size(), base::quoted_path(under_way.front()));
    auto waiting = actors::task::wait_for_clearings(deadline);
    const std::vector<std::filesystem::path> left = co_await std::move(waiting);
    // Once for each folder, however many of the ended workers left something in it.
    std::vector<std::filesystem::path> named;
    for (const std::filesystem::path& folder : left) {
        if (std::ranges::find(named, folder) != named.end()) continue;
        named.push_back(folder);
        QLOG_WARN(kRuntimeLogTarget,
                  "What an ended task worker left in {} was not cleared before the program ends (its drive did not answer "
                  "in time): it stays for its next sweep, an export's at the next start",
                  base::quoted_path(folder));
    }
}

// A task worker the quit ended past its Cancel (an export's or an import's, stuck where its
// cancellation is not read) leaves its hidden file or folder to the clearing after it: the
// runtime's release would drop that clearing, so the quit waits for it within its time.
std::optional<rt::JoinHandle<void>> spawn_wait_clearings(RuntimeContext&, const std::shared_ptr<QuitProgress>& progress) {
    const rt::Instant began = progress->began().value_or(rt::current_clock().now());
    return rt::spawn(wait_for_clearings_on_quit(began + kClearingsAtQuitShare));
}

struct ShutdownRow {
    ShutdownRowName name;
    std::optional<rt::JoinHandle<void>> (*spawn)(RuntimeContext& context, const std::shared_ptr<QuitProgress>& progress);
};

// The quit's steps. First the page's quit's closes (when it began any) and the imports end: the
// runtime's end drops the task workers, and a worker dropped mid-copy leaves the import's copy
// behind; an import that finished meanwhile has queued its media by then.
// Then the command actor applies what is queued and stops, so that the save after it writes
// every command the program accepted, the settings' among them. The exports end beside the
// save, not before it: an export queues nothing the save writes, and one held by its drive must
// not keep the projects from their files (its worker is ended a moment after its Cancel). Its
// row comes after the saves', so a quit it holds names only what the save did not write.
// The clearings after the task workers the quit ended (their runs stuck past their Cancel) come
// last, each within the quit's time: what a cleared run left goes before the program does.
// Stopping the local capture actor queues nothing (a recording's last messages from its child
// pass through that actor's own queue, which goes with it), so it stops with the last ones.
constexpr std::array kShutdownTable{
    ShutdownRow{{1, "project", actors::command::handlers::kProjectsCloseStep}, &spawn_wait_page_closes},
    ShutdownRow{{1, "import", "the imports' end"}, &spawn_stop<&RuntimeContext::import>},
    ShutdownRow{{2, "command", "the command actor's stop"}, &spawn_stop<&RuntimeContext::command>},
    ShutdownRow{{3, "project", "the projects' save"}, &spawn_save_projects},
    ShutdownRow{{3, "settings", "the settings' save"}, &spawn_write_settings},
    ShutdownRow{{3, "export", "the exports' end"}, &spawn_stop<&RuntimeContext::export_>},
    ShutdownRow{{4, "window", "the window actor's stop"}, &spawn_stop<&RuntimeContext::window>},
    ShutdownRow{{4, "local capture", "the local capture actor's stop"}, &spawn_stop<&RuntimeContext::local_capture>},
    ShutdownRow{{4, "player", "the player actor's stop"}, &spawn_stop<&RuntimeContext::player>},
    ShutdownRow{{4, "task", "the clearings after ended task workers"}, &spawn_wait_clearings},
};

constexpr auto kShutdownNames = [] {
    std::array<ShutdownRowName, kShutdownTable.size()> names{};
    for (std::size_t i = 0; i < kShutdownTable.size(); ++i) names[i] = kShutdownTable[i].name;
    return names;
}();

// The run below takes a step's rows as the run of equal steps that starts it: a step that
// came back after a later one would be run twice, apart.
static_assert(
    [] {
        for (std::size_t i = 1; i < kShutdownNames.size(); ++i)
            if (kShutdownNames[i].step < kShutdownNames[i - 1].step) return false;
        return true;
    }(),
    "the shutdown table's steps never decrease");

// The table's rows over this runtime's actors; the run awaits them while the context lives.
rt::Task<base::Status> run_shutdown_table(RuntimeContext& context, std::shared_ptr<QuitProgress> progress) {
    std::vector<QuitStep> steps;
    for (const ShutdownRow& row : kShutdownTable)
        steps.push_back(QuitStep{row.name, [&context, progress, spawn = row.spawn] { return spawn(context, progress); }});
    auto running = run_quit_steps(std::move(steps), std::move(progress));
    co_return co_await std::move(running);
}

// The open projects, from the store or from the project actor's map, whichever is free: a
// command being applied holds the store, a close telling the other actors the map, and the quit
// must not wait on either before its steps.
std::optional<std::vector<std::string>> try_list_open_projects(const RuntimeContext& context) {
    std::vector<std::string> ids;
    if (auto store = context.store_manager.store()->try_read()) {
        for (const auto& entry : (*store)->root.projects) ids.push_back(entry.first);
        return ids;
    }
    if (auto handles = context.project->project_handles->try_read()) {
        for (const auto& entry : **handles) ids.push_back(entry.first);
        return ids;
    }
    return std::nullopt;
}

constexpr rt::Duration kOpenProjectsRetry = std::chrono::milliseconds(10);
// The listing's whole wait: past it the quit goes on without the list.
constexpr std::chrono::seconds kOpenProjectsListingBound{1};

// Before the steps: until the save has said which it writes, every open project is unwritten.
rt::Task<void> list_unwritten_projects(const RuntimeContext& context, std::shared_ptr<QuitProgress> progress) {
    if (!context.project) co_return;
    progress->begin("the listing of the open projects");
    const rt::Clock clock = rt::current_clock();
    const rt::Instant start = clock.now();
    for (bool said = false;; said = true) {
        if (auto ids = try_list_open_projects(context)) {
            progress->set_unwritten(std::move(*ids));
            co_return;
        }
        if (!said)
            QLOG_INFO(kRuntimeLogTarget,
                      "Waiting up to {} s for the store or the open projects to be free to list the open projects...",
                      kOpenProjectsListingBound.count());
        if (clock.now() - start >= kOpenProjectsListingBound) {
            QLOG_WARN(kRuntimeLogTarget,
                      "Gave up listing the open projects after {} s: the projects the quit leaves unwritten cannot be named",
                      kOpenProjectsListingBound.count());
            co_return;
        }
        auto sleeping = rt::sleep(kOpenProjectsRetry);
        co_await std::move(sleeping);
    }
}

// ---------------------------------------------------------------- start-up steps

base::Result<ipc::IpcManagerHandle> create_ipc_manager() {
    auto directory = util::paths::ipc_directory();
    if (!directory) return std::unexpected(std::move(directory.error()));
    auto address = ipc::main_ipc_socket_name(*directory);
    if (!address) return std::unexpected(std::move(address.error()));
    return ipc::IpcManager::start(std::move(*address));
}

struct ToolName {
    std::string_view name;
    store::ActiveProjectTool tool;
};
constexpr std::array kToolNames{
    ToolName{"script", store::ActiveProjectTool::Script},
    ToolName{"record", store::ActiveProjectTool::Record},
    ToolName{"edit", store::ActiveProjectTool::Edit},
};

rt::Task<base::Status> send_or_fail(actors::CommandSender commands, store::CommandKind kind, std::string failure) {
    auto sending = commands.send(GenericCommand{.kind = std::move(kind)});
    if (auto sent = co_await std::move(sending); !sent) co_return base::fail(std::move(failure), sent.error().to_error());
    co_return base::Status();
}

}  // namespace

std::span<const StartRow> start_table() { return kStartTable; }

std::span<const ShutdownRowName> shutdown_table() { return kShutdownNames; }

rt::Task<base::Status> run_quit_steps(std::vector<QuitStep> steps, std::shared_ptr<QuitProgress> progress) {
    for (std::size_t first = 0; first < steps.size();) {
        std::size_t end = first;
        std::vector<std::optional<rt::JoinHandle<void>>> tasks;
        for (; end < steps.size() && steps[end].row.step == steps[first].row.step; ++end) tasks.push_back(steps[end].spawn());
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (!tasks[i]) continue;
            progress->begin(steps[first + i].row.what);
            auto joined = co_await std::move(*tasks[i]);
            if (!joined)
                co_return base::fail(fmt::format("unable to wait for {} actor to shutdown after runtime termination",
                                                 steps[first + i].row.actor),
                                     joined.error().to_error());
        }
        first = end;
    }
    // What is left is the release of the actors and of the runtime's threads.
    progress->begin("the runtime's release");
    co_return base::Status();
}

rt::Task<base::Status> send_command_line_requests(actors::CommandSender commands, CommandLineRequests requests) {
    if (requests.project_path) {
        auto sending = send_or_fail(commands,
                                    K::RequestProjectOpen{std::move(*requests.project_path), std::move(requests.template_),
                                                          requests.create_if_not_exist},
                                    "unable to open project with specified path and template");
        if (auto sent = co_await std::move(sending); !sent) co_return sent;
    }
    if (requests.deep_link) {
        auto sending = send_or_fail(commands, K::RequestDeepLinkOpen{{std::move(*requests.deep_link)}},
                                    "unable to open deep link");
        if (auto sent = co_await std::move(sending); !sent) co_return sent;
    }
    if (requests.tool) {
        QLOG_DEBUG(kRuntimeLogTarget, "Selecting active tool: {}", *requests.tool);
        const ToolName* known = nullptr;
        for (const ToolName& entry : kToolNames)
            if (entry.name == *requests.tool) known = &entry;
        if (known == nullptr) {
            QLOG_ERROR(kRuntimeLogTarget, "Unknown tool: {}", *requests.tool);
        } else {
            auto sending = send_or_fail(commands, K::RequestProjectActiveToolUpdate{known->tool},
                                        "unable to select active tool with specified tool");
            if (auto sent = co_await std::move(sending); !sent) co_return sent;
        }
    }
    co_return base::Status();
}

rt::Task<base::Status> run_main_runtime(MainRuntimeArgs args) {
    FramebufferHandle framebuffer(args.store_manager, args.window_manager, args.command_sender);
    auto ipc = create_ipc_manager();
    if (!ipc) co_return base::fail(std::move(ipc.error()).context("unable to create IPC manager"));

    RuntimeContext context(args, std::move(framebuffer), std::move(*ipc), quenda::shared_pool::ConsumerPool::create());

    for (const StartRow& row : kStartTable) {
        if (row.start != nullptr) {
            if (auto started = row.start(context); !started)
                co_return base::fail(std::move(started.error()).context(fmt::format("unable to initialize {} actor", row.actor)));
            continue;
        }
        auto registering = context.resource_manager.register_handler(row.handler(context));
        if (auto registered = co_await std::move(registering); !registered) co_return registered;
    }

    if (args.on_started) args.on_started(context);
    auto creating = context.window->create_main_window();
    if (auto created = co_await std::move(creating); !created)
        co_return base::fail(std::move(created.error()).context("unable to create main window"));

    (void)rt::spawn(preload_whisper_model_task(*context.module, context.quit_progress->quitting()));
    const bool preview_first_take = args.command_line.preview_first_take;
    auto sending = send_command_line_requests(context.command_sender, std::move(args.command_line));
    if (auto sent = co_await std::move(sending); !sent) co_return sent;
    if (preview_first_take)
        (void)rt::spawn(preview_first_take_task(context.command_sender, context.store_manager.store()));

    // The quit's start, whoever says it, or the owner's stop: never the window's loop alone, whose
    // thread a modal dialog or a call that does not return can hold, so that the loop's end and
    // with it the owner's stop never come.
    std::shared_ptr<QuitProgress> progress = context.quit_progress;
    auto terminated = rt::select_biased(args.shutdown.cancelled(), progress->quitting().cancelled());
    (void)co_await std::move(terminated);
    auto listing = list_unwritten_projects(context, progress);
    co_await std::move(listing);
    auto stopping = run_shutdown_table(context, std::move(progress));
    base::Status stopped = co_await std::move(stopping);
    // What the quit had to write is written or named by now: no project's close waits on its
    // drive in the release.
    if (context.project) actors::project::let_go_of_open_projects(context.project->project_handles);
    co_return stopped;
}

}  // namespace quenda::process::main::runtime
