/*
 * Carries out commands that need the store, the disk or another actor: handing on pending
 * transcriptions and the feedback draft, working out zoom hints from recorded cursor presses, and
 * exporting diagnostics under a notification. Handlers that read the store copy what they need in
 * a short block, so the read guard is gone before slower work is awaited. File access goes out as
 * calls about a folder. An unreadable file costs feedback one attachment and the zooms one
 * recording, while a failed step in writing the archive fails the whole export.
 */
#include "process/main/runtime/actors/command/shell_handlers.hpp"

#include "endpoints.hpp"
#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/actors/notification/notification.hpp"
#include "process/main/runtime/heuristics/screen_zoom.hpp"
#include "shared/diagnostics.hpp"
#include "util/paths.hpp"

#include <quenda/base/utf8.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/timeline_positions.hpp>
#include <quenda/time/ticks.hpp>


#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>


namespace quenda::process::main::runtime::actors::command::handlers {
namespace {

namespace K = store::variants::CommandKind;
namespace fs = std::filesystem;
namespace screen_zoom = heuristics::screen_zoom;
namespace note = notification;

// ------------------------------------------------------------------ feedback

struct FeedbackSnapshot {
    // True when the store's reporting status was Pending at the moment of the read.
    bool pending = false;
    // Stays default-made when the store holds no draft, so a report can still be sent from it.
    store::FeedbackReportDraft draft;
};

// The paths whose metadata can be read, in order, each looked at through a call about its
// folder; each other one is logged, one on a drive that does not answer too.
rt::Task<std::vector<std::string>> existing_attachments(std::vector<std::string> paths) {
    std::vector<std::string> kept;
    for (auto& path : paths) {
        const fs::path file(path);
        // The lambda captures its own copy of the path and so does not depend on this loop's
        // variables.
        auto looking = folder_calls::call<bool>(shared::diagnostics::folder_of(file), [file]() -> base::Result<bool> {
            std::error_code ec;
            (void)fs::status(file, ec);
            // The error code alone decides and the file type is ignored, so a folder passes as
            // well as a file.
            return !ec;
        });
        auto exists = co_await std::move(looking);
        // The lambda itself returns no error, so an error here means that the call gave no answer
        // about the path. A false value below means that the look was made and failed.
        if (!exists) {
            QLOG_WARN(kLogTarget, "Attachment path could not be looked at, skipping it for feedback reporting: {}: {}",
                      path, exists.error().message());
            continue;
        }
        if (!*exists) {
            QLOG_WARN(kLogTarget, "Attachment path does not exist, skipping it for feedback reporting: {}", path);
            continue;
        }
        // The path is moved only here because both warnings above still print it.
        kept.push_back(std::move(path));
    }
    co_return kept;
}

// One recording's pressed intervals: its bytes read in parts, each a call about its folder, then
// parsed on the blocking pool, outside the drive's calls.
rt::Task<base::Result<std::vector<screen_zoom::PressedSegment>>> load_cursor_file(fs::path path) {
    // Shared with the lambdas below, so the bytes live as long as any call that still holds them.
    auto read = std::make_shared<screen_zoom::CursorFileRead>(path);
    const rt::Clock clock = rt::current_clock();
    // Each part is awaited before the next is asked for, so two calls never work on the same read
    // at once. The first failing part gives up the whole file, including the parts already read.
    while (!read->ended()) {
        auto part = folder_calls::call<void>(path.parent_path(), [read, clock]() { return read->read_part(clock); });
        if (auto got = co_await std::move(part); !got) co_return std::unexpected(std::move(got.error()));
    }
    // Started after the last part is in, so nothing adds to the bytes while they are parsed.
    auto parsing = rt::spawn_blocking([read] { return screen_zoom::pressed_segments_of(read->bytes()); });
    auto parsed = co_await std::move(parsing);
    // The parser has an error type of its own, turned here into the one this function returns.
    if (!parsed) co_return std::unexpected(parsed.error().to_error());
    co_return std::move(*parsed);
}

// Each recording read through calls about its folder; one that cannot be read, or whose drive
// does not answer, is logged and left out.
rt::Task<screen_zoom::PressedSegments> load_pressed_segments(screen_zoom::CursorPaths paths) {
    screen_zoom::PressedSegments table;
    for (auto& [media_id, path] : paths) {
        // The recordings are loaded one after another, so the next file is not opened until this
        // one is parsed or given up.
        auto loading = load_cursor_file(path);
        auto segments = co_await std::move(loading);
        if (!segments) {
            QLOG_ERROR(screen_zoom::kLogTarget, "Failed to load cursor pressed segments for media {}, skipping: {}",
                       media_id, segments.error().message());
            continue;
        }
        table.insert_or_assign(media_id, std::move(*segments));
    }
    co_return table;
}

// ------------------------------------------------------------------ diagnostics

using shared::diagnostics::ArchivePart;

// The part written and given the archive's name (or the first free one after it).
rt::Task<base::Result<fs::path>> fill_and_place(std::shared_ptr<ArchivePart> part, fs::path archive,
                                                std::vector<fs::path> attachments, std::optional<std::string> message) {
    // A failure in any step returns before place(), so a part that was not written whole does not
    // get the archive's name. The caller keeps its own reference to the part and sees to its
    // removal.
    auto writer = part->writer();
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    auto writing = shared::diagnostics::create_diagnostics_archive(*writer, part->path(), std::move(attachments),
                                                                   std::move(message));
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    // The result is the name the part really got, which can differ from the one passed in.
    auto placing = folder_calls::call<fs::path>(archive.parent_path(), [part, archive] { return part->place(archive); });
    co_return co_await std::move(placing);
}

// The archive's path once it is complete in the documents folder. Every step about that folder
// (the part's making, its name, its close or removal) is a call about it.
rt::Task<base::Result<fs::path>> write_archive(std::vector<fs::path> attachments, std::optional<std::string> message) {
    // Worked out once and used for the folder, the wanted name and the later comparison, so all
    // three agree.
    auto archive = util::paths::diagnostics_archive_path();
    if (!archive) co_return std::unexpected(std::move(archive.error()));
    QLOG_INFO(kLogTarget, "Exporting diagnostics to {}", base::to_utf8_lossy(archive->string()));
    const fs::path folder = archive->parent_path();
    auto creating = folder_calls::call<std::shared_ptr<ArchivePart>>(
        folder, [target = *archive]() -> base::Result<std::shared_ptr<ArchivePart>> {
            auto made = ArchivePart::create(target);
            if (!made) return std::unexpected(std::move(made.error()));
            // Held by shared pointer because this coroutine, fill_and_place and the placing call
            // each need the part.
            return std::make_shared<ArchivePart>(std::move(*made));
        });
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The last owner removes the ".part" unless it took the archive's name, however the export
    // ends, the program stopping included.
    std::shared_ptr<ArchivePart> part = std::move(*created);
    auto filling = fill_and_place(part, *archive, std::move(attachments), std::move(message));
    auto placed = co_await std::move(filling);
    // Done before the outcome is looked at, so a failed export gives up its part just as a
    // finished one does. The pointer is moved, which leaves this coroutine without a reference of
    // its own.
    auto letting_go = shared::diagnostics::let_go(folder, std::move(part));
    co_await std::move(letting_go);
    // If "a.zip" was wanted and "a (2).zip" was given, the second line is logged. When the names
    // are equal the first line already told the whole story.
    if (placed && *placed != *archive) {
        // The line above named the name the export was after; say which one it got.
        QLOG_INFO(kLogTarget, "Exported diagnostics to {} ({} was taken)", base::to_utf8_lossy(placed->string()),
                  base::to_utf8_lossy(archive->filename().string()));
    }
    co_return placed;
}

std::string exported_description() {
    std::string text = "The diagnostics have been exported in your Documents folder.";
    // No address is made up when the build names none.
    const std::string email = endpoints::support_email();
    if (!email.empty()) text += " You can send them to us at " + email;
    return text;
}

// Carries no cause, since the error goes to the log in export_diagnostics. Clearing the progress
// and making the notification closeable ends its running state.
note::NotificationChanges export_failed() {
    return note::NotificationChanges{
        .title = "Diagnostics export failed",
        .description = std::string("The diagnostics could not be exported. Please let us know if the problem persists."),
        .kind = store::NotificationKind::Failure,
        .progress = note::Clear{},
        .closeable = true};
}

// Takes the path the archive was placed under, not the one first wanted, so the action opens the
// folder at the file that exists.
note::NotificationChanges exported(const fs::path& archive) {
    store::GenericCommand show{.kind = K::RequestOpenFileInFolder{base::to_utf8_lossy(archive.string())}};
    store::NotificationAction action{.label = "Show in File Manager", .command = store::HeldCommand(std::move(show))};
    return note::NotificationChanges{.title = "Diagnostics exported",
                                     .description = exported_description(),
                                     .kind = store::NotificationKind::Success,
                                     .progress = note::Clear{},
                                     .closeable = true,
                                     .actions = std::vector<store::NotificationAction>{std::move(action)}};
}

}  // namespace

// The setting is read afresh for each request. With it off, force=true still passes the request
// on, and force=false is the one combination that stops here, reported as success.
rt::Task<base::Status> transcribe_pending_medias(store::StoreLock store, transcription::TranscriptionActorHandle transcription,
                                                 std::string project_id, bool force) {
    bool automatic = false;
    {
        // The guard is confined to this block, so the store is not held while the transcription
        // actor is awaited.
        auto state = co_await store->read();
        automatic = state->root.settings.transcribe_clips_automatically;
    }
    if (!automatic && !force) {
        QLOG_INFO(kLogTarget, "Transcription of pending medias skipped - automatic transcription is disabled in settings");
        co_return base::Status{};
    }
    auto sending = transcription.transcribe_pending_medias(std::move(project_id));
    co_return co_await std::move(sending);
}

// Reads the status and the draft under one guard, so both belong to the same state. Attachments
// are checked before anything is handed to the account actor.
rt::Task<base::Status> send_feedback_report(store::StoreLock store, account::AccountActorHandle account) {
    FeedbackSnapshot snapshot;
    {
        auto state = co_await store->read();
        const store::FeedbackReporting& reporting = state->root.feedback_reporting;
        // The status is optional, and having none counts as not pending.
        snapshot.pending = reporting.status && reporting.status->is<store::FeedbackReportingStatus::Pending>();
        if (reporting.draft) snapshot.draft = *reporting.draft;
    }
    if (snapshot.pending) {
        QLOG_WARN(kLogTarget, "Feedback reporting is already in progress, skipping");
        co_return base::Status{};
    }
    store::FeedbackReportDraft& draft = snapshot.draft;
    // Only the paths are moved out of the draft here. Its kind, description and email are still
    // read below.
    auto checking = existing_attachments(std::move(draft.attachment_paths));
    auto attachments = co_await std::move(checking);
    // A draft without a kind is sent as a Bug and one without a description with an empty text,
    // while a missing email is passed on as missing.
    auto sending = account.send_feedback(draft.kind.value_or(store::FeedbackReportKind::Bug),
                                         draft.description.value_or(std::string()), std::move(draft.email),
                                         std::move(attachments));
    co_return co_await std::move(sending);
}

// Works on a copy of the project taken at the start: cursor paths, pressed segments, candidates,
// then hints. Edits made while the files load are not seen, and the hints reach the project
// through a command sent at the end.
rt::Task<base::Status> propose_screen_zooms(CommandSender commands, store::StoreLock store, std::string project_id,
                                            std::optional<store::TimelineRange> range,
                                            std::optional<std::uint32_t> interaction) {
    std::optional<store::Project> project;
    {
        auto state = co_await store->read();
        const auto found = state->root.projects.find(project_id);
        if (found != state->root.projects.end()) project = found->second;
    }
    if (!project) {
        // An unknown project is logged and ends in success, whereas a timeline or range that
        // cannot be resolved is returned as a failure.
        QLOG_ERROR(kLogTarget, "Project not found for screen zoom hints command, aborting: {}", project_id);
        co_return base::Status{};
    }
    QLOG_INFO(screen_zoom::kLogTarget, "Calculating screen zoom hints...");
    auto timeline = store::resolve_timeline(*project);
    if (!timeline) co_return base::fail("Failed to resolve timeline", std::move(timeline.error()));

    screen_zoom::CursorPaths paths = screen_zoom::collect_cursor_paths(*project);
    QLOG_INFO(screen_zoom::kLogTarget, "Loading {} cursor paths...", paths.size());
    auto loading = load_pressed_segments(std::move(paths));
    const screen_zoom::PressedSegments pressed = co_await std::move(loading);
    QLOG_INFO(screen_zoom::kLogTarget, "Resolved {} medias cursor pressed segments.", pressed.size());

    // Widening and merging come before the cut to the range, so widening cannot carry a candidate
    // back over the range's edges.
    auto candidates = screen_zoom::widen_and_merge_candidates(
        screen_zoom::collect_screen_zoom_candidates(*project, *timeline, pressed));
    if (range) {
        // The range is resolved against the same timeline as the candidates, then turned from
        // ticks into seconds, the unit the clipping takes.
        auto ticks = store::project::resolve_range(*timeline, *range);
        if (!ticks) co_return std::unexpected(std::move(ticks.error()));
        candidates = screen_zoom::clip_candidates_to_range(std::move(candidates), time::ticks_to_seconds(ticks->first),
                                                           time::ticks_to_seconds(ticks->second));
    }
    auto hints = screen_zoom::candidates_to_hints(std::move(candidates));
    QLOG_INFO(screen_zoom::kLogTarget, "Generated {} screen zoom hints.", hints.size());
    // Sent even when no hints were found, with an empty list. The project id is moved only now,
    // after its last other use.
    store::GenericCommand apply{.kind = K::ProjectTimelineScreenZoomApplyHints{std::move(hints)},
                                .scope = store::Scope(store::ProjectScope{std::move(project_id)}),
                                .interaction = interaction};
    auto sending = send_command(std::move(commands), std::move(apply));
    co_return co_await std::move(sending);
}

// Returns no status: without an archive path it ends silently, and a failed removal is only
// logged, so its caller need not handle either.
rt::Task<void> remove_abandoned_diagnostics_parts() {
    auto archive = util::paths::diagnostics_archive_path();
    if (!archive) co_return;
    auto removing = shared::diagnostics::remove_abandoned_parts_in_steps(archive->parent_path());
    if (auto removed = co_await std::move(removing); !removed)
        QLOG_WARN(kLogTarget, "Unfinished diagnostics archives were not looked for: {}", removed.error().message());
}

// The notification comes first because its id is what the outcome is written to. If it cannot be
// created, the export ends before any file is made.
rt::Task<base::Status> export_diagnostics(CommandSender commands, std::vector<std::string> attachment_paths,
                                          std::optional<std::string> message) {
    note::NewNotification progress{.title = "Exporting diagnostics...", .kind = store::NotificationKind::Info,
                                   .foreground = true};
    // The sender is copied here because the update at the end needs it again.
    auto creating = note::create_notification(commands, std::move(progress));
    auto id = co_await std::move(creating);
    if (!id) co_return std::unexpected(std::move(id.error()));

    std::vector<fs::path> attachments(attachment_paths.begin(), attachment_paths.end());
    auto writing = write_archive(std::move(attachments), std::move(message));
    auto archive = co_await std::move(writing);
    note::NotificationChanges changes;
    if (archive) {
        changes = exported(*archive);
    } else {
        QLOG_ERROR(kLogTarget, "Failed to export diagnostics: {}", archive.error().message());
        changes = export_failed();
    }
    // The returned status is that of this update. A failed export therefore still gives success
    // once its notification shows the failure.
    auto updating = note::update_notification(std::move(commands), std::move(*id), std::move(changes));
    co_return co_await std::move(updating);
}

}  // namespace quenda::process::main::runtime::actors::command::handlers
