#include "process/main/runtime/actors/command/shell_handlers.hpp"

#include "endpoints.hpp"
#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/actors/notification/notification.hpp"
#include "process/main/runtime/heuristics/screen_zoom.hpp"
#include "shared/diagnostics.hpp"
#include "util/paths.hpp"

#include <quenda/base/utf8.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/timeline_positions.hpp>
#include <quenda/time/ticks.hpp>


#include <cerrno>
#include <cstdint>
#include <filesystem>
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
    bool pending = false;
    store::FeedbackReportDraft draft;
};

// The paths whose metadata can be read, in order; each other one is logged.
std::vector<std::string> existing_attachments(std::vector<std::string> paths) {
    std::vector<std::string> kept;
    for (auto& path : paths) {
        std::error_code ec;
        (void)fs::status(path, ec);
        if (ec) {
            QLOG_WARN(kLogTarget, "Attachment path does not exist, skipping it for feedback reporting: {}", path);
            continue;
        }
        kept.push_back(std::move(path));
    }
    return kept;
}

// ------------------------------------------------------------------ diagnostics

// The archive's path once it is complete in the documents folder.
rt::Task<base::Result<fs::path>> write_archive(std::vector<fs::path> attachments, std::optional<std::string> message) {
    auto archive = util::paths::diagnostics_archive_path();
    if (!archive) co_return std::unexpected(std::move(archive.error()));
    QLOG_INFO(kLogTarget, "Exporting diagnostics to {}", base::to_utf8_lossy(archive->string()));
    auto creating = rt::spawn_blocking([target = *archive] { return shared::diagnostics::ArchivePart::create(target); });
    auto created = co_await creating;
    if (!created) co_return base::fail(created.error().to_error());
    if (!*created) co_return std::unexpected(std::move(created->error()));
    // Shared with the blocking job that names it; the last owner removes the ".part" however
    // the export ends, the program stopping included.
    auto part = std::make_shared<shared::diagnostics::ArchivePart>(std::move(**created));
    auto writer = part->writer();
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    auto writing = shared::diagnostics::create_diagnostics_archive(*writer, std::move(attachments), std::move(message));
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    auto placing = rt::spawn_blocking([part, target = *archive] { return part->place(target); });
    auto placed = co_await placing;
    if (!placed) co_return base::fail(placed.error().to_error());
    if (*placed && **placed != *archive) {
        // The line above named the name the export was after; say which one it got.
        QLOG_INFO(kLogTarget, "Exported diagnostics to {} ({} was taken)", base::to_utf8_lossy((*placed)->string()),
                  base::to_utf8_lossy(archive->filename().string()));
    }
    co_return std::move(*placed);
}

std::string exported_description() {
    std::string text = "The diagnostics have been exported in your Documents folder.";
    // No address is made up when the build names none.
    const std::string email = endpoints::support_email();
    if (!email.empty()) text += " You can send them to us at " + email;
    return text;
}

note::NotificationChanges export_failed() {
    return note::NotificationChanges{
        .title = "Diagnostics export failed",
        .description = std::string("The diagnostics could not be exported. Please let us know if the problem persists."),
        .kind = store::NotificationKind::Failure,
        .progress = note::Clear{},
        .closeable = true};
}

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

rt::Task<base::Status> transcribe_pending_medias(store::StoreLock store, transcription::TranscriptionActorHandle transcription,
                                                 std::string project_id, bool force) {
    bool automatic = false;
    {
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

rt::Task<base::Status> send_feedback_report(store::StoreLock store, account::AccountActorHandle account) {
    FeedbackSnapshot snapshot;
    {
        auto state = co_await store->read();
        const store::FeedbackReporting& reporting = state->root.feedback_reporting;
        snapshot.pending = reporting.status && reporting.status->is<store::FeedbackReportingStatus::Pending>();
        if (reporting.draft) snapshot.draft = *reporting.draft;
    }
    if (snapshot.pending) {
        QLOG_WARN(kLogTarget, "Feedback reporting is already in progress, skipping");
        co_return base::Status{};
    }
    store::FeedbackReportDraft& draft = snapshot.draft;
    auto checking = rt::spawn_blocking(
        [paths = std::move(draft.attachment_paths)]() mutable { return existing_attachments(std::move(paths)); });
    auto attachments = co_await checking;
    if (!attachments) co_return base::fail(attachments.error().to_error());
    auto sending = account.send_feedback(draft.kind.value_or(store::FeedbackReportKind::Bug),
                                         draft.description.value_or(std::string()), std::move(draft.email),
                                         std::move(*attachments));
    co_return co_await std::move(sending);
}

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
        QLOG_ERROR(kLogTarget, "Project not found for screen zoom hints command, aborting: {}", project_id);
        co_return base::Status{};
    }
    QLOG_INFO(screen_zoom::kLogTarget, "Calculating screen zoom hints...");
    auto timeline = store::resolve_timeline(*project);
    if (!timeline) co_return base::fail("Failed to resolve timeline", std::move(timeline.error()));

    screen_zoom::CursorPaths paths = screen_zoom::collect_cursor_paths(*project);
    QLOG_INFO(screen_zoom::kLogTarget, "Loading {} cursor paths...", paths.size());
    auto loading = rt::spawn_blocking(
        [paths = std::move(paths)] { return screen_zoom::load_cursor_pressed_segments_by_media(paths); });
    auto pressed = co_await loading;
    if (!pressed) co_return base::fail("Failed to load cursor pressed segments", pressed.error().to_error());
    QLOG_INFO(screen_zoom::kLogTarget, "Resolved {} medias cursor pressed segments.", pressed->size());

    auto candidates = screen_zoom::widen_and_merge_candidates(
        screen_zoom::collect_screen_zoom_candidates(*project, *timeline, *pressed));
    if (range) {
        auto ticks = store::project::resolve_range(*timeline, *range);
        if (!ticks) co_return std::unexpected(std::move(ticks.error()));
        candidates = screen_zoom::clip_candidates_to_range(std::move(candidates), time::ticks_to_seconds(ticks->first),
                                                           time::ticks_to_seconds(ticks->second));
    }
    auto hints = screen_zoom::candidates_to_hints(std::move(candidates));
    QLOG_INFO(screen_zoom::kLogTarget, "Generated {} screen zoom hints.", hints.size());
    store::GenericCommand apply{.kind = K::ProjectTimelineScreenZoomApplyHints{std::move(hints)},
                                .scope = store::Scope(store::ProjectScope{std::move(project_id)}),
                                .interaction = interaction};
    auto sending = send_command(std::move(commands), std::move(apply));
    co_return co_await std::move(sending);
}

rt::Task<void> remove_abandoned_diagnostics_parts() {
    auto archive = util::paths::diagnostics_archive_path();
    if (!archive) co_return;
    auto removing = rt::spawn_blocking(
        [folder = archive->parent_path()] { shared::diagnostics::remove_abandoned_parts(folder); });
    (void)co_await removing;
}

rt::Task<base::Status> export_diagnostics(CommandSender commands, std::vector<std::string> attachment_paths,
                                          std::optional<std::string> message) {
    note::NewNotification progress{.title = "Exporting diagnostics...", .kind = store::NotificationKind::Info,
                                   .foreground = true};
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
    auto updating = note::update_notification(std::move(commands), std::move(*id), std::move(changes));
    co_return co_await std::move(updating);
}

}  // namespace quenda::process::main::runtime::actors::command::handlers
