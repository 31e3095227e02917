/*
 * Opens and closes the recorder window, and starts and stops the recording of a take. Each handler
 * first copies what it needs out of the store through a small reading coroutine, then acts by
 * sending commands or calling the window, recording, dialog and project actors, and returns at the
 * first failure. A start waits for the Ready status, turns the selected sources into medias with
 * one clip each, and sends the take's creation and activation before the recording actor begins. A
 * stop depends on the active target and take being set, so it reads both before it clears the
 * take. Where a recorder close follows a stop, it is sent only after the status has left Recording
 * and Paused.
 */
#include "process/main/runtime/actors/command/recording_handlers.hpp"

#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/selectors/source.hpp"
#include "util/wait.hpp"

#include <quenda/base/utf8.hpp>
#include <quenda/base/uuid.hpp>
#include <quenda/json/json.hpp>
#include <quenda/store/environment.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>

#include <filesystem>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::command::handlers {
namespace {

namespace fs = std::filesystem;
namespace K = store::variants::CommandKind;
namespace selector = selectors::source;
using store::GenericCommand;
using SourceSpecs = std::vector<store::SourceSpec>;

// Sets no scope; commands aimed at a scene, take or project fill in `.scope` where they are built.
GenericCommand recorder_command(store::CommandKind kind) { return GenericCommand{.kind = std::move(kind)}; }

SourceSpecs source_specs(const std::vector<selector::SelectedRecordingSource>& selected) {
    SourceSpecs out;
    for (const auto& source : selected) out.push_back(store::SourceSpec{source.source_id, source.configuration});
    return out;
}

// ---------------------------------------------------------------- recorder

// A missing target or an unbound slot may resolve once the target is applied or the slot
// bound: not yet. Any other error ends the wait.
rt::Task<base::Result<std::optional<SourceSpecs>>> recorder_sources(store::StoreLock store) {
    // The specs are copied out while `state` is held, so the caller keeps nothing that points into
    // the store.
    auto state = co_await store->read();
    auto selected = selector::select_recording_target(state->root);
    if (selected) co_return std::optional<SourceSpecs>(source_specs(*selected));
    if (selected.error().kind() == selector::SourceSelectorError::Kind::Other)
        co_return std::unexpected(selected.error().error());
    co_return std::optional<SourceSpecs>();
}

// Measures the target it is given, not the one active in the store. It takes the target by value
// so that the coroutine's frame owns it across the suspension.
rt::Task<window::RecorderWindowLayout> layout_of(store::StoreLock store, store::RecorderTarget target) {
    auto state = co_await store->read();
    co_return recorder_window_layout(state->root, target);
}

rt::Task<store::RecorderStatus> recorder_status(store::StoreLock store) {
    auto state = co_await store->read();
    co_return state->root.recorder.status;
}

dialog::MessageDialogParams close_while_recording_dialog() {
    return dialog::MessageDialogParams{.title = "Recording in progress",
                                       .description =
                                           "Closing the recorder will stop the recording. Do you want to proceed?",
                                       .buttons = dialog::MessageDialogButtons::OkCancel,
                                       .level = dialog::MessageDialogLevel::Warning,
                                       .critical = true};
}

// Paused counts as recording. close_recorder uses this to decide whether to ask the user, and
// recorder_idle to decide when a stop has settled, so a change here moves both.
bool records(const store::RecorderStatus& status) {
    return status.is<store::RecorderStatus::Recording>() || status.is<store::RecorderStatus::Paused>();
}

// ---------------------------------------------------------------- start

// What one look at the store gives a start: the target's sources and the settings that
// shape the files.
struct StartPlan {
    std::vector<selector::SelectedRecordingSource> sources;
    std::string project_id;
    std::string scene_id;
    store::VideoEncoderKind encoder = store::VideoEncoderKind::Hardware;
    bool preserve_original_cursor = false;
    bool mirror_camera_recording = false;
};

// One attempt of start_recording's wait: an empty optional means not Ready yet, an error ends the
// wait, and a plan completes it. Everything comes from a single read, so the sources, ids and
// settings belong to the same state.
rt::Task<base::Result<std::optional<StartPlan>>> start_plan(store::StoreLock store) {
    auto state = co_await store->read();
    const auto& root = state->root;
    if (!root.recorder.status.is<store::RecorderStatus::Ready>()) co_return std::optional<StartPlan>();
    auto selected = selector::select_recording_target(root);
    // Once the status is Ready, every selector error is final, even a missing target or an unbound
    // slot, which recorder_sources would wait out.
    if (!selected) co_return std::unexpected(selected.error().error());
    // Guards the dereferences of `active_target` below.
    if (!root.recorder.active_target) co_return base::fail("Requested to start recording without an active target");
    // Filled by position, so the order must match the fields of StartPlan. The two ids share a
    // type, as do the last two flags, and swapping either pair would still compile.
    StartPlan plan{std::move(*selected),
                   root.recorder.active_target->project_id,
                   root.recorder.active_target->scene_id,
                   root.settings.preferred_video_encoder,
                   root.settings.preserve_original_cursor,
                   root.settings.mirror_camera_recording};
    co_return std::optional<StartPlan>(std::move(plan));
}

// The wall clock in seconds since the Unix epoch.
base::Result<double> seconds_since_epoch() {
    auto now = store::wall_clock_seconds();
    if (!now) return base::fail("system time is before the Unix epoch");
    return now;
}

// A path that is not valid UTF-8 is stored with replacement characters.
std::string path_text(const fs::path& path) { return base::to_utf8_lossy(path.native()); }

// Three results of one pass over the sources: the medias go to the store with the new take, while
// the specs and options go to the recording actor. The media ids tie them together.
// `options.context` is left for start_recording, which knows the take's id.
struct BuiltTake {
    std::vector<store::Media> medias;
    SourceSpecs sources;
    store::LocalCaptureRecordingOptions options;
};

// Only names the files and describes them; it creates nothing on disk. For example, with
// HardwareLegacy a screen given media id M yields M.mp4 and M.cursor, and a microphone given id N
// yields N.wav; with another encoder the screen's file is M.mov.
BuiltTake build_medias(const StartPlan& plan, const fs::path& medias_directory) {
    BuiltTake out;
    const std::string video_extension = plan.encoder == store::VideoEncoderKind::HardwareLegacy ? ".mp4" : ".mov";
    for (const auto& source : plan.sources) {
        const std::string media_id = base::new_uuid_v4();
        const bool microphone = source.kind.is<store::SourceKind::Microphone>();
        const bool screen = source.kind.is<store::SourceKind::Screen>();
        const fs::path file = medias_directory / (media_id + (microphone ? ".wav" : video_extension));
        store::Media media;
        media.id = media_id;
        // Exactly one track per media, which build_take insists on.
        media.tracks = {microphone ? store::MediaTrack::Audio : store::MediaTrack::Video};
        media.status = store::MediaStatus::Recording{};
        media.source = source.source_id;
        media.project_source = source.project_source_id;
        media.location = path_text(file);
        // Only screens get a cursor file. The flag is inverted: preserving the original cursor
        // (true) stores `hidden_cursor` as false.
        if (screen) {
            const fs::path cursor = medias_directory / (media_id + ".cursor");
            media.cursor_tracking_location = path_text(cursor);
            media.hidden_cursor = !plan.preserve_original_cursor;
            out.options.destination_cursor_tracking_paths.insert_or_assign(media_id, cursor);
        }
        if (source.kind.is<store::SourceKind::Camera>()) media.prefers_mirrored = plan.mirror_camera_recording;
        // The two maps chain: source id to media id here, then media id to file path. The cursor
        // paths are keyed by media id as well, so all of them must use the id stored in the media.
        out.options.destination_ids.insert_or_assign(source.source_id, media_id);
        out.options.destination_paths.insert_or_assign(media_id, file);
        out.sources.push_back(store::SourceSpec{source.source_id, source.configuration});
        out.medias.push_back(std::move(media));
    }
    out.options.preferred_video_encoder = plan.encoder;
    return out;
}

// Makes one clip per media, keyed by the clip's own new id. `started_at` is read here, before the
// recording actor is asked to start.
base::Result<store::Take> build_take(const std::vector<store::Media>& medias) {
    store::Take take;
    for (const auto& media : medias) {
        // The clip takes `tracks.front()`, so an empty list must be turned away as well as a
        // longer one.
        if (media.tracks.size() != 1)
            return base::fail("Media " + media.id + " has multiple tracks when starting recording: " +
                              json::debug_text(media.tracks));
        const std::string clip_id = base::new_uuid_v4();
        store::Clip clip;
        clip.id = clip_id;
        clip.media = media.id;
        clip.media_track = media.tracks.front();
        take.clips.insert_or_assign(clip_id, std::move(clip));
    }
    take.id = base::new_uuid_v4();
    auto now = seconds_since_epoch();
    if (!now) return std::unexpected(std::move(now.error()));
    take.started_at = *now;
    return take;
}

// ---------------------------------------------------------------- stop

struct StopTarget {
    std::string project_id;
    std::string scene_id;
    std::string take_id;
};

// Copies the three ids out because stop_recording clears the active take before it sends the
// commands scoped to that take. Without an active target or take the stop fails before the
// recording actor is reached.
rt::Task<base::Result<StopTarget>> stop_target(store::StoreLock store) {
    auto state = co_await store->read();
    const auto& recorder = state->root.recorder;
    if (!recorder.active_target) co_return base::fail("Requested to stop recording without an active target");
    if (!recorder.active_take) co_return base::fail("Requested to stop recording without an active take");
    co_return StopTarget{recorder.active_target->project_id, recorder.active_target->scene_id, *recorder.active_take};
}

// A wait condition: empty while the status is Recording or Paused, true afterwards. It never
// yields false, since any value ends the wait.
rt::Task<base::Result<std::optional<bool>>> recorder_idle(store::StoreLock store) {
    auto state = co_await store->read();
    if (records(state->root.recorder.status)) co_return std::optional<bool>();
    co_return std::optional<bool>(true);
}

}  // namespace

// The compact layout needs a screen among the target's sources; an unknown project or a target
// without a screen gets the default layout. Screen, camera and microphone together give Compact
// with Camera, as the camera outranks the microphone; camera and microphone alone give the
// default.
window::RecorderWindowLayout recorder_window_layout(const store::Root& root, const store::RecorderTarget& target) {
    const auto project = root.projects.find(target.project_id);
    if (project == root.projects.end()) return window::RecorderWindowLayout{};
    bool screen = false;
    bool camera = false;
    bool microphone = false;
    for (const auto& id : target.sources) {
        const auto slot = project->second.sources.find(id);
        // A source id the project does not hold is passed over and does not affect the layout.
        if (slot == project->second.sources.end()) continue;
        const auto& kind = slot->second.kind;
        screen = screen || kind.is<store::SourceKind::Screen>();
        camera = camera || kind.is<store::SourceKind::Camera>();
        microphone = microphone || kind.is<store::SourceKind::Microphone>();
    }
    if (!screen) return window::RecorderWindowLayout{};
    // An unknown scene counts as having no script.
    const auto scene = project->second.scenes.find(target.scene_id);
    const bool has_script = scene != project->second.scenes.end() && scene->second.script.has_value();
    const auto media = camera       ? window::RecorderWindowMedia::Camera
                       : microphone ? window::RecorderWindowMedia::Microphone
                                    : window::RecorderWindowMedia::None;
    return window::RecorderWindowLayout{window::RecorderWindowLayout::Compact{has_script, media}};
}

rt::Task<base::Status> open_recorder(CommandSender commands, store::StoreLock store, window::WindowActorHandle window,
                                     recording::RecordingActorHandle recording, store::RecorderTarget target,
                                     bool start_countdown) {
    // The target is copied here because the layout still needs it. This update must come before
    // the wait below, which resolves sources from the store's active target.
    auto targeting = send_command(commands, recorder_command(K::RecorderActiveTargetUpdate{target}));
    if (auto targeted = co_await std::move(targeting); !targeted) co_return targeted;
    auto measuring = layout_of(store, std::move(target));
    auto layout = co_await std::move(measuring);
    auto opening = window.open_recorder_window(std::move(layout));
    if (auto opened = co_await std::move(opening); !opened) co_return opened;

    // The lambda is a plain function that hands its own copy of `store` to a new coroutine on each
    // call, so no coroutine depends on the lambda's captures.
    util::wait::Condition<SourceSpecs> resolved = [store] { return recorder_sources(store); };
    auto waiting = util::wait::wait_for_condition(std::move(resolved), kRecorderSourcesTimeout);
    auto sources = co_await std::move(waiting);
    if (!sources) co_return std::unexpected(std::move(sources.error()));
    auto preparing = send_command(commands, recorder_command(K::RequestSourcesPrepare{std::move(*sources)}));
    if (auto prepared = co_await std::move(preparing); !prepared) co_return prepared;
    // The sources are prepared whether or not a countdown follows.
    if (!start_countdown) co_return base::Status{};
    auto counting = recording.start_countdown();
    co_return co_await std::move(counting);
}

// While a recording runs or is paused, the user is asked first, and OK requests a stop instead of
// closing the window here. Otherwise the window closes at once, and `focus_window` matters only on
// that path.
rt::Task<base::Status> close_recorder(CommandSender commands, store::StoreLock store, dialog::DialogActor dialog,
                                      window::WindowActorHandle window, bool focus_window) {
    auto reading = recorder_status(store);
    const store::RecorderStatus status = co_await std::move(reading);
    if (records(status)) {
        auto asking = dialog.show_message_dialog(close_while_recording_dialog());
        const dialog::MessageDialogResult answer = co_await std::move(asking);
        if (answer == dialog::MessageDialogResult::Ok) {
            auto stopping = send_command(commands, recorder_command(K::RequestRecorderStopRecording{true, true}));
            if (auto stopped = co_await std::move(stopping); !stopped) co_return stopped;
        }
    } else {
        auto closing = window.close_recorder_window();
        if (auto closed = co_await std::move(closing); !closed) co_return closed;
        if (focus_window) {
            auto activating = window.activate_main_window();
            if (auto activated = co_await std::move(activating); !activated) co_return activated;
        }
    }
    // Also after a Cancel: a countdown running as the recorder closes is stopped.
    auto cancelling = send_command(std::move(commands), recorder_command(K::RequestRecorderCountdownCancel{}));
    co_return co_await std::move(cancelling);
}

rt::Task<base::Status> start_recording(CommandSender commands, store::StoreLock store,
                                       recording::RecordingActorHandle recording, project::ProjectActorHandle project) {
    // Ready may not have been reached when the command arrives, so the start polls for it up to
    // the timeout.
    util::wait::Condition<StartPlan> ready = [store] { return start_plan(store); };
    auto waiting = util::wait::wait_for_condition(std::move(ready), kStartRecordingTimeout);
    auto plan = co_await std::move(waiting);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    auto locating = project.medias_path(plan->project_id);
    auto medias_directory = co_await std::move(locating);
    if (!medias_directory) co_return std::unexpected(std::move(medias_directory.error()));

    BuiltTake built = build_medias(*plan, *medias_directory);
    auto take = build_take(built.medias);
    if (!take) co_return std::unexpected(std::move(take.error()));
    // Kept aside because the take is moved into the create command below, while the recording
    // context and the activation still need its id.
    const std::string take_id = take->id;
    built.options.context = store::LocalCaptureRecordingContext{plan->project_id, plan->scene_id, take_id};

    // Creation goes before activation, so that the id made active names a take already sent to the
    // store. Only `medias` is moved out of `built` here; the specs and options are still needed
    // for the last step.
    GenericCommand create{.kind = K::TakeCreate{std::move(*take), std::move(built.medias)},
                          .scope = store::Scope(store::SceneScope{plan->project_id, plan->scene_id})};
    auto creating = send_command(commands, std::move(create));
    if (auto created = co_await std::move(creating); !created) co_return created;
    auto activating = send_command(commands, recorder_command(K::RecorderActiveTakeUpdate{take_id}));
    if (auto activated = co_await std::move(activating); !activated) co_return activated;
    auto starting = recording.start_recording(std::move(built.sources), std::move(built.options));
    co_return co_await std::move(starting);
}

// Order matters: read the ids, stop the recording, clear the active take, stamp the end, then
// optionally open the preview and close the recorder.
rt::Task<base::Status> stop_recording(CommandSender commands, store::StoreLock store,
                                      recording::RecordingActorHandle recording, bool close_recorder,
                                      bool show_preview) {
    auto reading = stop_target(store);
    auto target = co_await std::move(reading);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto stopping = recording.stop_recording();
    if (auto stopped = co_await std::move(stopping); !stopped) co_return stopped;
    auto clearing = send_command(commands, recorder_command(K::RecorderActiveTakeUpdate{std::nullopt}));
    if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;

    auto now = seconds_since_epoch();
    if (!now) co_return std::unexpected(std::move(now.error()));
    // Scoped with the ids read at the start, since the store no longer has an active take to look
    // up.
    GenericCommand ended{.kind = K::TakeEndedAtUpdate{*now},
                         .scope = store::Scope(store::TakeScope{target->project_id, target->scene_id, target->take_id})};
    auto ending = send_command(commands, std::move(ended));
    if (auto sent = co_await std::move(ending); !sent) co_return sent;

    if (show_preview) {
        store::TakePreviewDialog dialog{target->scene_id, target->take_id, std::nullopt};
        GenericCommand preview{.kind = K::ProjectTakePreviewDialogOpen{std::move(dialog)},
                               .scope = store::Scope(store::ProjectScope{target->project_id})};
        auto previewing = send_command(commands, std::move(preview));
        if (auto previewed = co_await std::move(previewing); !previewed) co_return previewed;
    }
    if (!close_recorder) co_return base::Status{};
    // close_recorder asks the user for confirmation while the status is Recording or Paused, so
    // the close is held back until neither applies. If the wait fails, no close is sent, though
    // the take's end and preview already were.
    util::wait::Condition<bool> idle = [store] { return recorder_idle(store); };
    auto waiting = util::wait::wait_for_condition(std::move(idle), kCloseRecorderTimeout);
    if (auto waited = co_await std::move(waiting); !waited) co_return std::unexpected(std::move(waited.error()));
    auto closing = send_command(std::move(commands), recorder_command(K::RequestRecorderClose{true}));
    co_return co_await std::move(closing);
}

}  // namespace quenda::process::main::runtime::actors::command::handlers
