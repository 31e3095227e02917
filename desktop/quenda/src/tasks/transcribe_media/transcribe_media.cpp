/*
 * Runs a transcription on a blocking thread with two coroutines beside it: one turns the job's
 * progress into updates, the other turns a cancelled token into the abort flag the job is given.
 * The end of the job closes the progress channel, so the run can wait for the forwarder to drain
 * it before returning the result. The watcher is released separately, through `run_ended`.
 */
#include "tasks/transcribe_media/transcribe_media.hpp"

#include "process/main/runtime/helpers/blocking.hpp"
#include "tasks/kinds.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/store/model/tasks.hpp>

#include <utility>

namespace quenda::tasks::transcribe_media {
namespace {

namespace helpers = process::main::runtime::helpers;

// The step's message and the text of the error beneath it.
std::string failure_text(const base::Error& error) {
    // Only the first two links are told: a chain of "load model", "open file", "no access" gives
    // "load model: open file".
    const auto& chain = error.chain();
    if (chain.size() < 2) return error.message();
    return chain[0] + ": " + chain[1];
}

// Takes the segments over in order, moving each token's text; a segment without tokens stays as an
// empty one.
store::Transcription to_transcription(std::vector<transcribe::TranscribedSegment> segments) {
    store::Transcription transcription;
    transcription.segments.reserve(segments.size());
    for (auto& segment : segments) {
        store::TranscriptionSegment out;
        out.tokens.reserve(segment.tokens.size());
        for (auto& token : segment.tokens) out.tokens.push_back({std::move(token.text), token.start, token.end});
        transcription.segments.push_back(std::move(out));
    }
    return transcription;
}

}  // namespace

rt::Task<void> forward_transcribe_progress(rt::broadcast::Receiver<float> progress, task::SharedTaskContext context) {
    for (;;) {
        auto next = co_await progress.recv();
        if (!next) co_return;  // closed, or values were lost
        // Awaited before the next recv, so updates leave in the order of the fractions; meanwhile
        // new fractions wait in the channel, which has room for kProgressCapacity of them.
        auto sending = context->send_update(
            task::TaskUpdate(store::TranscribeMediaTaskUpdate{store::TranscribeMediaTaskUpdate::Progress{*next}}));
        (void)co_await std::move(sending);
    }
}

rt::Task<void> watch_transcribe_cancellation(rt::CancellationToken token, std::shared_ptr<std::atomic<bool>> abort,
                                             rt::CancellationToken run_ended) {
    auto cancelled = token.cancelled();
    auto ended = run_ended.cancelled();
    // Biased towards the first: when both tokens are already cancelled, the cancellation wins and
    // the flag is set.
    auto event = co_await rt::select_biased(cancelled, ended);
    if (event.index() != 0) co_return;
    QLOG_INFO(kLogTarget, "Transcribe media task cancelled, updating abort atomic");
    // This only asks the job to stop; the run still waits for it to return.
    abort->store(true);
}

rt::Task<task::TaskOutcome> run_transcribe_media_task(task::SharedTaskRequest request,
                                                      task::SharedTaskContext context) {
    // Points into the request, which this coroutine's own parameter keeps alive across the awaits.
    const auto* args = request->args.get_if<store::TranscribeMediaTaskArgs>();
    if (args == nullptr)
        co_return std::unexpected(task::TaskError::other("Invalid task arguments for task 'transcribe_media'"));

    auto [progress, progress_receiver] = rt::broadcast::channel<float>(kProgressCapacity);
    auto forwarder = rt::spawn(forward_transcribe_progress(std::move(progress_receiver), context));

    // Shared by the job and the watcher; the watcher is never awaited, so it may outlast this
    // run's frame.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    const rt::CancellationToken token = context->cancellation_token();
    // Ends the watcher with the run, so a long-lived worker process keeps no watcher per run.
    const rt::CancellationToken run_ended;
    rt::spawn(watch_transcribe_cancellation(token, abort, run_ended));

    auto job = rt::spawn_blocking(
        [media_path = args->media_path,
         settings = helpers::TranscriberSettings{args->whisper_model_path, args->silero_vad_model_path},
         progress = std::move(progress), abort]() mutable {
            // The sender goes with the job's end, which closes the forwarder's channel.
            return helpers::transcribe_media_blocking(std::move(media_path), std::move(settings), std::move(progress),
                                                      abort);
        });
    auto joined = co_await job;
    // Done as soon as the job is back, before any return below, so that each way out releases the
    // watcher.
    run_ended.cancel();
    // The run's last progress goes out before its result.
    (void)co_await forwarder;

    // Two layers of failure: here the job itself did not finish, below the transcription it ran
    // reports an error.
    if (!joined) co_return std::unexpected(task::TaskError::other(joined.error().message()));
    auto segments = std::move(*joined);
    if (!segments) {
        // The token decides, not the error's text. A job that succeeds despite a late cancellation
        // still delivers its transcription.
        if (token.is_cancelled()) co_return std::unexpected(task::TaskError::cancelled());
        co_return std::unexpected(task::TaskError::other(failure_text(segments.error())));
    }
    co_return task::TaskOutcome(std::in_place,
                                task::TaskResult(store::TranscribeMediaTaskResult{to_transcription(std::move(*segments))}));
}

// A plain function is registered, without state: what a run needs comes with its request and
// context.
void install_transcribe_media_task() { install_task_body("transcribe_media", &run_transcribe_media_task); }

}  // namespace quenda::tasks::transcribe_media
