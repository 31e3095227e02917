/*
 * Turns an outside file into project media through the import actor, and cancels such an import by
 * its task id. The foreground path picks and checks the file, takes a hold, shows a notification,
 * imports, and then sends commands for a take and perhaps its timeline step. The background path
 * takes pictures only, and tells its progress through project status commands instead of a
 * notification. Both share the file choice and the regular file check, and both keep the import's
 * hold until their last command is sent. Changes to the project leave here as commands on the
 * CommandSender, so their order of sending matters.
 */
#include "process/main/runtime/actors/command/media_import.hpp"

#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/actors/notification/notification.hpp"

#include <quenda/analytics/analytics.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/base/uuid.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/log.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::command::media_import {
namespace {

namespace fs = std::filesystem;
namespace K = store::variants::CommandKind;
namespace note = notification;

// The inner cause of both id conversion failures: a task id too large for the Cancel command, and
// a negative one coming back.
constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";

// Both handlers open the dialog with this list, so a mov can be picked for a background and is
// refused afterwards by is_picture. A path given in the command never meets this filter.
std::vector<dialog::FileDialogFilter> media_filters() {
    return {dialog::FileDialogFilter{"Media files", {"mp4", "mov", "jpg", "jpeg", "png"}}};
}

// file_path and dialog are references kept in the coroutine's frame, so the caller must keep both
// alive until the task ends. The two handlers own them as parameters and await the task at once.
// An empty answer means that no file was picked.
rt::Task<std::optional<fs::path>> source_file(const std::optional<std::string>& file_path, const dialog::DialogActor& dialog,
                                              std::string title) {
    // Only the presence of a path counts: even an empty string skips the dialog.
    if (file_path) co_return fs::path(*file_path);
    auto picking = dialog.pick_file(media_filters(), std::nullopt, std::move(title));
    co_return co_await std::move(picking);
}

// Wall clock seconds since the epoch, with their fraction. The clock can be set back, so two of
// these values do not measure a duration reliably.
double now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

// Judges by the name alone and never opens the file: "photo.JPG" gives ".JPG", then "JPG", then
// "jpg", and passes, while a name without an extension does not.
bool is_picture(const fs::path& path) {
    std::string extension = base::to_utf8_lossy(path.extension().string());
    if (extension.empty()) return false;
    extension.erase(0, 1);
    // std::tolower is undefined for negative values other than EOF, so bytes outside ASCII must
    // arrive as unsigned char.
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension == "jpg" || extension == "jpeg" || extension == "png";
}

store::GenericCommand status_command(const std::string& project_id, store::BackgroundMediaImportStatus status) {
    return store::GenericCommand{.kind = K::ProjectBackgroundMediaImportStatusUpdate{std::move(status)},
                                 .scope = store::Scope(store::ProjectScope{project_id})};
}

// Not a coroutine itself: project_id is read while the command is built, before the task is
// returned, so the reference need not outlive this call.
rt::Task<base::Status> send_status(CommandSender commands, const std::string& project_id,
                                   store::BackgroundMediaImportStatus status) {
    return actors::send_command(std::move(commands), status_command(project_id, std::move(status)));
}

// The import's notification made one that stays until the user closes it: no progress, no
// Cancel.
rt::Task<void> end_notification(CommandSender commands, std::string notification_id, std::string title,
                                std::string description) {
    // The Failure kind serves both endings, an import error and a project's end.
    note::NotificationChanges ended{.title = std::move(title),
                                    .description = std::move(description),
                                    .kind = store::NotificationKind::Failure,
                                    .progress = note::Clear{},
                                    .actions = std::vector<store::NotificationAction>{}};
    auto updating = note::update_notification(std::move(commands), std::move(notification_id), std::move(ended));
    if (auto updated = co_await std::move(updating); !updated)
        QLOG_WARN(kLogTarget, "Failed to update import media notification progress: {}", updated.error().message());
}

// The notification after an import that did not succeed: gone after the user's Cancel; told
// why after a cancellation its project's end made (its close, rename or deletion), which the
// user did not ask for; a failure message otherwise.
rt::Task<void> report_import_failure(CommandSender commands, std::string notification_id, const base::Error& error,
                                     std::optional<import::ProjectEnd> cancelled_by) {
    // Asked before the test for a plain cancellation, because that branch deletes the
    // notification: a project's end reaching it would leave the user without the reason.
    if (cancelled_by) {
        const std::string why(import::project_end_text(*cancelled_by));
        QLOG_ERROR(kLogTarget, "Failed to import media: {} because {}", error.message(), why);
        auto ending = end_notification(std::move(commands), std::move(notification_id), "Import cancelled",
                                       "The media was not imported because " + why + ".");
        co_await std::move(ending);
        co_return;
    }
    QLOG_ERROR(kLogTarget, "Failed to import media: {}", error.message());
    if (import::is_import_cancelled(error)) {
        auto deleting = note::delete_notification(std::move(commands), std::move(notification_id));
        if (auto deleted = co_await std::move(deleting); !deleted)
            QLOG_WARN(kLogTarget, "Failed to delete import media notification: {}", deleted.error().message());
        co_return;
    }
    auto ending = end_notification(std::move(commands), std::move(notification_id), "Import failed",
                                   "The media could not be imported. Please let us know if the problem persists.");
    co_await std::move(ending);
}

}  // namespace

// Fails in two ways: the folder call's own error is passed on, and a completed look that finds no
// regular file gets its own message. A bare name such as "clip.mp4" has no parent path, so the
// call is made about "." instead.
rt::Task<base::Status> check_regular_file(fs::path path) {
    // The source may lie on any drive the user chose: the look is a call about its folder.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // The lambda holds its own copy of the path. The error_code overload keeps the look from
    // throwing, and the code is not read: a missing file and a failed query both answer false.
    // Symbolic links are followed, so a link to a regular file passes.
    std::function<base::Result<bool>()> look = [path]() -> base::Result<bool> {
        std::error_code ec;
        return fs::is_regular_file(path, ec);
    };
    auto looking = folder_calls::call<bool>(folder, std::move(look));
    auto regular = co_await std::move(looking);
    if (!regular) co_return std::unexpected(std::move(regular.error()));
    if (!*regular) co_return base::fail("Not a regular file: " + base::to_utf8_lossy(path.string()));
    co_return base::Status{};
}

// A media with two tracks gives two clips that share media.id and differ in track and id, stored
// in the take under their own ids. A media without tracks gives a take without clips. The take is
// named after the source's file name, extension included.
store::Take take_of(const store::Media& media, const fs::path& source) {
    std::vector<store::Clip> clips;
    for (const store::MediaTrack track : media.tracks)
        clips.push_back(store::Clip{base::new_uuid_v4(), media.id, track, 0.0, std::nullopt});
    store::Take take{base::new_uuid_v4(), base::to_utf8_lossy(source.filename().string()), now_seconds(), std::nullopt, {}};
    for (auto& clip : clips) {
        // The key needs a copy of its own: moving clip.id into it would store the clip without its
        // id.
        std::string id = clip.id;
        take.clips.insert_or_assign(std::move(id), std::move(clip));
    }
    return take;
}

// Fails only when the id does not fit. A notification that could not be updated is logged and the
// report still succeeds.
rt::Task<base::Status> report_media_import_progress(CommandSender commands, std::string notification_id,
                                                    quenda::task::TaskRequestId id, float progress) {
    // Tested before the narrowing cast: 2147483647 passes, while 2147483648 ends here with the
    // notification untouched.
    if (id > static_cast<quenda::task::TaskRequestId>(std::numeric_limits<std::int32_t>::max()))
        co_return std::unexpected(base::Error("Failed to convert task id to i32 for media import cancel command",
                                              base::Error(std::string(kOutOfRange))));
    store::GenericCommand cancel{.kind = K::RequestMediaImportCancel{static_cast<std::int32_t>(id)}};
    store::NotificationAction action{.label = "Cancel", .command = store::HeldCommand(std::move(cancel))};
    note::NotificationChanges changes{.description = note::Clear{},
                                      .progress = static_cast<double>(progress),
                                      .actions = std::vector<store::NotificationAction>{std::move(action)}};
    auto updating = note::update_notification(std::move(commands), std::move(notification_id), std::move(changes));
    if (auto updated = co_await std::move(updating); !updated)
        QLOG_WARN(kLogTarget, "Failed to update import media notification progress: {}", updated.error().message());
    co_return base::Status{};
}

import::ImportProgress media_import_progress_callback(CommandSender commands, std::string notification_id) {
    // The callback can run many times, so it keeps its captures and hands copies to each report.
    // The report's coroutine takes them by value and does not depend on the callback staying
    // alive.
    return [commands = std::move(commands), notification_id = std::move(notification_id)](
               quenda::task::TaskRequestId id, float progress) {
        return report_media_import_progress(commands, notification_id, id, progress);
    };
}

// A failed import still returns success, since its notification has told the user. Errors come
// back for what precedes the notification (no file, no scene, not a regular file), for a
// notification that could not be created, and for a take or timeline command that could not be
// sent.
rt::Task<base::Status> handle_media_import(std::string project_id, std::optional<std::string> file_path,
                                           std::optional<std::string> into_scene, bool add_to_timeline,
                                           dialog::DialogActor dialog, CommandSender commands,
                                           import::ImportActor importer) {
    auto choosing = source_file(file_path, dialog, "Select media to import");
    const std::optional<fs::path> source = co_await std::move(choosing);
    if (!source) co_return base::fail("No file selected for media import");
    if (!into_scene) co_return base::fail("No scene scope in media import command");
    auto checking = check_regular_file(*source);
    if (auto regular = co_await std::move(checking); !regular) co_return regular;
    // Kept until the take and its timeline step are queued: a quit or the project's close waits
    // for them.
    import::ImportHold hold = importer.hold(project_id);

    // Shown without a Cancel action, because the task id it needs first arrives with a progress
    // report, which then adds it.
    note::NewNotification shown{.title = "Importing media...", .kind = store::NotificationKind::Info, .progress = 0.0,
                                .foreground = true, .closeable = true};
    auto creating = note::create_notification(commands, std::move(shown));
    auto notification_id = co_await std::move(creating);
    if (!notification_id) co_return std::unexpected(std::move(notification_id.error()));

    // The hold moves into the import and comes back inside the result. `imported` must therefore
    // live to the end of this coroutine, past the last command, for the hold to cover the take.
    auto importing = importer.import_media(project_id, *source, media_import_progress_callback(commands, *notification_id),
                                           std::move(hold));
    import::HeldImport imported = co_await std::move(importing);
    const base::Result<store::Media>& media = imported.media;
    if (!media) {
        auto reporting = report_import_failure(commands, *notification_id, media.error(), imported.cancelled_by);
        co_await std::move(reporting);
        co_return base::Status{};
    }
    // A notification that cannot be deleted is only logged: the media is already imported and its
    // take must still be made.
    auto deleting = note::delete_notification(commands, *notification_id);
    if (auto deleted = co_await std::move(deleting); !deleted)
        QLOG_WARN(kLogTarget, "Failed to delete import media notification after successful import: {}",
                  deleted.error().message());

    store::Take take = take_of(*media, *source);
    // Copied before the take is moved into its command, as the timeline step names the take by
    // this id.
    const std::string take_id = take.id;
    const store::Scope scope(store::SceneScope{project_id, *into_scene});
    auto creating_take = actors::send_command(
        commands, store::GenericCommand{.kind = K::TakeCreate{std::move(take), {}}, .scope = scope});
    // The take's creation is sent first, and a failed send stops here, so that no timeline step
    // goes out for a take that was never asked for.
    if (auto sent = co_await std::move(creating_take); !sent) co_return sent;
    if (!add_to_timeline) co_return base::Status{};
    auto adding = actors::send_command(
        commands,
        store::GenericCommand{.kind = K::ProjectTimelineTakeAddToScene{*into_scene, take_id, false}, .scope = scope});
    co_return co_await std::move(adding);
}

rt::Task<base::Status> handle_background_media_import(std::string project_id, std::optional<std::string> file_path,
                                                      std::optional<std::uint32_t> interaction,
                                                      dialog::DialogActor dialog, CommandSender commands,
                                                      import::ImportActor importer) {
    using Status = store::BackgroundMediaImportStatus;
    auto loading = send_status(commands, project_id, Status::Loading{});
    if (auto sent = co_await std::move(loading); !sent) co_return sent;
    auto choosing = source_file(file_path, dialog, "Select media for background");
    const std::optional<fs::path> source = co_await std::move(choosing);
    if (!source) co_return base::fail("No file selected for background media import");
    // The name is tested before the drive is touched. A refusal returns the outcome of sending the
    // status, so it counts as success once the status is sent.
    if (!is_picture(*source)) {
        QLOG_ERROR(kLogTarget, "Unable to import background media: File is not an image: {}", source->string());
        auto refusing = send_status(commands, project_id, Status::Error{"File must be a PNG or JPG image."});
        co_return co_await std::move(refusing);
    }
    // Starts as an error only to have a value; both branches below replace it, so that one block
    // reports a failed check and a failed import alike.
    base::Result<store::Media> media = std::unexpected(base::Error());
    // Kept until the new background is asked for: a quit or the project's close waits for it. It
    // is taken once the source's look has answered, so that neither waits on the source's drive.
    std::optional<import::ImportHold> hold;
    auto checking = check_regular_file(*source);
    if (auto regular = co_await std::move(checking); !regular) {
        media = std::unexpected(std::move(regular.error()));
    } else {
        // No progress callback is passed, as this path has no notification to update.
        auto importing = importer.import_media(project_id, *source, std::nullopt, importer.hold(project_id));
        import::HeldImport imported = co_await std::move(importing);
        media = std::move(imported.media);
        // `imported` ends with this block, so its hold is moved out to last through the status and
        // the background request.
        hold.emplace(std::move(imported.hold));
    }
    if (!media) {
        QLOG_ERROR(kLogTarget, "Failed to import background media: {}", media.error().message());
        // Unlike the foreground import, the error is both shown as a status and returned. If the
        // status cannot be sent, that error is returned in its place.
        auto failing = send_status(commands, project_id, Status::Error{media.error().message()});
        if (auto sent = co_await std::move(failing); !sent) co_return sent;
        co_return std::unexpected(std::move(media.error()));
    }
    // Success tells that the media is imported; the change of background is asked for only
    // afterwards and can still fail.
    auto succeeding = send_status(commands, project_id, Status::Success{});
    if (auto sent = co_await std::move(succeeding); !sent) co_return sent;
    // The update carries the media's id, so it names the kind whole: given_kind in
    // project_handlers.cpp resolves such an update without turning to the remembered background.
    store::GenericCommand background{
        .kind = K::RequestProjectTimelineBackgroundMainKindUpdate{store::BackgroundKindUpdate::Media{media->id}},
        .scope = store::Scope(store::ProjectScope{project_id}),
        .interaction = interaction};
    auto sending = actors::send_command(std::move(commands), std::move(background));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> cancel_media_import(std::int32_t task_id, import::ImportActor importer) {
    // Tested before the cast, which would turn -1 into a very large id.
    if (task_id < 0)
        co_return std::unexpected(base::Error("Failed to convert task id to u64 for media import cancel command",
                                              base::Error(std::string(kOutOfRange))));
    auto cancelling = importer.cancel_import(static_cast<quenda::task::TaskRequestId>(task_id));
    // A cancellation that failed returns here and is not recorded in the analytics.
    if (auto cancelled = co_await std::move(cancelling); !cancelled) co_return cancelled;
    analytics::send_event("media.import.canceled");
    co_return base::Status{};
}

}  // namespace quenda::process::main::runtime::actors::command::media_import
