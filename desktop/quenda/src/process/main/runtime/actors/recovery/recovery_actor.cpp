/*
 * Turns queued recovery requests into detached runs and carries each run through its steps. The
 * loop enters a media id in a shared set before it starts a run, and the run takes the id out
 * after its last step. A run looks up the media's location, checks it against the folder the
 * project actor reports, and only then marks the media and hands the file to the task actor.
 * Progress and results leave as commands, and a failed step ends the run. The loop, its runs and
 * the handle share one project slot, filled after the actor has started.
 */
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"

#include "tasks/kinds.hpp"

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store/model/tasks.hpp>

#include <functional>
#include <system_error>
#include <utility>
#include <variant>

namespace quenda::process::main::runtime::actors::recovery {
namespace {

namespace fs = std::filesystem;
namespace K = store::variants::CommandKind;

// Merges several lambdas into one callable by inheriting their call operators, so std::visit picks
// the lambda by the type the variant holds. An alternative without a matching lambda does not
// compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Queues one command of the run; false (logged) when the command actor has stopped.
rt::Task<bool> send_command(CommandSender commands, store::CommandKind kind, store::Scope scope) {
    auto sending = commands.send(store::GenericCommand{.kind = std::move(kind), .scope = std::move(scope)});
    auto sent = co_await sending;
    if (!sent) {
        QLOG_ERROR(kLogTarget, "Failed to send command: {}", sent.error().to_error().message());
        co_return false;
    }
    co_return true;
}

// Step 3: the media's location, under the read lock only for the three lookups.
rt::Task<base::Result<std::string>> media_location(store::StoreLock store, std::string project_id,
                                                    std::string media_id) {
    // The guard lives until the coroutine returns, and `project` and `media` point into the state
    // it protects. The location therefore leaves as a string of its own, never as a pointer.
    auto reading = store->read();
    auto state = co_await std::move(reading);
    const store::Project* project = store::get_project(state->root, project_id);
    if (project == nullptr) co_return base::fail("project not found");
    const store::Media* media = store::get_media(*project, media_id);
    if (media == nullptr) co_return base::fail("media not found");
    if (!media->location) co_return base::fail("media has no location");
    co_return *media->location;
}

// A store location can be any path a page command put there, and the task writes, renames
// and deletes beside it: only a file of the project's own media folder is repaired. The look is
// a call about that folder: a drive that holds it fails this run alone, naming the folder.
rt::Task<base::Result<fs::path>> checked_media_path(SharedProjectActorSlot slot, std::string project_id,
                                                    std::string location) {
    const fs::path path(location);
    // An empty slot and a failed folder request both fall through to the refusal at the end:
    // without a known folder no path is accepted.
    std::optional<project::ProjectActorHandle> projects = slot->get();
    if (projects) {
        auto asking = projects->medias_path(std::move(project_id));
        auto folder = co_await std::move(asking);
        if (folder) {
            // The callable owns copies of both paths, so it does not depend on this coroutine's
            // locals.
            std::function<base::Result<bool>()> look = [path, medias = *folder]() -> base::Result<bool> {
                return is_in_media_folder(path, medias);
            };
            auto looking = folder_calls::call<bool>(*folder, std::move(look));
            auto inside = co_await std::move(looking);
            // A look that could not be made returns its own error; a look that answered false gets
            // the general refusal below.
            if (!inside) co_return std::unexpected(std::move(inside.error()));
            if (*inside) co_return path;
        }
    }
    co_return base::fail("media location outside the project's media folder");
}

// The longer text is for the log only; the media's Error status gets the shorter message().
std::string detailed_text(const quenda::task::TaskExecutionError& error) {
    return std::visit(Overloaded{[](const quenda::task::TaskError& e) { return e.to_string(); },
                                 [](const base::Error& e) { return e.detailed(); }},
                      error.value);
}

store::Scope media_scope(const RecoveryRequest& request) {
    return store::Scope(store::MediaScope{request.project_id, request.media_id});
}

// The set comes in as a shared pointer by value, so it stays alive while this coroutine waits for
// the lock.
rt::Task<void> leave_in_progress(SharedInProgressSet in_progress, std::string media_id) {
    auto locking = in_progress->lock();
    auto set = co_await std::move(locking);
    set->erase(media_id);
}

// Steps 2 to 8; every stop is logged where it happens.
rt::Task<void> recover(RecoveryRequest request, RecoveryActorContext context) {
    auto listing = send_command(context.commands, K::ProjectRecoveryDialogMediasAdd{{request.media_id}},
                                store::Scope(store::ProjectScope{request.project_id}));
    const auto listed = co_await std::move(listing);
    if (!listed) co_return;

    auto looking = media_location(context.store_manager.store(), request.project_id, request.media_id);
    auto location = co_await std::move(looking);
    // A failed lookup passes its error on in `path`. A found location leaves an empty path here,
    // which the check below replaces at once, so both kinds of failure meet in the single test
    // that follows.
    base::Result<fs::path> path = location ? base::Result<fs::path>() : base::fail(std::move(location.error()));
    if (location) {
        auto checking = checked_media_path(context.project, request.project_id, std::move(*location));
        path = co_await std::move(checking);
    }
    // Nothing has touched the media's status yet, so a refused path leaves it as it was.
    if (!path) {
        QLOG_ERROR(kLogTarget, "Failed to get media path in recovery actor: {}", path.error().message());
        co_return;
    }

    // From here on the status says Recovering, so each later failure has to replace it with Error
    // before the run returns.
    auto marking = send_command(context.commands, K::MediaStatusUpdate{store::MediaStatus::Recovering{0.0}},
                                media_scope(request));
    const auto marked = co_await std::move(marking);
    if (!marked) co_return;

    // The project id is copied, not moved, because media_scope still reads the request for the
    // commands that follow.
    auto creating = context.tasks.create_request(store::RecoverMediaTaskArgs{request.project_id, std::move(*path)},
                                                 quenda::task::TaskPriority::Normal);
    auto created = co_await std::move(creating);
    if (!created) {
        QLOG_ERROR(kLogTarget, "Failed to create recover media task: {}", created.error().message());
        // Not left Recovering for good: the media shows why it was not repaired.
        auto failing = send_command(context.commands, K::MediaStatusUpdate{store::MediaStatus::Error{created.error().message()}},
                                    media_scope(request));
        (void)co_await std::move(failing);
        co_return;
    }

    auto executing = task::execute_typed<store::RecoverMediaTaskResult>(context.tasks, std::move(*created));
    auto outcome = co_await std::move(executing);
    if (!outcome) {
        QLOG_ERROR(kLogTarget, "Failed to recover media (id={}): {}", request.media_id, detailed_text(outcome.error()));
        auto failing = send_command(context.commands, K::MediaStatusUpdate{store::MediaStatus::Error{outcome.error().message()}},
                                    media_scope(request));
        (void)co_await std::move(failing);
        co_return;
    }
    QLOG_INFO(kLogTarget, "Recovery successful for media_id: {}", request.media_id);
    // Status and duration are two commands, sent in this order; the duration is sent only if Ready
    // could be queued.
    auto readying = send_command(context.commands, K::MediaStatusUpdate{store::MediaStatus::Ready{}}, media_scope(request));
    const auto ready = co_await std::move(readying);
    if (!ready) co_return;
    auto timing = send_command(context.commands, K::MediaDurationUpdate{outcome->duration}, media_scope(request));
    (void)co_await std::move(timing);
}

}  // namespace

void ProjectActorSlot::set(project::ProjectActorHandle handle) {
    const std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
}

// Returns a copy taken under the mutex, so a caller can await the project actor without holding
// the lock.
std::optional<project::ProjectActorHandle> ProjectActorSlot::get() const {
    const std::lock_guard lock(mutex_);
    return handle_;
}

bool is_in_media_folder(const fs::path& location, const fs::path& medias_folder) {
    // These names would pass the folder comparison and yet name no file inside: "/p/medias/.." has
    // the parent "/p/medias", which matches, but means "/p". A path that ends in a separator has
    // an empty filename.
    const fs::path name = location.filename();
    if (name.empty() || name == "." || name == "..") return false;
    std::error_code ec;
    // A link would lead out of the folder: refused, wherever it points.
    if (fs::is_symlink(fs::symlink_status(location, ec))) return false;
    // Only the parent is resolved, so the file itself may be missing. A bare "a.mp4" has an empty
    // parent and is taken from the current directory. "/p/medias/sub/../a.mp4" resolves to
    // "/p/medias" and matches, while "/p/medias/sub/a.mp4" gives "/p/medias/sub" and is refused.
    const fs::path folder = fs::weakly_canonical(location.parent_path().empty() ? fs::path(".") : location.parent_path(), ec);
    if (ec) return false;
    const fs::path expected = fs::weakly_canonical(medias_folder, ec);
    if (ec) return false;
    return folder == expected;
}

// The parameters come project first, but RecoveryRequest holds the media first; both are strings,
// so the compiler would not notice a swap. The coroutine reads `requests` through the handle,
// which must outlive the task.
rt::Task<base::Status> RecoveryActorHandle::recover_media(std::string project_id, std::string media_id) const {
    auto sending = requests.send(RecoveryRequest{std::move(media_id), std::move(project_id)});
    auto sent = co_await sending;
    if (!sent) co_return base::fail(sent.error().to_error().context("Failed to send recovery actor request"));
    co_return base::Status{};
}

RecoveryActorHandle spawn_recovery_actor(store::StoreManager store_manager, CommandSender commands,
                                         task::TaskActorHandle tasks) {
    auto [sender, receiver] = rt::mpsc::channel<RecoveryRequest>(kRecoveryQueueCapacity);
    auto slot = std::make_shared<ProjectActorSlot>();
    // The context and the returned handle point to the same slot, so a project actor set later
    // through the handle is seen by runs already holding a context.
    RecoveryActorContext context{std::move(store_manager), std::move(commands), std::move(tasks), slot,
                                 std::make_shared<rt::Mutex<InProgressSet>>()};
    rt::spawn(run_recovery_actor(std::move(context), std::move(receiver)));
    return RecoveryActorHandle{std::move(sender), std::move(slot)};
}

rt::Task<void> run_recovery_actor(RecoveryActorContext context, rt::mpsc::Receiver<RecoveryRequest> requests) {
    for (;;) {
        auto next = co_await requests.recv();
        if (!next) {
            QLOG_DEBUG(kLogTarget, "Recovery actor request channel closed");
            co_return;
        }
        bool accepted = false;
        {
            // Test and entry are one step: insert().second is false when the id is already there.
            // Doing it here and not in the run means a second request for "m1" is refused even if
            // the first run has not begun. The guard's scope ends before the spawn.
            auto locking = context.in_progress->lock();
            auto set = co_await std::move(locking);
            accepted = set->insert(next->media_id).second;
        }
        if (!accepted) {
            QLOG_WARN(kLogTarget, "Recovery already in progress for media_id: {}", next->media_id);
            continue;
        }
        // The loop does not wait for the run, so different medias can be in recovery together. The
        // copied context still shares the set and the slot.
        rt::spawn(run_media_recovery(std::move(*next), context));
    }
}

rt::Task<void> run_media_recovery(RecoveryRequest request, RecoveryActorContext context) {
    QLOG_INFO(kLogTarget, "Starting recovery for media_id: {}", request.media_id);
    // Kept aside because the request is moved into recover, and the id is needed afterwards.
    const std::string media_id = request.media_id;
    auto recovering = recover(std::move(request), context);
    co_await std::move(recovering);
    // Every early co_return in recover comes back to this point. Without this step later requests
    // for the media would be dropped as already in progress.
    auto leaving = leave_in_progress(context.in_progress, media_id);
    co_await std::move(leaving);
}

}  // namespace quenda::process::main::runtime::actors::recovery
