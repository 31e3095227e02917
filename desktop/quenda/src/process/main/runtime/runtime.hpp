#pragma once

// The main process's runtime: `run_main_runtime` builds the framebuffer handle, the IPC
// manager and the consumer pool, starts the actors in the fixed order of the start table
// (the command actor last, since it holds the others' handles), asks for the main window,
// sends what the command line asked for, then waits for the shutdown token and stops the
// stoppable actors. The thread "main-runtime" runs it; its owner on the main thread holds a
// MainRuntimeHandle and never waits more than 5 s for it to end.

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/account/account_actor.hpp"
#include "process/main/runtime/actors/audio_output_detect/audio_output_detect_actor.hpp"
#include "process/main/runtime/actors/cache/cache_actor.hpp"
#include "process/main/runtime/actors/command/command_actor.hpp"
#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"
#include "process/main/runtime/actors/dialog/dialog_actor.hpp"
#include "process/main/runtime/actors/export/export_actor.hpp"
#include "process/main/runtime/actors/disk_stats/disk_stats_actor.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/import/import_actor.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/media/media_actor.hpp"
#include "process/main/runtime/actors/menu/menu_actor.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/actors/permission/permission_actor.hpp"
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
#include "process/main/runtime/framebuffer.hpp"
#include "process/main/runtime/start_up_tasks.hpp"
#include "process/main/ui_target.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/window/handle.hpp>
#include <quenda/window/resource.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenda::process::main::runtime {

using CommandSender = actors::command::CommandSender;
using CommandReceiver = actors::command::CommandReceiver;

// What the command line asks the runtime to do once the main window exists.
struct CommandLineRequests {
    std::optional<std::string> template_ = std::nullopt;
    std::optional<std::string> project_path = std::nullopt;
    std::optional<std::string> deep_link = std::nullopt;
    std::optional<std::string> tool = std::nullopt;
    bool create_if_not_exist = false;
    // Reaches the runtime and does nothing there.
    bool recorder = false;
    bool preview_first_take = false;
};

struct RuntimeContext;

// Everything the main thread gives the runtime, moved in whole.
struct MainRuntimeArgs {
    quenda::window::WindowManagerHandle window_manager;
    store::StoreManager store_manager;
    quenda::window::ResourceManager resource_manager;
    UiTarget ui = UiTarget::Bundled;
    CommandSender command_sender;
    CommandReceiver command_receiver;
    // Cancelled by the owner to stop the runtime.
    rt::CancellationToken shutdown;
    CommandLineRequests command_line;
    // The program the service and task-worker children run; the running executable when unset.
    std::optional<std::filesystem::path> service_executable = std::nullopt;
    // Where dialogs are shown; the no-display backend (a warning, no dialog) when unset.
    std::shared_ptr<quenda::dialog::DialogBackend> dialogs = nullptr;
    // The modules the module actor knows; the program's table when empty.
    actors::module::ModuleTable module_table{};
    // Shown the started actors once the start table has run, before the main window is asked
    // for (a test program reaches the runtime's own actors so); nothing when unset.
    std::function<void(const RuntimeContext&)> on_started = nullptr;
};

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
          framebuffer(std::move(framebuffer)),
          ipc(std::move(ipc)),
          consumer_pool(std::move(consumer_pool)) {}

    store::StoreManager store_manager;
    CommandSender command_sender;
    // Moved into the command actor by its row.
    std::optional<CommandReceiver> command_receiver;
    quenda::window::WindowManagerHandle window_manager;
    quenda::window::ResourceManager resource_manager;
    UiTarget ui = UiTarget::Bundled;
    std::optional<std::filesystem::path> service_executable;
    std::shared_ptr<quenda::dialog::DialogBackend> dialogs;
    actors::module::ModuleTable module_table;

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

// One step of the start, in the order of the rows: an actor's start, which puts its handle
// (if any) into the context, or the registration of a page service handler, which sits
// after the row it follows.
struct StartRow {
    int row = 0;
    // "unable to initialize <actor> actor" when a start fails.
    std::string_view actor;
    base::Status (*start)(RuntimeContext& context) = nullptr;
    // For a registration: the handler to register (its failure ends the start as it is).
    quenda::window::SharedResourceHandler (*handler)(const RuntimeContext& context) = nullptr;
};

// The start table: only the actors this build has.
[[nodiscard]] std::span<const StartRow> start_table();

// The commands the command line asks for, in order, each waiting for room in the queue.
[[nodiscard]] rt::Task<base::Status> send_command_line_requests(CommandSender commands, CommandLineRequests requests);

// The whole run: success after the orderly stop, or the error of the first step that failed.
[[nodiscard]] rt::Task<base::Status> run_main_runtime(MainRuntimeArgs args);

// The body of the thread "main-runtime": builds the runtime, signals `initialized` (before
// any actor starts) and runs `run_main_runtime`; its error ends the thread with "unable to
// initialize runtime".
void run_main_runtime_thread(MainRuntimeArgs args, rt::oneshot::Sender<base::Status> initialized);

inline constexpr rt::Duration kRuntimeShutdownLimit = std::chrono::milliseconds(5000);
inline constexpr rt::Duration kRuntimeShutdownPoll = std::chrono::milliseconds(100);

// The owner's side of the running runtime.
class MainRuntimeHandle {
public:
    MainRuntimeHandle(rt::CancellationToken termination, rt::ThreadJoinHandle<void> thread,
                      rt::Clock clock = rt::Clock::real())
        : termination_(std::move(termination)), thread_(std::move(thread)), clock_(std::move(clock)) {}

    // Cancels the runtime's token and waits, polling every 100 ms, until its thread has
    // finished or 5000 ms have passed; the thread is never joined.
    void shutdown() &&;
    // Whether the runtime thread has ended (it does at once when the start fails).
    [[nodiscard]] bool finished() const { return thread_.is_finished(); }

private:
    rt::CancellationToken termination_;
    rt::ThreadJoinHandle<void> thread_;
    rt::Clock clock_;
};

// What start_main_runtime fails with when the thread ended without signalling.
inline constexpr std::string_view kNoInitializationSignal = "unable to receive initialization signal";

// Spawns "main-runtime" and blocks until it signals that its runtime exists; the error of
// a runtime that could not be built, of a thread that could not be spawned, or
// kNoInitializationSignal when the thread ended without signalling.
base::Result<MainRuntimeHandle> start_main_runtime(MainRuntimeArgs args, rt::Clock clock = rt::Clock::real());

}  // namespace quenda::process::main::runtime
