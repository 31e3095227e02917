#pragma once

// Work the runtime starts once its start-up is done and never waits for.

#include "process/main/runtime/actors/module/module_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::process::main::runtime {

inline constexpr std::string_view kRuntimeLogTarget = "quenda::process::main::runtime";
inline constexpr rt::Duration kPreviewFirstTakeTimeout = std::chrono::seconds(3);
inline constexpr rt::Duration kWhisperPreloadDelay = std::chrono::seconds(5);

struct TakeLocation {
    std::string project_id;
    std::string scene_id;
    std::string take_id;
    friend bool operator==(const TakeLocation&, const TakeLocation&) = default;
};

// The first take of the first scene that has one, in the maps' own order, of the project on
// screen; none while no project is on screen.
[[nodiscard]] rt::Task<std::optional<TakeLocation>> first_take(store::StoreLock store);

// Opens the take preview dialog on the first take once a project with one is on screen,
// trying for 3 s; fails with "unable to send command" when the queue has closed.
[[nodiscard]] rt::Task<base::Status> preview_first_take_task(rt::mpsc::Sender<store::GenericCommand> commands,
                                                            store::StoreLock store);

// Five seconds after start, asks the module actor to make the speech model ready, without
// waiting for it; a closed queue is logged. Nothing is asked once `quitting` is cancelled: a
// download begun then would only hold up the runtime's end.
rt::Task<void> preload_whisper_model_task(actors::module::ModuleActorHandle modules,
                                          rt::CancellationToken quitting = rt::CancellationToken());

}  // namespace quenda::process::main::runtime
