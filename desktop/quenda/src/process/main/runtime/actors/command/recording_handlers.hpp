#pragma once

// The recorder's and the recording's commands: opening the recorder for a target (the window
// in its layout, the sources prepared once the target resolves, the countdown if asked),
// closing it (asking first while a recording runs), and the start and stop of a take, which
// create the take with one medium per source and end it. Each handler changes the state only
// through commands; the capture work is the recording actor's.

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/recording/recording_actor.hpp"
#include "process/main/runtime/actors/window/recorder_geometry.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>

#include <chrono>

namespace quenda::process::main::runtime::actors::command::handlers {

inline constexpr rt::Duration kStartRecordingTimeout = std::chrono::seconds(5);
inline constexpr rt::Duration kCloseRecorderTimeout = std::chrono::seconds(3);
inline constexpr rt::Duration kRecorderSourcesTimeout = std::chrono::seconds(3);

// The recorder window's shape for a target: Compact when it records a screen or a window
// (with the scene's script, and the camera, else the microphone, else nothing beside it),
// Large otherwise or when the project is unknown.
[[nodiscard]] window::RecorderWindowLayout recorder_window_layout(const store::Root& root,
                                                                  const store::RecorderTarget& target);

[[nodiscard]] rt::Task<base::Status> open_recorder(CommandSender commands, store::StoreLock store,
                                                   window::WindowActorHandle window,
                                                   recording::RecordingActorHandle recording,
                                                   store::RecorderTarget target, bool start_countdown);
[[nodiscard]] rt::Task<base::Status> close_recorder(CommandSender commands, store::StoreLock store,
                                                    dialog::DialogActor dialog, window::WindowActorHandle window,
                                                    bool focus_window);

// Waits up to 5 s for a Ready recorder whose target resolves, then queues the take (one
// medium and clip per source, files in the project's media folder) and the new active take,
// and asks the recording actor to record into those files.
[[nodiscard]] rt::Task<base::Status> start_recording(CommandSender commands, store::StoreLock store,
                                                     recording::RecordingActorHandle recording,
                                                     project::ProjectActorHandle project);
// Stops, clears the active take and stamps its end; then, as asked, opens the take's
// preview and closes the recorder once it no longer records (up to 3 s).
[[nodiscard]] rt::Task<base::Status> stop_recording(CommandSender commands, store::StoreLock store,
                                                    recording::RecordingActorHandle recording, bool close_recorder,
                                                    bool show_preview);

}  // namespace quenda::process::main::runtime::actors::command::handlers
