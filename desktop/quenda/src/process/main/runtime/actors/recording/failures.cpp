/*
 * Reacts to capture errors and capture crashes, and in both cases only while the store shows a
 * recording in progress. The handlers run inside the actor's loop, so they do just the checks, the
 * logging and the lookups there. Waiting for the user's answer, for the recovery requests and for
 * the stop command happens in detached tasks, which work on their own copies of the links and log
 * their own failures.
 */
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/recording/recording_actor.hpp"

#include <quenda/analytics/analytics.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::recording {
namespace {

namespace K = store::variants::CommandKind;

// Paused does not count: this is false during a pause, and both handlers then return without
// acting.
rt::Task<bool> is_recording(store::StoreLock store) {
    auto state = co_await store->read();
    co_return state->root.recorder.status.is<store::RecorderStatus::Recording>();
}

// Empty both when no id was given and when the id is not among the app's sources; the dialog then
// uses its general wording. The name is returned as a copy, since the state is released when this
// coroutine ends.
rt::Task<std::optional<std::string>> source_name(store::StoreLock store, std::optional<std::string> source) {
    if (!source) co_return std::nullopt;
    auto state = co_await store->read();
    const auto found = state->root.app.sources.find(*source);
    if (found == state->root.app.sources.end()) co_return std::nullopt;
    co_return found->second.name;
}

// Takes the sender by value because it can run as a detached task that outlives the caller's
// frame.
rt::Task<void> send_stop_recording(CommandSender commands) {
    store::GenericCommand stop{.kind = K::RequestRecorderStopRecording{true, true}};
    auto sending = queue_request(commands, std::move(stop));
    if (auto sent = co_await std::move(sending); !sent)
        QLOG_ERROR(kLogTarget, "Failed to send stop recording command: {}", sent.error().message());
}

rt::Task<void> show_recording_error_dialog(std::optional<std::string> source, dialog::DialogActor dialog,
                                           store::StoreManager store_manager, CommandSender commands) {
    auto naming = source_name(store_manager.store(), std::move(source));
    auto name = co_await std::move(naming);
    auto asking = dialog.show_message_dialog(recording_error_dialog(name));
    const dialog::MessageDialogResult answer = co_await std::move(asking);
    // Any answer other than Yes leaves the recording running.
    if (answer != dialog::MessageDialogResult::Yes) co_return;
    auto stopping = send_stop_recording(std::move(commands));
    co_await std::move(stopping);
}

// The take being recorded, found through the recorder's target: its project and the media
// of its clips in the clip map's order; none when any link is missing.
struct RecordedTake {
    std::string project_id;
    std::vector<std::string> medias;
};

// All links are followed under one read, so the project, scene and take come from the same state.
// The ids are copied into the result because the references are not valid once the read ends.
rt::Task<std::optional<RecordedTake>> recorded_take(store::StoreLock store) {
    auto state = co_await store->read();
    const auto& recorder = state->root.recorder;
    if (!recorder.active_target || !recorder.active_take) co_return std::nullopt;
    const auto project = state->root.projects.find(recorder.active_target->project_id);
    if (project == state->root.projects.end()) co_return std::nullopt;
    const auto scene = project->second.scenes.find(recorder.active_target->scene_id);
    if (scene == project->second.scenes.end()) co_return std::nullopt;
    const auto take = scene->second.takes.find(*recorder.active_take);
    if (take == scene->second.takes.end()) co_return std::nullopt;
    RecordedTake out{project->first, {}};
    for (const auto& [id, clip] : take->second.clips) out.medias.push_back(clip.media);
    co_return out;
}

rt::Task<void> start_media_recovery(std::optional<RecordedTake> take, recovery::RecoveryActorHandle recovery) {
    if (!take) {
        QLOG_ERROR(kLogTarget, "Unable to start recovery process, no active target found");
        co_return;
    }
    for (const auto& media : take->medias) {
        // The requests go out one after another, and a failed one is logged without holding back
        // the remaining media.
        auto asking = recovery.recover_media(take->project_id, media);
        if (auto asked = co_await std::move(asking); !asked)
            QLOG_ERROR(kLogTarget, "Failed to start recovery for media {}: {}", media, asked.error().message());
    }
}

}  // namespace

std::string describe_source(const std::optional<std::string>& source) { return json::debug_text(source); }

std::string describe_capture_error(const store::LocalCaptureError& error) { return json::debug_text(error); }

dialog::MessageDialogParams recording_error_dialog(const std::optional<std::string>& source_name) {
    constexpr std::string_view kAdvice =
        "We recommend stopping the recording to avoid any data loss. Do you want to stop the recording?";
    // For a source named Camera the text begins "An error occurred while recording 'Camera'. ";
    // each form ends in a space so that the advice can follow directly.
    std::string description = source_name ? "An error occurred while recording '" + *source_name + "'. "
                                          : std::string("An error occurred while recording. ");
    description += kAdvice;
    return dialog::MessageDialogParams{.title = "Quenda experienced an error.",
                                       .description = std::move(description),
                                       .buttons = dialog::MessageDialogButtons::YesNo,
                                       .level = dialog::MessageDialogLevel::Error,
                                       .critical = true};
}

rt::Task<base::Status> handle_error_packet(FailureState state, std::optional<std::string> source,
                                           std::shared_ptr<const store::LocalCaptureError> error) {
    // The pointers in the state stay valid across the awaits because the loop that owns the actor
    // waits for this handler to finish. The detached task gets copies instead, as it may run
    // longer.
    const RecordingActorLinks& links = *state.links;
    auto reading = is_recording(links.store_manager.store());
    const bool recording = co_await std::move(reading);
    // An error outside a recording, or after the question was asked, is dropped without a log line
    // and still counts as handled. The flag is set before the dialog task is spawned, so further
    // packets stop here while the dialog is open; the next accepted start clears it.
    if (!recording || *state.error_dialog_shown) co_return base::Status{};
    const std::string described = describe_capture_error(*error);
    QLOG_ERROR(kLogTarget, "Recording error occurred (source: {}): {}", describe_source(source), described);
    *state.error_dialog_shown = true;
    analytics::send_event("recording.local_capture.error", {{"error", described}});
    (void)rt::spawn(show_recording_error_dialog(std::move(source), links.dialog, links.store_manager, links.commands));
    co_return base::Status{};
}

rt::Task<base::Status> handle_service_crashed(FailureState state) {
    const RecordingActorLinks& links = *state.links;
    auto reading = is_recording(links.store_manager.store());
    const bool recording = co_await std::move(reading);
    if (!recording) co_return base::Status{};
    QLOG_ERROR(kLogTarget,
               "Local capture service crashed while recording is in progress, stopping recording and attempting "
               "recovery");
    analytics::send_event("recording.local_capture.crashed");
    auto finding = recorded_take(links.store_manager.store());
    // The take is looked up before the stop is queued, so nothing the stop changes in the store
    // can affect which media are recovered. If no take is found, the recovery task only logs that,
    // and the recording is stopped all the same.
    auto take = co_await std::move(finding);
    (void)rt::spawn(start_media_recovery(std::move(take), links.recovery));
    (void)rt::spawn(send_stop_recording(links.commands));
    // Success means only that the two tasks were started, not that recovery or the stop went
    // through.
    co_return base::Status{};
}

}  // namespace quenda::process::main::runtime::actors::recording
