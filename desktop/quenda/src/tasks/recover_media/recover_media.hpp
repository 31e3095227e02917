#pragma once

// The "recover_media" task body: the media layer's recovery writes a repaired copy
// "recovery-<name>" beside the damaged recording, which then takes the recording's place in
// one rename; a run that fails removes what it wrote of the copy. The routine's progress
// leaves through a broadcast of 8 that a forwarder drains into updates.

#include <quenda/recovery/recovery.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/tasks.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/task_error.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>

namespace quenda::tasks::recover_media {

inline constexpr std::size_t kProgressCapacity = 8;

using Outcome = std::expected<store::RecoverMediaTaskResult, task::TaskError>;

// The repaired copy's name beside the recording: "recovery-" + its name.
std::filesystem::path repaired_copy_path(const std::filesystem::path& directory, const std::filesystem::path& name);

// The recording a run of `path` repairs: a trailing separator names the same file.
std::filesystem::path recording_of(const std::filesystem::path& path);
// Removes the repaired copy a run of `path` cut short left beside its recording (its worker
// killed before the copy took the recording's place); true when none is left. Blocks on file
// input and output.
bool remove_abandoned_copy(const std::filesystem::path& path);

rt::Task<Outcome> run(store::RecoverMediaTaskArgs args, task::SharedTaskContext context);
// The same with the clock that paces the routine's progress (the steady clock when empty).
rt::Task<Outcome> run_with_clock(store::RecoverMediaTaskArgs args, task::SharedTaskContext context,
                                 recovery::Clock clock);

// Hands each progress fraction on as a Progress update, one send at a time (a failed send
// is ignored); ends when the channel closes or once values were lost.
rt::Task<void> recovery_progress_forwarder(rt::broadcast::Receiver<float> progress, task::SharedTaskContext context);

}  // namespace quenda::tasks::recover_media
