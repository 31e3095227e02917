#pragma once

// What the command actor's effect handlers and their tasks are given: the command queue's
// sender, the store manager, and a handle of each actor they call. An actor's handle joins
// the context with the actor itself.

#include "process/main/runtime/actors/account/account_actor.hpp"
#include "process/main/runtime/actors/audio_output_detect/audio_output_detect_actor.hpp"
#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"
#include "process/main/runtime/actors/dialog/dialog_actor.hpp"
#include "process/main/runtime/actors/export/export_actor.hpp"
#include "process/main/runtime/actors/import/import_actor.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/media/media_actor.hpp"
#include "process/main/runtime/actors/menu/menu_actor.hpp"
#include "process/main/runtime/actors/permission/permission_actor.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/recording/recording_actor.hpp"
#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"
#include "process/main/runtime/actors/source_preview/source_preview_actor.hpp"
#include "process/main/runtime/actors/transcription/transcription_actor.hpp"
#include "process/main/runtime/actors/update/update_actor.hpp"
#include "process/main/runtime/actors/wallpaper/wallpaper_actor.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"

#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/store/manager.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::command {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::command";

// The program's quit as the command actor takes part in it ("request.exit"); the runtime above
// it keeps the quit's state and gives this.
struct QuitLink {
    // Cancelled once the quit has begun, whoever began it.
    rt::CancellationToken quitting;
    // Begins the quit (which arms the process's bound), its steps waiting for the closes of the
    // page's quit until `closed`, and answers by when, on the runtime's clock, the quit's closes
    // and saves must be done. Nothing when the quit has begun already: that quit is joined, with
    // its one round of closes and its one bound.
    std::function<std::optional<rt::Instant>()> begin;
    // That time ran out while `step` still waited for the projects `unwritten`: the quit names
    // them once, with that step.
    std::function<void(std::string_view step, std::vector<std::string> unwritten)> ran_out;
    // The page's closes have ended, or their time is out: the quit's steps go on.
    std::function<void()> closed;
};

struct CommandActorContext {
    CommandSender command_sender;
    store::StoreManager store_manager;
    window::WindowActorHandle window;
    project::ProjectActorHandle project;
    account::AccountActorHandle account;
    std::optional<media::MediaActorHandle> media{};
    std::optional<import::ImportActor> import{};
    std::optional<sound_effect::SoundEffectActorHandle> sound_effect{};
    std::optional<permission::PermissionActor> permission{};
    std::optional<local_capture::LocalCaptureActorHandle> local_capture{};
    std::optional<source_preview::SourcePreviewActorHandle> source_preview{};
    std::optional<audio_output_detect::AudioOutputDetectActorHandle> audio_output_detect{};
    std::optional<dialog::DialogActor> dialog{};
    std::optional<export_::ExportActor> export_{};
    std::optional<transcription::TranscriptionActorHandle> transcription{};
    std::optional<update::UpdateActorHandle> update{};
    std::optional<wallpaper::WallpaperActorHandle> wallpaper{};
    std::optional<playback::PlaybackActorHandle> playback{};
    std::optional<player::PlayerActorHandle> player{};
    std::optional<recording::RecordingActorHandle> recording{};
    std::optional<deep_link::DeepLinkActorHandle> deep_link{};
    std::optional<menu::MenuActorHandle> menu{};
    // None where no program's quit stands above the actor (a test's): "request.exit" then
    // waits for every close, and nothing waits on a quit.
    std::optional<QuitLink> quit{};
    // Cancelled once the settings could not be loaded: a request that waits for them then fails.
    rt::CancellationToken settings_load_failed{};
};

}  // namespace quenda::process::main::runtime::actors::command
