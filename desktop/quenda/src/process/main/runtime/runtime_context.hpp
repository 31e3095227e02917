#pragma once

// The runtime's own context: what the start table's rows are given and the handles of the
// actors they start. Only the runtime and the programs that reach its actors (on_started)
// include it.

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/account/account_actor.hpp"
#include "process/main/runtime/actors/audio_output_detect/audio_output_detect_actor.hpp"
#include "process/main/runtime/actors/cache/cache_actor.hpp"
#include "process/main/runtime/actors/command/command_actor.hpp"
#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"
#include "process/main/runtime/actors/dialog/dialog_actor.hpp"
#include "process/main/runtime/actors/disk_stats/disk_stats_actor.hpp"
#include "process/main/runtime/actors/export/export_actor.hpp"
#include "process/main/runtime/actors/follower/node_follower.hpp"
#include "process/main/runtime/actors/import/import_actor.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/media/media_actor.hpp"
#include "process/main/runtime/actors/menu/menu_actor.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/actors/permission/permission_actor.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/recording/recording_actor.hpp"
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"
#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"
#include "process/main/runtime/actors/source_detect/source_detect_actor.hpp"
#include "process/main/runtime/actors/source_preview/source_preview_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/actors/transcription/transcription_actor.hpp"
#include "process/main/runtime/actors/update/update_actor.hpp"
#include "process/main/runtime/actors/wallpaper/wallpaper_actor.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"
#include "process/main/runtime/framebuffer/framebuffer.hpp"
#include "process/main/runtime/runtime.hpp"

#include <quenda/rt/cancellation.hpp>
#include <quenda/shared_pool/consumer.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace quenda::process::main::runtime {

// What the start table's rows read and fill in. Members are released in the reverse order
// of their declaration, which is the order of creation: the handles from the last row back
// to the first, then the pool, the IPC manager, the framebuffer handle and the inputs.
struct RuntimeContext {
    // Takes the inputs over from the arguments; no actor has started yet.
    RuntimeContext(MainRuntimeArgs& args, FramebufferHandle framebuffer, ipc::IpcManagerHandle ipc,
                   std::shared_ptr<quenda::shared_pool::ConsumerPool> consumer_pool)
        : store_manager(std::move(args.store_manager)),
          command_sender(std::move(args.command_sender)),
          command_receiver(std::move(args.command_receiver)),
          window_manager(std::move(args.window_manager)),
          resource_manager(std::move(args.resource_manager)),
          ui(args.ui),
          service_executable(std::move(args.service_executable)),
          dialogs(args.dialogs ? std::move(args.dialogs) : quenda::dialog::no_display_backend()),
          module_table(std::move(args.module_table)),
          quit_progress(args.quit_progress ? args.quit_progress : std::make_shared<QuitProgress>()),
          framebuffer(std::move(framebuffer)),
          ipc(std::move(ipc)),
          consumer_pool(std::move(consumer_pool)) {}

    store::StoreManager store_manager;
    actors::CommandSender command_sender;
    // Moved into the command actor by its row.
    std::optional<actors::CommandReceiver> command_receiver;
    quenda::window::WindowManagerHandle window_manager;
    quenda::window::ResourceManager resource_manager;
    UiTarget ui = UiTarget::Bundled;
    std::optional<std::filesystem::path> service_executable;
    std::shared_ptr<quenda::dialog::DialogBackend> dialogs;
    actors::module::ModuleTable module_table;
    // The quit's start and how far it got, shared with the runtime's owner.
    std::shared_ptr<QuitProgress> quit_progress;
    // Cancelled once the settings could not be loaded: a new project stops waiting for them.
    rt::CancellationToken settings_load_failed;
    // Whether the settings the store holds are written, for the quit to wait on.
    std::shared_ptr<actors::follower::QuitWrites> settings_writes = std::make_shared<actors::follower::QuitWrites>();

    FramebufferHandle framebuffer;
    ipc::IpcManagerHandle ipc;
    std::shared_ptr<quenda::shared_pool::ConsumerPool> consumer_pool;

    // The handles of the started actors, in row order.
    std::optional<actors::sound_effect::SoundEffectActorHandle> sound_effect;
    std::optional<actors::window::WindowActorHandle> window;
    std::optional<actors::cache::CacheActorHandle> cache;
    std::optional<actors::source_detect::SourceDetectActorHandle> source_detect;
    std::optional<actors::local_capture::LocalCaptureActorHandle> local_capture;
    std::optional<actors::source_preview::SourcePreviewActorHandle> source_preview;
    std::optional<actors::task::TaskActorHandle> task;
    std::optional<actors::dialog::DialogActor> dialog;
    std::optional<actors::recovery::RecoveryActorHandle> recovery;
    std::optional<actors::recording::RecordingActorHandle> recording;
    std::optional<actors::playback::PlaybackActorHandle> playback;
    std::optional<actors::player::PlayerActorHandle> player;
    std::optional<actors::project::ProjectActorHandle> project;
    std::optional<actors::permission::PermissionActor> permission;
    std::optional<actors::disk_stats::DiskStatsActorHandle> disk_stats;
    std::optional<actors::media::MediaActorHandle> media;
    std::optional<actors::menu::MenuActorHandle> menu;
    std::optional<actors::import::ImportActor> import;
    std::optional<actors::export_::ExportActor> export_;
    std::optional<actors::module::ModuleActorHandle> module;
    std::optional<actors::transcription::TranscriptionActorHandle> transcription;
    std::optional<actors::deep_link::DeepLinkActorHandle> deep_link;
    std::optional<actors::account::AccountActorHandle> account;
    std::optional<actors::audio_output_detect::AudioOutputDetectActorHandle> audio_output_detect;
    std::optional<actors::update::UpdateActorHandle> update;
    std::optional<actors::wallpaper::WallpaperActorHandle> wallpaper;
    std::optional<actors::command::CommandActorHandle> command;
};

}  // namespace quenda::process::main::runtime
