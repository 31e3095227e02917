#pragma once

// The "transcribe_media" task body: the blocking transcription job on a worker thread, with
// its progress forwarded as updates and the run's cancellation passed on as an abort flag.

#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/request.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace quenda::tasks::transcribe_media {

inline constexpr std::string_view kLogTarget = "quenda::tasks::transcribe_media";
inline constexpr std::size_t kProgressCapacity = 128;

// The kind's runner: checks the arguments' type, then transcribes. Ends Cancelled exactly
// when the run's token is cancelled as the job fails.
rt::Task<task::TaskOutcome> run_transcribe_media_task(task::SharedTaskRequest request,
                                                      task::SharedTaskContext context);

// Hands each progress fraction on as a Progress update, one send at a time (a failed send
// is ignored); ends when the channel closes or once values were lost.
rt::Task<void> forward_transcribe_progress(rt::broadcast::Receiver<float> progress, task::SharedTaskContext context);

// Sets the abort flag once the run's token is cancelled; ends without touching it once
// `run_ended` is.
rt::Task<void> watch_transcribe_cancellation(rt::CancellationToken token, std::shared_ptr<std::atomic<bool>> abort,
                                             rt::CancellationToken run_ended);

// Makes this program's task workers run the body (it lives apart from the task kinds: only
// the programs that transcribe link the speech libraries).
void install_transcribe_media_task();

}  // namespace quenda::tasks::transcribe_media
