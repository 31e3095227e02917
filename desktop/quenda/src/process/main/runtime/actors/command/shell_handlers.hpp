#pragma once

// Effect handlers that read the store before they hand work on: transcription of a project's
// pending media, the feedback report, zoom proposals from recorded clicks, and the
// diagnostics archive with its notification.

#include "process/main/runtime/actors/account/account_actor.hpp"
#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/transcription/transcription_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenda::process::main::runtime::actors::command::handlers {

// Passes the request on unless automatic transcription is off and the request is not forced.
[[nodiscard]] rt::Task<base::Status> transcribe_pending_medias(store::StoreLock store,
                                                               transcription::TranscriptionActorHandle transcription,
                                                               std::string project_id, bool force);

// The store's draft to the account actor, unless a report is being sent already; attachment
// paths that do not exist, or whose drive does not answer within the folder calls' bound, are
// left out with a warning each.
[[nodiscard]] rt::Task<base::Status> send_feedback_report(store::StoreLock store, account::AccountActorHandle account);

// Zooms of factor 1.5 over the stretches in which the project's recorded cursor was pressed,
// sent back as "project.timeline.screen_zoom.apply_hints" with the request's interaction. Each
// cursor file is read as a folder call about its folder; one whose drive does not answer within
// the bound is left out, as an unreadable one is.
[[nodiscard]] rt::Task<base::Status> propose_screen_zooms(CommandSender commands, store::StoreLock store,
                                                          std::string project_id, std::optional<store::TimelineRange> range,
                                                          std::optional<std::uint32_t> interaction);

// Writes the diagnostics archive into the documents folder under one notification that
// shows the export and then its outcome (a failure when a drive of an attachment or of the
// documents folder does not answer within the bound, the ".part" let go), its action showing the archive under the name it
// got. An archive is complete or absent: it is written under "<name>.<random>.part" (removed
// however the export ends, also when the program stops during it) and renamed once whole,
// never over an entry: a name taken already (an export of the same second) gives
// "<name> (2).zip", "<name> (3).zip", and so on. A ".part" whose name no longer holds the
// file written fails the export and stays as it is.
// Removes the ".part" files that exports of a process killed before they ended left in the
// documents folder (any that a running export holds stays).
[[nodiscard]] rt::Task<void> remove_abandoned_diagnostics_parts();

[[nodiscard]] rt::Task<base::Status> export_diagnostics(CommandSender commands, std::vector<std::string> attachment_paths,
                                                        std::optional<std::string> message);

}  // namespace quenda::process::main::runtime::actors::command::handlers
