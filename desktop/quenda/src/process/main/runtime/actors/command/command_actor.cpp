/*
 * Runs one coroutine that takes commands from a channel and finishes each before receiving the
 * next. `spawn_command_actor` moves the queue, the store manager and the context into that
 * coroutine's frame. `handle_one` leads a command through `before_store`, which may end its path,
 * then the store, then `after_store`. Handlers are started as tasks of their own, so the timings
 * here cover starting them, not their whole run. The handle and the loop hold the same stop
 * signal: shutdown terminates it, the loop drains the queue and completes it.
 */
#include "process/main/runtime/actors/command/command_actor.hpp"

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/shell_handlers.hpp"

#include <quenda/analytics/analytics.hpp>
#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/store/commands.hpp>

#include <chrono>
#include <utility>

namespace quenda::process::main::runtime::actors::command {
namespace {

namespace K = store::variants::CommandKind;
using store::GenericCommand;

// What the loop owns.
struct CommandActor {
    store::StoreManager store_manager;
    CommandActorContext context;
};

void report_failure(const base::Error& error) {
    QLOG_ERROR(kLogTarget, "Failed to handle command: {}", error.detailed());
    error_reporting::capture_error_with_message(error, "error while handling command");
}

// Warns only; a slow command goes on as usual.
void warn_if_slow(std::string_view what, const GenericCommand& command, rt::Duration elapsed) {
    if (auto millis = slow_effect_millis(elapsed))
        QLOG_WARN(kLogTarget, "{} for command '{}' took {}ms to complete", what, store::command_name(command.kind), *millis);
}

// The steps before the store: analytics, then the pre-store effect. Whether the command
// goes on to the store.
bool before_store(const CommandActor& actor, const GenericCommand& command, const rt::Clock& clock) {
    // Sent before the effect runs, so the event goes out even when the effect then fails or the
    // command stops short of the store.
    if (auto event = analytics_event(command)) analytics::send_event(*event);
    const rt::Instant start = clock.now();
    auto answer = dispatch_pre_store_effect(actor.context, command);
    // Three outcomes: an error is reported and drops the command, true means the effect has dealt
    // with it, and false sends it on to the store.
    if (!answer) {
        report_failure(answer.error());
        return false;
    }
    warn_if_slow("Effect handler", command, clock.now() - start);
    return !*answer;
}

// Runs only after the store has accepted the command, so these effects see the new state. There is
// no failure to return: the tasks started here log their own.
void after_store(const CommandActor& actor, const GenericCommand& command, const rt::Clock& clock) {
    const rt::Instant start = clock.now();
    dispatch_post_store_effect(actor.context, command);
    warn_if_slow("Effect handler (post-store)", command, clock.now() - start);
}

// Passed by value into the coroutine, whose frame then owns the queue, the signal and the actor
// for as long as the loop runs.
struct LoopState {
    CommandReceiver commands;
    rt::ShutdownSignal signal;
    CommandActor actor;
};

// One command through its effects and the store; a failure is logged and reported.
rt::Task<void> handle_one(const CommandActor& actor, GenericCommand command, const rt::Clock& clock) {
    // `actor` and `clock` are references into the frame of `run_command_actor`, which awaits this
    // task and so outlives it.
    if (!before_store(actor, command, clock)) co_return;
    // The store takes a copy: the command itself goes on to the post-store step.
    auto applying = store::handle_command(actor.store_manager, command);
    if (auto applied = co_await std::move(applying); !applied) {
        report_failure(applied.error());
        co_return;
    }
    after_store(actor, command, clock);
}

rt::Task<void> run_command_actor(LoopState state) {
    const rt::Clock clock = rt::current_clock();
    for (;;) {
        auto next = state.commands.recv();
        auto stop = state.signal.wait_for_termination();
        auto either = rt::select(next, stop);
        auto ready = co_await either;
        // Index 0 is a received command and index 1 is the stop signal, in the order given to
        // `select`.
        if (ready.index() == 1) break;
        std::optional<GenericCommand>& command = std::get<0>(ready);
        if (!command) {
            QLOG_ERROR(kLogTarget, "External command channel closed");
            // Leaves through the drain below as well, so the signal is still completed and a
            // shutdown that waits on it can end.
            break;
        }
        auto handling = handle_one(state.actor, std::move(*command), clock);
        co_await std::move(handling);
    }
    // Told to stop: what the program accepted before is applied first (the quit saves the
    // projects after this), until the queue is found empty.
    while (auto command = state.commands.try_recv()) {
        auto handling = handle_one(state.actor, std::move(*command), clock);
        co_await std::move(handling);
    }
    // Reported first; the queue goes with the frame, and later sends fail.
    state.signal.complete();
}

// Takes the signal by value, so the task does not depend on the handle it was called on. The stop
// must be asked for before waiting, as the loop completes the signal only once it leaves.
rt::Task<void> shut_down(rt::ShutdownSignal signal) {
    signal.terminate();
    auto done = signal.wait_for_completion();
    co_await std::move(done);
}

}  // namespace

rt::Task<void> CommandActorHandle::shutdown() const { return shut_down(signal); }

CommandActorHandle spawn_command_actor(CommandActorContext context, store::StoreManager store_manager,
                                       CommandReceiver commands) {
    // One copy goes to the loop and the other into the returned handle; both stand for the same
    // signal.
    rt::ShutdownSignal signal;
    LoopState state{std::move(commands), signal, CommandActor{std::move(store_manager), std::move(context)}};
    (void)rt::spawn(run_command_actor(std::move(state)));
    // What a diagnostics export that the process's end cut short left goes at the next start.
    (void)rt::spawn(handlers::remove_abandoned_diagnostics_parts());
    return CommandActorHandle{std::move(signal)};
}

std::optional<std::string_view> analytics_event(const GenericCommand& command) {
    switch (command.kind.index()) {
        case K::RequestProjectExportVideo::kIndex:
            return "project.export_video.requested";
        case K::RequestProjectExportTimelineDialogOpen::kIndex:
            return "project.export_timeline.dialog.open";
        case K::RequestProjectExportRecordingsDialogOpen::kIndex:
            return "project.export_recordings.dialog.open";
        case K::FeedbackReportingDialogOpen::kIndex:
            return "feedback.dialog.open";
        case K::RequestFeedbackReportingSend::kIndex:
            return "feedback.send.requested";
        // Only a finished send is an event: no status, or one that is neither success nor failure,
        // sends nothing.
        case K::FeedbackReportingStatusUpdate::kIndex: {
            const auto& status = command.kind.get_if<K::FeedbackReportingStatusUpdate>()->status;
            if (!status) return std::nullopt;
            if (status->is<store::FeedbackReportingStatus::Success>()) return "feedback.send.succeeded";
            if (status->is<store::FeedbackReportingStatus::Failure>()) return "feedback.send.failed";
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> slow_effect_millis(rt::Duration elapsed) {
    // Compared before the cut to whole milliseconds: exactly 10 ms gives nothing, 10.6 ms passes
    // and is given as 10, and 25.9 ms as 25.
    if (elapsed <= std::chrono::milliseconds(10)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace quenda::process::main::runtime::actors::command
