#include "process/main/runtime/actors/path/projects_directory.hpp"
#include "process/main/runtime/actors/project/directory.hpp"
#include "process/main/runtime/actors/project/lifecycle.hpp"
#include "process/main/runtime/actors/project/operations.hpp"
#include "process/main/runtime/actors/project/templates.hpp"
#include "process/main/runtime/actors/queue.hpp"

#include <quenda/base/uuid.hpp>
#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store_persistence/project.hpp>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::project {
namespace fs = std::filesystem;
namespace {

namespace K = store::variants::CommandKind;

store::GenericCommand unscoped_command(store::CommandKind kind) { return store::GenericCommand{.kind = std::move(kind)}; }

store::GenericCommand session_scoped(store::CommandKind kind, std::string session_id) {
    return store::GenericCommand{.kind = std::move(kind),
                                 .scope = store::Scope(store::ProjectLoadingSessionScope{std::move(session_id)})};
}

// The operations run inside a loading session, with their wording.
struct LongOperation {
    const char* message;  // shown while it runs
    const char* context;  // the report's context and the error reply's prefix
    bool loop_logs_failure;
};

constexpr LongOperation kCreate{"Creating project...", "Failed to create project", true};
constexpr LongOperation kOpen{"Opening project...", "Failed to open project", false};
constexpr LongOperation kDuplicate{"Duplicating project...", "Failed to duplicate project", false};
constexpr LongOperation kRename{"Renaming project...", "Failed to rename project", false};

std::string debug_reply(const base::Result<OpenedProject>& reply) {
    return reply ? "Ok(" + debug_text(*reply) + ")" : "Err(" + debug_text(reply.error()) + ")";
}
std::string debug_reply(const base::Status& reply) { return reply ? "Ok(())" : "Err(" + debug_text(reply.error()) + ")"; }
std::string debug_reply(const base::Result<RenameEnd>& reply) {
    if (!reply) return "Err(" + debug_text(reply.error()) + ")";
    if (reply->refused) return "Ok(Refused(" + debug_text(*reply->refused) + "))";
    return "Ok(" + debug_text(reply->opened) + ")";
}
std::string debug_reply(const base::Result<CloseEnd>& reply) {
    if (!reply) return "Err(" + debug_text(reply.error()) + ")";
    if (reply->refused) return "Ok(Refused(" + debug_text(*reply->refused) + "))";
    return "Ok(())";
}

// Hands the reply over; a requester that has gone is the request's error.
template <class T>
base::Status deliver(Reply<T> reply, base::Result<T> value) {
    const bool success = value.has_value();
    auto sent = std::move(reply).send(std::move(value));
    if (sent) return {};
    if (success) return base::fail("Failed to send reply to project actor: " + debug_reply(sent.error()));
    return base::fail("Failed to send reply to project actor " + debug_reply(sent.error()));
}

// An opened project as the answer of a request that opens one.
OpenedProject as_answer(OpenedProject opened, const OpenedProject*) { return opened; }
RenameEnd as_answer(OpenedProject opened, const RenameEnd*) { return RenameEnd{std::move(opened), std::nullopt}; }

// Starts the session, runs the operation, then closes the session and answers, or fails the
// session, reports the failure and answers with it.
template <class T>
rt::Task<base::Status> in_loading_session(ProjectActorState state, LongOperation kind,
                                          rt::Task<base::Result<OpenedProject>> operation, Reply<T> reply) {
    auto starting = start_project_loading_session(state.commands, kind.message);
    auto session = co_await std::move(starting);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto outcome = co_await std::move(operation);
    if (outcome) {
        auto closing = close_project_loading_session(std::move(*session));
        if (auto closed = co_await std::move(closing); !closed) co_return closed;
        co_return deliver(std::move(reply), base::Result<T>(as_answer(std::move(*outcome), static_cast<const T*>(nullptr))));
    }
    base::Error error = std::move(outcome.error());
    auto failing = fail_project_loading_session(std::move(*session), error.message());
    if (auto failed = co_await std::move(failing); !failed) co_return failed;
    error_reporting::capture_error_with_message(error, kind.context);
    base::Result<T> answer = base::fail(std::string(kind.context) + ": " + error.detailed());
    if (auto delivered = deliver(std::move(reply), std::move(answer)); !delivered) co_return delivered;
    if (kind.loop_logs_failure) co_return std::unexpected(std::move(error));
    co_return base::Status{};
}

// Awaits work the loop has left to a task of its own (it may wait on a project's drive); its
// error is logged as the loop logs a request's.
rt::Task<void> log_failure(rt::CancellationToken quitting, rt::Task<base::Status> work) {
    if (auto done = co_await std::move(work); !done)
        QLOG(channel_end_level(quitting), kLogTarget, "Failed to handle project actor request: {}", done.error().detailed());
}

// `quitting` is a copy taken before `work` was made of the state.
void off_loop(rt::CancellationToken quitting, rt::Task<base::Status> work) {
    (void)rt::spawn(log_failure(std::move(quitting), std::move(work)));
}

// An outcome known already, as a task to answer with.
rt::Task<base::Status> settled_status(base::Status status) { co_return status; }

rt::Task<base::Status> save(ProjectActorState state, std::string project_id) {
    auto marking = set_project_storage_status(state.commands, project_id, store::ProjectStorageStatus::Saving);
    if (auto marked = co_await std::move(marking); !marked) co_return marked;
    auto saving = save_project(state, project_id);
    auto saved = co_await std::move(saving);
    if (!saved) {
        QLOG_ERROR(kLogTarget, "Failed to save project: {}", saved.error().detailed());
        error_reporting::capture_error_with_message(saved.error(), "Failed to save project");
        auto updating = set_project_storage_status(state.commands, std::move(project_id), store::ProjectStorageStatus::Error);
        co_return co_await std::move(updating);
    }
    // Under the map's read lock, which a flag takes exclusively: Saved unless an edit flagged the
    // project again during the write (its Dirty is shown then), and a later flag's Dirty comes after.
    auto reading = state.project_handles->read();
    auto handles = co_await reading;
    const auto it = handles->find(project_id);
    if (it != handles->end() && it->second.dirty) co_return base::Status{};
    auto updating = set_project_storage_status(state.commands, std::move(project_id), store::ProjectStorageStatus::Saved);
    co_return co_await std::move(updating);
}

// The auto-save of one project, its turn held: nothing when its close, rename or delete took it
// meanwhile (its close writes it) or when another write left it clean.
rt::Task<base::Status> save_in_turn(ProjectActorState state, std::string project_id, std::shared_ptr<rt::Mutex<>> turn) {
    base::Status done;
    {
        auto waiting = turn->lock();
        auto held = co_await std::move(waiting);
        bool wanted = false;
        {
            auto reading = state.project_handles->read();
            auto handles = co_await reading;
            const auto it = handles->find(project_id);
            if (it != handles->end()) {
                // Begun: an edit from now on may miss this save's copy, and the next tick may queue another.
                it->second.saving.set(false);
                wanted = !state.takes->find(project_id, std::nullopt) && it->second.dirty;
            }
        }
        if (wanted) {
            auto saving = save(state, project_id);
            done = co_await std::move(saving);
        }
    }
    co_return done;
}

// Queues the auto-save of an open project on a task of its own, unless its close, rename or
// delete is under way or a save of it is queued already. Only the map's read lock is taken, and
// for a lookup.
rt::Task<base::Status> save_request(ProjectActorState state, std::string project_id) {
    std::shared_ptr<rt::Mutex<>> turn;
    {
        auto reading = state.project_handles->read();
        auto handles = co_await reading;
        const auto it = handles->find(project_id);
        if (it == handles->end() || state.takes->find(project_id, std::nullopt) || it->second.saving.exchange(true))
            co_return base::Status{};
        turn = it->second.turn;
    }
    rt::CancellationToken quitting = state.links.quitting;
    off_loop(std::move(quitting), save_in_turn(std::move(state), std::move(project_id), std::move(turn)));
    co_return base::Status{};
}

// What the quit's save has still to write, told to `unwritten` as each project ends.
class QuitLeft {
public:
    QuitLeft(std::vector<std::string> project_ids, UnwrittenProjects unwritten)
        : left_(std::move(project_ids)), unwritten_(std::move(unwritten)) {}

    void tell() {
        const std::lock_guard lock(mutex_);
        if (unwritten_) unwritten_(left_);
    }
    void ended(const std::string& project_id) {
        const std::lock_guard lock(mutex_);
        std::erase(left_, project_id);
        if (unwritten_) unwritten_(left_);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> left_;
    UnwrittenProjects unwritten_;
};

// The projects the quit waits for: those with unsaved changes, or a save, or a close, rename or
// delete under way (a rename's close writes its project; a rename that reopens it after the quit
// asked leaves it clean).
rt::Task<std::vector<std::string>> projects_to_write_on_quit(ProjectActorState state) {
    std::vector<std::string> ids;
    auto reading = state.project_handles->read();
    auto handles = co_await reading;
    for (const auto& [id, handle] : *handles)
        if (handle.dirty || handle.saving || handle.writing || state.takes->find(id, std::nullopt)) ids.push_back(id);
    co_return ids;
}

// One project's part of the quit's save: its close under way writes it (a rename's too; a delete
// removes it), and a save under way goes first; then it is written if it still has unsaved
// changes. No storage status is shown (the command actor has stopped), and a failure is logged.
rt::Task<void> save_one_on_quit(ProjectActorState state, std::string project_id, std::shared_ptr<QuitLeft> left) {
    for (;;) {
        std::optional<rt::CancellationToken> taken;
        std::shared_ptr<rt::Mutex<>> turn;
        {
            auto reading = state.project_handles->read();
            auto handles = co_await reading;
            const auto it = handles->find(project_id);
            if (it == handles->end()) break;  // closed meanwhile: written by its close
            taken = state.takes->find(project_id, std::nullopt);
            turn = it->second.turn;
        }
        if (taken) {
            // A close that fails leaves the project open, to this save, and a rename leaves it
            // open again.
            auto waiting = taken->cancelled();
            co_await std::move(waiting);
            continue;
        }
        auto waiting = turn->lock();
        auto held = co_await std::move(waiting);
        bool wanted = false;
        bool taken_up = false;
        {
            auto reading = state.project_handles->read();
            auto handles = co_await reading;
            const auto it = handles->find(project_id);
            if (it == handles->end()) break;
            taken_up = state.takes->find(project_id, std::nullopt).has_value();
            wanted = it->second.dirty;
        }
        if (taken_up) continue;  // a close, rename or delete came first to the turn
        if (wanted) {
            auto saving = save_project(state, project_id);
            if (auto saved = co_await std::move(saving); !saved) {
                QLOG_ERROR(kLogTarget, "Failed to save project {} before the program ends: {}", project_id,
                           saved.error().detailed());
            } else {
                QLOG_INFO(kLogTarget, "Saved project {} before the program ends", project_id);
            }
        }
        break;
    }
    // A failed save has said so itself: it is not left for the quit's bound to say again.
    left->ended(project_id);
}

rt::Task<base::Status> answer_save_on_quit(ProjectActorState state, std::vector<std::string> project_ids,
                                           std::shared_ptr<QuitLeft> left, Reply<void> reply) {
    std::vector<rt::JoinHandle<void>> saves;
    saves.reserve(project_ids.size());
    for (std::string& id : project_ids) saves.push_back(rt::spawn(save_one_on_quit(state, std::move(id), left)));
    for (rt::JoinHandle<void>& save : saves) {
        auto joining = std::move(save);
        (void)co_await std::move(joining);
    }
    co_return deliver(std::move(reply), base::Status{});
}

// Lists what the quit writes, says so, and leaves the writing to a task of its own.
rt::Task<base::Status> save_on_quit_request(ProjectActorState state, requests::SaveOnQuit quit) {
    auto listing = projects_to_write_on_quit(state);
    std::vector<std::string> ids = co_await std::move(listing);
    auto left = std::make_shared<QuitLeft>(ids, std::move(quit.unwritten));
    left->tell();
    rt::CancellationToken quitting = state.links.quitting;
    off_loop(std::move(quitting), answer_save_on_quit(std::move(state), std::move(ids), std::move(left), std::move(quit.reply)));
    co_return base::Status{};
}

// Answers an operation without a loading session: success, or its failure reported under
// `context` and answered with `prefix` + its full form.
rt::Task<base::Status> answer_outcome(rt::Task<base::Status> operation, Reply<void> reply, const char* context,
                                      bool prefixed) {
    auto outcome = co_await std::move(operation);
    if (outcome) co_return deliver(std::move(reply), std::move(outcome));
    error_reporting::capture_error_with_message(outcome.error(), context);
    if (!prefixed) co_return deliver(std::move(reply), std::move(outcome));
    co_return deliver(std::move(reply), base::Status(base::fail(std::string(context) + ": " + outcome.error().detailed())));
}

// Ends the take once the work holding it has ended.
rt::Task<base::Status> then_end_take(ProjectActorState state, rt::Task<base::Status> work, ProjectTake take) {
    auto working = std::move(work);
    base::Status done = co_await std::move(working);
    auto ending = end_take(std::move(state), std::move(take));
    co_await std::move(ending);
    co_return done;
}

// The resolved form of a request's folder that was resolved, and its identity.
std::optional<fs::path> resolved_of(const FolderResolution& folder) {
    if (!folder || !*folder) return std::nullopt;
    return (*folder)->resolved;
}
std::optional<FolderIdentity> identity_of(const FolderResolution& folder) {
    if (!folder || !*folder) return std::nullopt;
    return (*folder)->identity;
}

// An outcome known already, as an operation to run inside a loading session.
rt::Task<base::Result<OpenedProject>> settled_opened(base::Status status) { co_return std::unexpected(std::move(status.error())); }

constexpr const char* kCloseContext = "Failed to close project";

// Answers a close run: done, or its failure reported and answered with the context's prefix.
rt::Task<base::Status> answer_close(rt::Task<base::Status> operation, Reply<CloseEnd> reply) {
    auto outcome = co_await std::move(operation);
    if (outcome) co_return deliver(std::move(reply), base::Result<CloseEnd>(CloseEnd{}));
    error_reporting::capture_error_with_message(outcome.error(), kCloseContext);
    co_return deliver(std::move(reply),
                      base::Result<CloseEnd>(base::fail(std::string(kCloseContext) + ": " + outcome.error().detailed())));
}

rt::Task<void> retry_after_take(rt::CancellationToken ended, RequestSender self, ProjectActorRequest request,
                                rt::CancellationToken quitting);

// Whether a close has ended for a project that is neither open nor taken: the store has let it go,
// or still shows the closing flag that its close set before it took the project out of the map.
rt::Task<bool> closed_meanwhile(store::StoreManager manager, std::string project_id) {
    auto reading = manager.store()->read();
    auto store = co_await reading;
    const store::Project* found = store::get_project(store->root, project_id);
    co_return found == nullptr || found->closing;
}

// A close taken up runs on a task of its own. One that cannot be is answered at once: the close of
// a project that is not open fails; one whose close, rename or delete is under way is refused,
// which is no failure (a double click's second close), unless it joins that one (the quit's): it
// is then asked again once that has ended, and closes the project only if it is open again.
rt::Task<base::Status> close_request(ProjectActorState state, requests::Close close) {
    auto taking = take_close(state, close.project_id);
    auto take = co_await std::move(taking);
    if (!close.waited || take) QLOG_INFO(kLogTarget, "Closing project... ({})", close.project_id);
    if (take) {
        rt::CancellationToken quitting = state.links.quitting;
        off_loop(std::move(quitting), answer_close(run_close(std::move(state), std::move(*take)), std::move(close.reply)));
        co_return base::Status{};
    }
    // The end of the project's close, rename or delete under way, if any.
    std::optional<rt::CancellationToken> under_way = state.takes->find(close.project_id, std::nullopt);
    if (under_way && close.way == CloseWay::JoinsOneUnderWay) {
        close.waited = true;
        (void)rt::spawn(retry_after_take(std::move(*under_way), state.self, ProjectActorRequest(std::move(close)),
                                         state.links.quitting));
        co_return base::Status{};
    }
    // Closed, or deleted, by what it waited for.
    if (!under_way && close.waited) co_return deliver(std::move(close.reply), base::Result<CloseEnd>(CloseEnd{}));
    // The quit's close of a project whose own close ended between the quit's listing of the store
    // and this request: it was written by that close, and the store lets it go next.
    if (!under_way && close.way == CloseWay::JoinsOneUnderWay) {
        auto looking = closed_meanwhile(state.store_manager, close.project_id);
        if (const bool closed = co_await std::move(looking); closed)
            co_return deliver(std::move(close.reply), base::Result<CloseEnd>(CloseEnd{}));
    }
    const base::Error not_found = project_not_found(close.project_id).error();
    base::Error answer(std::string(kCloseContext) + ": " + not_found.detailed());
    if (under_way) co_return deliver(std::move(close.reply), base::Result<CloseEnd>(CloseEnd{std::move(answer)}));
    error_reporting::capture_error_with_message(not_found, kCloseContext);
    co_return deliver(std::move(close.reply), base::Result<CloseEnd>(std::unexpected(std::move(answer))));
}

// The answer of a rename asked while that project's rename is under way: refused, which is no
// failure of the one under way.
base::Status refuse_rename(requests::Rename rename, const std::string& name) {
    // Said as every rename says what it was asked, though this one goes no further.
    QLOG_INFO(kLogTarget, "Requested project rename: {}", debug_text(rename.params));
    base::Error refused("Failed to rename project: The project's rename is under way: " + name);
    QLOG_INFO(kLogTarget, "{}", refused.message());
    return deliver(std::move(rename.reply), base::Result<RenameEnd>(RenameEnd{{}, std::move(refused)}));
}

// A rename runs on a task of its own, its project taken until it has been reopened (or the rename
// has failed) and answered; one whose project is taken already is answered at once: refused, when
// that project's rename is under way (a second ask, no failure of the first), else "Project not
// found". One whose project is being copied is asked again once the copy has ended.
rt::Task<base::Status> rename_request(ProjectActorState state, requests::Rename rename) {
    if (rename.folder && !*rename.folder) {
        QLOG_INFO(kLogTarget, "Requested project rename: {}", debug_text(rename.params));
        auto answering = in_loading_session(state, kRename, settled_opened(base::Status(std::unexpected(std::move(rename.folder->error())))),
                                            std::move(rename.reply));
        co_return co_await std::move(answering);
    }
    auto taking = take_rename(state, rename.params.project_id, rename.params.project_path, resolved_of(rename.folder),
                              identity_of(rename.folder));
    auto take = co_await std::move(taking);
    if (!take && take.error().copying) {
        rt::CancellationToken copied = std::move(*take.error().copying);
        (void)rt::spawn(retry_after_take(std::move(copied), state.self, ProjectActorRequest(std::move(rename)), state.links.quitting));
        co_return base::Status{};
    }
    if (!take) {
        if (take.error().renaming) co_return refuse_rename(std::move(rename), take.error().name);
        // Said as every rename says what it was asked, though this one goes no further.
        QLOG_INFO(kLogTarget, "Requested project rename: {}", debug_text(rename.params));
        auto answering = in_loading_session(state, kRename, settled_opened(project_not_found(take.error().name)), std::move(rename.reply));
        co_return co_await std::move(answering);
    }
    auto operation = rename_project(state, std::move(rename.params), *take);
    auto renaming = in_loading_session(state, kRename, std::move(operation), std::move(rename.reply));
    rt::CancellationToken quitting = state.links.quitting;
    off_loop(std::move(quitting), then_end_take(std::move(state), std::move(renaming), std::move(*take)));
    co_return base::Status{};
}

// The closing flag first, for a request naming an id: a failed dispatch drops the reply.
rt::Task<base::Status> delete_taken(ProjectActorState state, requests::Delete request) {
    if (request.project_id) {
        auto flagging = send_command(
            state.commands, store::GenericCommand{.kind = K::ProjectClosingUpdate{.closing = true},
                                                  .scope = store::Scope(store::ProjectScope{*request.project_id})});
        if (auto sent = co_await std::move(flagging); !sent) co_return sent;
    }
    auto deleting = delete_project(state, std::move(request.project_path), std::move(request.project_id));
    auto answering = answer_outcome(std::move(deleting), std::move(request.reply), "Failed to delete project", true);
    co_return co_await std::move(answering);
}

// A delete runs on a task of its own, its project taken until it is gone (or the delete has
// failed) and answered; one whose project is taken already is answered at once, one whose project
// is being copied asked again once the copy has ended.
rt::Task<base::Status> delete_request(ProjectActorState state, requests::Delete request) {
    if (request.folder && !*request.folder) {
        auto answering = answer_outcome(settled_status(base::Status(std::unexpected(std::move(request.folder->error())))),
                                        std::move(request.reply), "Failed to delete project", true);
        co_return co_await std::move(answering);
    }
    auto taking = take_delete(state, request.project_id, request.project_path, resolved_of(request.folder),
                              identity_of(request.folder));
    auto take = co_await std::move(taking);
    if (!take && take.error().copying) {
        // A copy of the project is under way: the delete waits for its end, so that it is whole.
        rt::CancellationToken copied = std::move(*take.error().copying);
        (void)rt::spawn(retry_after_take(std::move(copied), state.self, ProjectActorRequest(std::move(request)), state.links.quitting));
        co_return base::Status{};
    }
    if (!take) {
        auto answering = answer_outcome(settled_status(project_not_found(take.error().name)), std::move(request.reply),
                                        "Failed to delete project", true);
        co_return co_await std::move(answering);
    }
    off_loop(state.links.quitting, then_end_take(state, delete_taken(state, std::move(request)), std::move(*take)));
    co_return base::Status{};
}

// An open taken up: its folder is taken for the open's run, which loads the project (or reads the
// name of the one open there) on a task of its own.
rt::Task<base::Status> open_request(ProjectActorState state, requests::Open open) {
    std::optional<fs::path> folder = resolved_of(open.folder);
    auto operation = open_project_from_path(state, std::move(open.project_path), std::move(open.create_if_not_exist),
                                            std::move(open.folder));
    auto answering = in_loading_session(state, kOpen, std::move(operation), std::move(open.reply));
    rt::CancellationToken quitting = state.links.quitting;
    if (!folder) {
        off_loop(std::move(quitting), std::move(answering));
        co_return base::Status{};
    }
    auto taking = take_open(state, std::move(*folder));
    ProjectTake take = co_await std::move(taking);
    off_loop(std::move(quitting), then_end_take(std::move(state), std::move(answering), std::move(take)));
    co_return base::Status{};
}

// A copy runs on a task of its own, its source taken for the whole copy: a rename or a delete of
// the source waits for its end.
rt::Task<base::Status> duplicate_request(ProjectActorState state, requests::Duplicate duplicate) {
    auto taking = take_copy(state, duplicate.project_id, resolved_of(duplicate.folder), identity_of(duplicate.folder));
    std::optional<ProjectTake> take = co_await std::move(taking);
    auto operation = duplicate_project(state, std::move(duplicate.project_path), std::move(duplicate.project_id));
    auto copying = in_loading_session(state, kDuplicate, std::move(operation), std::move(duplicate.reply));
    rt::CancellationToken quitting = state.links.quitting;
    if (!take) {
        off_loop(std::move(quitting), std::move(copying));
        co_return base::Status{};
    }
    off_loop(std::move(quitting), then_end_take(std::move(state), std::move(copying), std::move(*take)));
    co_return base::Status{};
}

// Which operation each request runs. Whatever waits on a drive runs on a task of its own: the
// loop only takes requests up.
struct Dispatch {
    ProjectActorState& state;

    // On a task of its own: its wait for the settings holds no other request.
    rt::Task<base::Status> operator()(requests::Create& create) const {
        auto operation = create_project(state, std::move(create.template_name));
        off_loop(state.links.quitting, in_loading_session(state, kCreate, std::move(operation), std::move(create.reply)));
        return settled_status(base::Status{});
    }
    rt::Task<base::Status> operator()(requests::Open& open) const { return open_request(state, std::move(open)); }
    rt::Task<base::Status> operator()(requests::Save& save) const { return save_request(state, std::move(save.project_id)); }
    rt::Task<base::Status> operator()(requests::Duplicate& duplicate) const {
        if (duplicate.folder && !*duplicate.folder) {
            auto failed = settled_opened(base::Status(std::unexpected(std::move(duplicate.folder->error()))));
            return in_loading_session(state, kDuplicate, std::move(failed), std::move(duplicate.reply));
        }
        return duplicate_request(state, std::move(duplicate));
    }
    rt::Task<base::Status> operator()(requests::Rename& rename) const { return rename_request(state, std::move(rename)); }
    rt::Task<base::Status> operator()(requests::Close& close) const { return close_request(state, std::move(close)); }
    rt::Task<base::Status> operator()(requests::Delete& request) const { return delete_request(state, std::move(request)); }
    // On a task of its own: its listing and each removal wait on the project's drive.
    rt::Task<base::Status> operator()(requests::DeleteMedias& request) const {
        off_loop(state.links.quitting, answer_outcome(delete_project_medias(state, std::move(request.project_id)),
                                                      std::move(request.reply), "Failed to delete project medias", false));
        return settled_status(base::Status{});
    }
    // On a task of its own: it reads bundles, each within the bound.
    rt::Task<base::Status> operator()(requests::RefreshRecentProjects&) const {
        off_loop(state.links.quitting, refresh_recent_projects(state));
        return settled_status(base::Status{});
    }
    rt::Task<base::Status> operator()(requests::SaveOnQuit& quit) const {
        return save_on_quit_request(state, std::move(quit));
    }
    // The loop flagged what was published before it took this up.
    rt::Task<base::Status> operator()(requests::FlagPublished& ask) const {
        return settled_status(deliver(std::move(ask.reply), base::Status{}));
    }
};

// The folder and the id by which a request reaches a project, for those that work on one and
// wait for its close, rename or delete under way (which take their project themselves).
struct Reach {
    std::optional<fs::path> folder;  // resolved_folder's form, resolved beside the loop
    std::optional<FolderIdentity> identity;  // the folder's, from the same look
    std::optional<std::string> project_id;
    // Whether a close under way holds it too; else only a rename or a delete does (after which
    // the project may be open again).
    bool waits_for_close = true;
};

std::optional<Reach> reach_of(const ProjectActorRequest& request) {
    if (const auto* open = std::get_if<requests::Open>(&request))
        return Reach{resolved_of(open->folder), identity_of(open->folder), std::nullopt};
    if (const auto* duplicate = std::get_if<requests::Duplicate>(&request))
        return Reach{resolved_of(duplicate->folder), identity_of(duplicate->folder), duplicate->project_id};
    // A project whose close is under way counts as closed already for its media files.
    if (const auto* medias = std::get_if<requests::DeleteMedias>(&request))
        return Reach{std::nullopt, std::nullopt, medias->project_id, false};
    return std::nullopt;
}

// The end of the close, rename or delete under way of the project the request reaches, if any.
rt::Task<std::optional<rt::CancellationToken>> take_in_the_way(ProjectActorState state, Reach reach) {
    auto reading = state.project_handles->read();
    auto handles = co_await reading;
    if (reach.waits_for_close) {
        // The project open in the folder, compared in the form resolved at its open.
        std::optional<std::string> in_folder;
        if (reach.folder) {
            const auto it = find_open_project_in(*handles, *reach.folder, reach.identity);
            if (it != handles->end()) in_folder = it->first;
        }
        if (auto taken = state.takes->find(in_folder, std::nullopt)) co_return taken;
        co_return state.takes->find(reach.project_id, reach.folder);
    }
    // Only a rename or a delete: a close's take names no folder of a request by id alone.
    co_return state.takes->find(reach.project_id, std::nullopt, {ProjectTakes::Kind::Rename, ProjectTakes::Kind::Delete});
}

// Queues the request again once the take has ended, as if it came then.
rt::Task<void> retry_after_take(rt::CancellationToken ended, RequestSender self, ProjectActorRequest request,
                                rt::CancellationToken quitting) {
    auto waiting = ended.cancelled();
    co_await std::move(waiting);
    auto sending = self.send(std::move(request));
    if (auto sent = co_await sending; !sent)
        QLOG(channel_end_level(quitting), kLogTarget, "Failed to handle project actor request: {}",
             sent.error().to_error().detailed());
}

// What a request that names a folder it has not had resolved yet asks of it: where the resolution
// goes, the path it names, and whether it is an open's (which may create a missing folder).
struct FolderAsk {
    FolderResolution* slot;
    fs::path path;
    std::optional<bool> open_creating;  // an open's: whether a missing folder is to be made
};

// The one list of the requests that name a folder, and how each names it.
struct FolderAskOf {
    static std::optional<FolderAsk> by_path(const std::optional<fs::path>& path, FolderResolution& folder) {
        if (!path || folder) return std::nullopt;
        return FolderAsk{&folder, *path, std::nullopt};
    }
    std::optional<FolderAsk> operator()(requests::Open& open) const {
        if (open.folder) return std::nullopt;
        return FolderAsk{&open.folder, open.project_path, open.create_if_not_exist.has_value()};
    }
    std::optional<FolderAsk> operator()(requests::Duplicate& duplicate) const {
        return by_path(duplicate.project_path, duplicate.folder);
    }
    std::optional<FolderAsk> operator()(requests::Delete& removal) const { return by_path(removal.project_path, removal.folder); }
    std::optional<FolderAsk> operator()(requests::Rename& rename) const {
        return by_path(rename.params.project_path, rename.folder);
    }
    template <class Other>
    std::optional<FolderAsk> operator()(Other&) const {
        return std::nullopt;
    }
};

std::optional<FolderAsk> unresolved_folder(ProjectActorRequest& request) { return std::visit(FolderAskOf{}, request); }

// Resolves the request's folder beside the loop, within the bound, then queues the request again
// with it (or with why it could not be): a drive that does not answer holds this request alone.
rt::Task<void> resolve_then_retry(RequestSender self, ProjectActorRequest request, rt::CancellationToken quitting) {
    FolderAsk ask = *unresolved_folder(request);
    base::Result<ResolvedFolder> resolved = base::fail("Either project path or project id must be provided");
    if (ask.open_creating) {
        auto resolving = resolve_open_folder(ask.path, *ask.open_creating);
        resolved = co_await std::move(resolving);
    } else {
        auto resolving = resolve_request_folder(ask.path);
        resolved = co_await std::move(resolving);
    }
    *ask.slot = std::move(resolved);
    auto sending = self.send(std::move(request));
    if (auto sent = co_await sending; !sent)
        QLOG(channel_end_level(quitting), kLogTarget, "Failed to handle project actor request: {}",
             sent.error().to_error().detailed());
}

}  // namespace

std::string debug_template(const std::optional<std::string>& template_name) {
    return template_name ? "Some(" + json::debug_text(*template_name) + ")" : "None";
}

std::string local_time_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
    return std::string(text, length);
}

rt::Task<base::Result<LoadingSessionHandle>> start_project_loading_session(CommandSender commands,
                                                                           std::string message) {
    std::string id = base::new_uuid_v4();
    store::ProjectLoadingSession session{
        .id = id, .status = store::ProjectLoadingSessionStatus::Loading{.progress = std::nullopt, .message = std::move(message)}};
    auto sending = send_command(commands, unscoped_command(K::ProjectLoadingSessionCreate{std::move(session)}));
    if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
    co_return LoadingSessionHandle{std::move(id), std::move(commands)};
}

rt::Task<base::Status> close_project_loading_session(LoadingSessionHandle session) {
    return send_command(std::move(session.commands), session_scoped(K::ProjectLoadingSessionClose{}, std::move(session.id)));
}

rt::Task<base::Status> fail_project_loading_session(LoadingSessionHandle session, std::string error) {
    store::ProjectLoadingSessionStatus status = store::ProjectLoadingSessionStatus::Error{.error = std::move(error)};
    return send_command(std::move(session.commands),
                        session_scoped(K::ProjectLoadingSessionStatusUpdate{std::move(status)}, std::move(session.id)));
}

rt::Task<base::Status> set_project_storage_status(CommandSender commands, std::string project_id,
                                                  store::ProjectStorageStatus status) {
    return send_command(std::move(commands),
                        store::GenericCommand{.kind = K::ProjectStorageStatusUpdate{status},
                                              .scope = store::Scope(store::ProjectScope{std::move(project_id)})});
}

rt::Task<base::Status> save_project(ProjectActorState state, std::string project_id) {
    QLOG_INFO(kLogTarget, "Saving project... ({})", project_id);
    // The flag is cleared before the copy is taken: an edit the copy may miss flags the project
    // again. The map is read, never held, for the write: a drive that stops answering holds no
    // lookup, flagging or registration of any project.
    std::optional<sqlite_manager::SqliteManager> database;
    bool was_dirty = false;
    {
        auto reading = state.project_handles->read();
        auto handles = co_await reading;
        const auto it = handles->find(project_id);
        if (it == handles->end()) co_return base::fail("Project handle not found for project: " + project_id);
        database = it->second.database;
        was_dirty = it->second.dirty.exchange(false);
        it->second.writing.set(true);
    }
    std::optional<store::Project> project;
    {
        auto reading = state.store_manager.store()->read();
        auto store = co_await reading;
        if (const store::Project* found = store::get_project(store->root, project_id)) project = *found;
    }
    base::Status written = base::fail("Project not found: " + project_id);
    if (project) {
        auto writing = store_persistence::save_project_tree(*database, std::move(*project));
        written = co_await std::move(writing);
    }
    {
        auto reading = state.project_handles->read();
        auto handles = co_await reading;
        if (const auto it = handles->find(project_id); it != handles->end()) {
            it->second.writing.set(false);
            if (!written && was_dirty) it->second.dirty.set(true);
        }
    }
    if (!written) co_return written;
    QLOG_INFO(kLogTarget, "Project saved. ({})", project_id);
    co_return base::Status{};
}

rt::Task<std::vector<std::string>> dirty_projects(ProjectHandles project_handles) {
    std::vector<std::string> dirty;
    auto reading = project_handles->read();
    auto handles = co_await reading;
    for (const auto& [id, handle] : *handles)
        if (handle.dirty) dirty.push_back(id);
    co_return dirty;
}

rt::Task<base::Result<OpenedProject>> create_project(ProjectActorState state, std::optional<std::string> template_name) {
    QLOG_INFO(kLogTarget, "Creating new project from template {}", debug_template(template_name));
    auto project = create_project_from_template(template_name.value_or(kDefaultTemplate));
    if (!project) co_return std::unexpected(std::move(project.error()));
    // The settings name the projects folder: a slow drive under them makes the create wait, for as
    // long as they load, until their load fails or the quit begins.
    path::SettingsWait settings{state.links.quitting, state.links.settings_load_failed};
    auto placing = path::new_project_path_once_settings_loaded(state.store_manager, local_time_name(), std::move(settings));
    auto root = co_await std::move(placing);
    if (!root) co_return std::unexpected(std::move(root.error()));
    auto creating = create_project_bundle(*root, *project);
    auto handle = co_await std::move(creating);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    OpenedProject opened{project->id, *root, project->name, handle->medias_path};
    {
        auto locking = state.project_handles->write();
        auto handles = co_await locking;
        handles->insert_or_assign(project->id, std::move(*handle));
    }
    auto dispatching = send_command(state.commands, unscoped_command(K::ProjectCreate{std::move(*project)}));
    if (auto sent = co_await std::move(dispatching); !sent) co_return std::unexpected(std::move(sent.error()));
    co_return opened;
}

rt::Task<base::Status> handle_request(ProjectActorState state, ProjectActorRequest request) {
    // A second rename of a bundle whose rename is under way is refused at once: the resolution of
    // its folder would wait behind the move, a call about the same folder.
    if (auto* rename = std::get_if<requests::Rename>(&request); rename && !rename->folder && rename->params.project_path) {
        const fs::path spelled = spelled_folder(*rename->params.project_path);
        if (state.takes->find(std::nullopt, spelled, {ProjectTakes::Kind::Rename})) {
            // Named as the take names it: the project still open in the folder, else the folder.
            std::optional<std::string> open_there;
            {
                auto reading = state.project_handles->read();
                auto handles = co_await reading;
                open_there = open_project_in_folder(*handles, *rename->params.project_path);
            }
            const std::string name = open_there ? *open_there : rename->params.project_path->string();
            co_return refuse_rename(std::move(*rename), name);
        }
    }
    // A request naming a folder has it resolved first, beside the loop, and comes back with it.
    if (unresolved_folder(request)) {
        (void)rt::spawn(resolve_then_retry(state.self, std::move(request), state.links.quitting));
        co_return base::Status{};
    }
    // A request that would open, focus or copy a project (or empty its media folder) whose close,
    // rename or delete is under way waits for that end, off the loop: it must neither register the
    // project again nor find it half gone, and it finds a renamed project open again.
    if (std::optional<Reach> reach = reach_of(request)) {
        auto looking = take_in_the_way(state, std::move(*reach));
        std::optional<rt::CancellationToken> ended = co_await std::move(looking);
        if (ended) {
            (void)rt::spawn(retry_after_take(std::move(*ended), state.self, std::move(request), state.links.quitting));
            co_return base::Status{};
        }
    }
    auto handling = std::visit(Dispatch{state}, request);
    co_return co_await std::move(handling);
}

}  // namespace quenda::process::main::runtime::actors::project
