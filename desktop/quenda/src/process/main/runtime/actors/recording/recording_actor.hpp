#pragma once

// The recording actor: the main process's conductor of a recording. It takes the requests
// the recorder's commands turn into (prepare the sources, run, skip or cancel the countdown,
// start, stop, pause and resume) and hands the capture work to the local capture actor; the
// capture actor's events come back as store commands (the recorder's status, each recorded
// medium's start offset, readiness, duration and loudness). A capture error asks the user
// once per recording whether to stop; a crash of the capture child while recording stops
// the recording and has every medium of the take repaired.

#include "process/main/runtime/actors/dialog/dialog_actor.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"
#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::recording {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::recording";
inline constexpr std::size_t kRequestCapacity = 32;
// The countdown shows 3, 2, 1, a second apart, once the recorder is ready.
inline constexpr std::int32_t kCountdownLength = 3;
inline constexpr rt::Duration kTickInterval = std::chrono::seconds(1);
inline constexpr rt::Duration kReadinessTimeout = std::chrono::seconds(3);

using SourceSpecs = std::vector<store::SourceSpec>;
using LocalCaptureEvent = local_capture::LocalCaptureEvent;

namespace requests {
struct PrepareSources {
    SourceSpecs sources;
};
struct StartCountdown {};
struct SkipCountdown {};
struct CancelCountdown {};
struct StartRecording {
    SourceSpecs sources;
    store::LocalCaptureRecordingOptions options;
};
struct StopRecording {};
struct PauseRecording {};
struct ResumeRecording {};
}  // namespace requests

using RecordingActorRequest =
    std::variant<requests::PrepareSources, requests::StartCountdown, requests::SkipCountdown, requests::CancelCountdown,
                 requests::StartRecording, requests::StopRecording, requests::PauseRecording, requests::ResumeRecording>;

// Cloneable. Every operation waits for room in the queue and fails only once the actor has
// ended ("channel closed"); none has a reply.
struct RecordingActorHandle {
    rt::mpsc::Sender<RecordingActorRequest> requests;

    [[nodiscard]] rt::Task<base::Status> prepare_sources(SourceSpecs sources) const;
    [[nodiscard]] rt::Task<base::Status> start_countdown() const;
    [[nodiscard]] rt::Task<base::Status> skip_countdown() const;
    [[nodiscard]] rt::Task<base::Status> cancel_countdown() const;
    [[nodiscard]] rt::Task<base::Status> start_recording(SourceSpecs sources,
                                                         store::LocalCaptureRecordingOptions options) const;
    [[nodiscard]] rt::Task<base::Status> stop_recording() const;
    [[nodiscard]] rt::Task<base::Status> pause_recording() const;
    [[nodiscard]] rt::Task<base::Status> resume_recording() const;
};

// Held by a countdown for its whole life; the actor only probes it.
using CountdownLock = std::shared_ptr<rt::Mutex<>>;

// What the actor is given at its start; countdowns and failure tasks get clones.
struct RecordingActorLinks {
    CommandSender commands;
    local_capture::LocalCaptureActorHandle local_capture;
    dialog::DialogActor dialog;
    store::StoreManager store_manager;
    recovery::RecoveryActorHandle recovery;
    sound_effect::SoundEffectActorHandle sound_effect;
};

// Subscribes to the capture actor's events before the loop starts (no later event is
// missed) and starts the loop on the current runtime; the loop ends once every handle is
// gone.
[[nodiscard]] RecordingActorHandle spawn_recording_actor(CommandSender commands,
                                                         local_capture::LocalCaptureActorHandle local_capture,
                                                         dialog::DialogActor dialog, store::StoreManager store_manager,
                                                         recovery::RecoveryActorHandle recovery,
                                                         sound_effect::SoundEffectActorHandle sound_effect);

// One countdown: waits up to 3 s for a Ready recorder, shows 3, 2, 1 a second apart with a
// tick each, clears the number and asks for the recording's start unless the token was
// cancelled meanwhile. Reports only through its log lines.
rt::Task<void> run_countdown(std::optional<rt::CancellationToken> token, CountdownLock lock,
                             store::StoreManager store_manager, sound_effect::SoundEffectActorHandle sound_effect,
                             CommandSender commands);

// The diagnostic forms of a capture error's log line and analytics property: "None" or
// "Some(\"id\")"; the variant's name, with its text in quotes and parentheses where it has
// one.
[[nodiscard]] std::string describe_source(const std::optional<std::string>& source);
[[nodiscard]] std::string describe_capture_error(const store::LocalCaptureError& error);

// The question asked after a capture error, naming the source when it is known.
[[nodiscard]] dialog::MessageDialogParams recording_error_dialog(const std::optional<std::string>& source_name);

// What the handling of the two failure events needs of the actor.
struct FailureState {
    const RecordingActorLinks* links;
    bool* error_dialog_shown;
};

// A capture error while recording: logged, reported and asked about once per recording.
rt::Task<base::Status> handle_error_packet(FailureState state, std::optional<std::string> source,
                                           std::shared_ptr<const store::LocalCaptureError> error);
// A crash of the capture child while recording: the take's media repaired and the
// recording stopped, by two detached tasks.
rt::Task<base::Status> handle_service_crashed(FailureState state);

}  // namespace quenda::process::main::runtime::actors::recording
