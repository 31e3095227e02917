#include "process/main/runtime/actors/task/executor/worker/process.hpp"

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/mounts.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::task {
namespace {

using quenda::task::SharedTaskRequest;
using quenda::task::TaskError;
using quenda::task::TaskOutcome;
using quenda::task::TaskRequestId;
using quenda::task::TaskWorkerMainMessage;
using quenda::task::TaskWorkerServiceMessage;

constexpr std::string_view kTarget = kProcessWorkerTarget;

// Answers every waiting execution with Crashed (Cancelled for the one whose child was ended
// for it) and closes the map. An execution that is gone does not keep the others from their
// answer.
rt::Task<void> fail_pending(SharedPendingResults pending) {
    std::vector<std::pair<TaskRequestId, PendingResults::Reply>> replies;
    {
        auto locking = pending->lock();
        auto results = co_await locking;
        for (auto& [id, reply] : results->senders) replies.emplace_back(id, std::move(reply));
        results->senders.clear();
        results->closed = true;
    }
    for (auto& [id, reply] : replies) {
        TaskError error = reply.ending_child ? TaskError::cancelled() : TaskError::crashed();
        if (!std::move(reply.sender).send(std::unexpected(std::move(error))))
            QLOG_ERROR(kTarget, "Failed to handle worker crash: Failed to send task result: {}", id);
    }
}

rt::Task<base::Status> deliver_result(SharedPendingResults pending, TaskRequestId id, TaskOutcome outcome) {
    std::optional<rt::oneshot::Sender<TaskOutcome>> sender;
    {
        auto locking = pending->lock();
        auto results = co_await locking;
        if (const auto it = results->senders.find(id); it != results->senders.end()) {
            sender.emplace(std::move(it->second.sender));
            results->senders.erase(it);
        }
    }
    if (!sender) {
        QLOG_WARN(kTarget, "Received task result for unknown request ID: {}", id);
        co_return base::Status{};
    }
    if (!std::move(*sender).send(std::move(outcome))) co_return base::fail(fmt::format("Failed to send task result: {}", id));
    co_return base::Status{};
}

// Notes the update of a run bounded on its progress: it has moved on.
void mark_progress(ProgressMarks& marks, TaskRequestId id, const quenda::task::TaskUpdate& update, rt::Instant now) {
    const std::lock_guard lock(marks.mutex);
    const auto it = marks.marks.find(id);
    if (it == marks.marks.end()) return;
    it->second.last = update;
    it->second.at = now;
}

rt::Task<base::Status> handle_message(TaskWorkerServiceMessage message, SharedPendingResults pending,
                                      TaskUpdateSender updates, SharedProgressMarks marks, rt::Clock clock) {
    if (auto* update = std::get_if<TaskWorkerServiceMessage::TaskUpdate>(&message.value)) {
        mark_progress(*marks, update->request_id, update->update, clock.now());
        auto sending = updates.send(TaskUpdateEntry{update->request_id, std::move(update->update)});
        auto sent = co_await sending;
        if (!sent) QLOG_WARN(kTarget, "Failed to send task update: {}", sent.error().to_error().message());
        co_return base::Status{};
    }
    auto& result = std::get<TaskWorkerServiceMessage::TaskResult>(message.value);
    auto delivering = deliver_result(std::move(pending), result.request_id, std::move(result.result));
    co_return co_await std::move(delivering);
}

rt::Task<bool> ended_here(SharedPendingResults pending) {
    auto locking = pending->lock();
    auto results = co_await locking;
    co_return results->ended;
}

// The only reader of the child's messages; ends with the worker, with the child's connection
// (a crash, or its end by a cancellation it did not heed), or when a message cannot be handled.
rt::Task<void> run_message_loop(quenda::task::Labels affinity, rt::CancellationToken shutdown,
                                rt::mpsc::Receiver<TaskWorkerServiceMessage> messages, SharedPendingResults pending,
                                TaskUpdateSender updates, SharedTaskWorkerService service, SharedProgressMarks marks,
                                rt::Clock clock) {
    auto stopping = shutdown.cancelled();  // pending across turns; it ends the loop
    for (;;) {
        auto next = messages.recv();
        auto event = co_await rt::select(stopping, next);
        if (event.index() == 0) co_return;
        auto& message = std::get<1>(event);
        if (!message) {
            auto asking = ended_here(pending);
            const bool ended = co_await std::move(asking);
            if (!ended) QLOG_ERROR(kTarget, "Process task worker crashed, affinity {}", describe_process_worker(affinity));
            auto failing = fail_pending(std::move(pending));
            co_await std::move(failing);
            co_return;
        }
        auto handling = handle_message(std::move(*message), pending, updates, marks, clock);
        auto handled = co_await std::move(handling);
        if (!handled) {
            QLOG_ERROR(kTarget, "Failed to handle task worker message: {}", handled.error().message());
            // Nobody reads the child any more: it counts as crashed, and it is ended so that
            // later executions fail at their send.
            auto failing = fail_pending(std::move(pending));
            co_await std::move(failing);
            rt::spawn(service->terminate(service::kReleaseTimeout));
            co_return;
        }
    }
}

rt::Task<base::Status> send_cancel(SharedTaskWorkerService service, TaskRequestId id) {
    auto sending = service->send(TaskWorkerMainMessage{id});
    co_return co_await std::move(sending);
}

// The running request `id` with its kind's row, if its kind is one whose worker is ended when
// its Cancel stalls.
struct StalledRun {
    SharedTaskRequest request;
    const quenda::task::TaskKindInfo* kind = nullptr;
};
rt::Task<std::optional<StalledRun>> run_ended_when_cancel_stalls(SharedActiveRequests active,
                                                                 quenda::task::TaskKindLookup kinds, TaskRequestId id) {
    auto locking = active->lock();
    auto requests = co_await locking;
    for (const SharedTaskRequest& request : *requests) {
        if (request->id != id) continue;
        const quenda::task::TaskKindInfo* info = kinds != nullptr ? kinds(request->kind) : nullptr;
        if (info == nullptr || !info->worker_ended_when_cancel_stalls) co_return std::nullopt;
        co_return StalledRun{request, info};
    }
    co_return std::nullopt;
}

std::function<void(bool cleared)>& clearing_watch() {
    static std::function<void(bool cleared)> watch;
    return watch;
}

// One pass of the clearing, in folder calls about the kind's folder (its listing in parts, each
// removal a call of its own): whether everything was let go. A drive that did not answer counts
// as held, and is asked again after the next pause.
rt::Task<bool> clear_once(StalledRun run) {
    auto calling = run.kind->after_ended_worker(run.request->args);
    base::Result<bool> answered = co_await std::move(calling);
    if (!answered)
        QLOG_WARN(kTarget, "Failed to clear what task {} left: {}", run.request->id, answered.error().message());
    const bool cleared = answered && *answered;
    if (const std::function<void(bool cleared)>& watch = clearing_watch(); watch) watch(cleared);
    co_return cleared;
}

// The clearings under way, process-wide: the quit's wait looks at them from the runtime's end.
struct Clearings {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::vector<std::pair<std::uint64_t, std::filesystem::path>> under_way;
    // Cancelled once none is under way; a fresh one is made as the next begins.
    rt::CancellationToken none_left;
};

Clearings& clearings() {
    static Clearings* const all = [] {
        auto* made = new Clearings();
        made->none_left.cancel();
        return made;
    }();
    return *all;
}

// A clearing's entry among those under way, from its worker's end until its last pass (or its
// task's drop with the runtime).
class ClearingUnderWay {
public:
    explicit ClearingUnderWay(std::filesystem::path folder) {
        Clearings& all = clearings();
        const std::lock_guard lock(all.mutex);
        if (all.under_way.empty()) all.none_left = rt::CancellationToken();
        id_ = all.next;
        all.under_way.emplace_back(all.next++, std::move(folder));
    }
    ClearingUnderWay(ClearingUnderWay&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
    ClearingUnderWay(const ClearingUnderWay&) = delete;
    ClearingUnderWay& operator=(const ClearingUnderWay&) = delete;
    ClearingUnderWay& operator=(ClearingUnderWay&&) = delete;
    ~ClearingUnderWay() {
        if (!id_) return;
        Clearings& all = clearings();
        const std::lock_guard lock(all.mutex);
        std::erase_if(all.under_way, [this](const auto& entry) { return entry.first == *id_; });
        if (all.under_way.empty()) all.none_left.cancel();
    }

private:
    std::optional<std::uint64_t> id_;
};

// Once the ended child has really gone, what its run held until then is cleared; what still
// holds part of it (a process the child forked shares its files until it ends too) is waited
// out, each pass a folder call and the pauses between them on the clock, no runtime thread held.
// Listed among the clearings under way (`listed`) for as long as it lasts.
rt::Task<void> clear_after_child(rt::CancellationToken gone, StalledRun run,
                                 [[maybe_unused]] ClearingUnderWay listed) {
    auto ending = gone.cancelled();
    co_await std::move(ending);
    rt::Duration waited{0};
    for (rt::Duration pause = kClearAgainFirstPause;; pause = std::min(pause * 2, kClearAgainLongestPause)) {
        auto clearing = clear_once(run);
        const bool cleared = co_await std::move(clearing);
        if (cleared) co_return;
        if (waited >= kClearAgainBound) {
            QLOG_WARN(kTarget, "What task {} left is still held {} s after its worker ended: it stays until its next sweep",
                      run.request->id, std::chrono::duration_cast<std::chrono::seconds>(waited).count());
            co_return;
        }
        auto pausing = rt::sleep(pause);
        co_await std::move(pausing);
        waited += pause;
    }
}

// Ends the child of the execution of `run`, still waiting for its answer: marked so that the
// loss of its connection is no crash and the worker is given nothing more, killed rather than
// asked to exit (its task holds it, and a child held in a drive's call ends only when the drive
// answers: nothing waits for that), and what the run left cleared once it has gone. False when
// nobody waits for the execution any more (it ended in time, or was abandoned).
rt::Task<bool> end_child_for(std::shared_ptr<ProcessTaskWorker::Parts> parts, StalledRun run) {
    {
        auto locking = parts->pending->lock();
        auto results = co_await locking;
        const auto it = results->senders.find(run.request->id);
        if (it == results->senders.end() || it->second.sender.is_closed() || it->second.ending_child) co_return false;
        it->second.ending_child = true;
        results->ended = true;
    }
    parts->child_ended.store(true);
    parts->service->kill();
    if (run.kind->after_ended_worker != nullptr && run.kind->leftovers_folder != nullptr) {
        ClearingUnderWay listed(run.kind->leftovers_folder(run.request->args));
        rt::spawn(clear_after_child(parts->service->gone(), std::move(run), std::move(listed)));
    }
    co_return true;
}

// Answers the execution `id` with `error`, unless it has been answered.
rt::Task<void> answer_ended(SharedPendingResults pending, TaskRequestId id, TaskError error) {
    std::optional<rt::oneshot::Sender<TaskOutcome>> sender;
    {
        auto locking = pending->lock();
        auto results = co_await locking;
        const auto it = results->senders.find(id);
        if (it == results->senders.end()) co_return;
        sender.emplace(std::move(it->second.sender));
        results->senders.erase(it);
    }
    (void)std::move(*sender).send(std::unexpected(std::move(error)));
}

// kCancelledRunBound after the cancellation of `id` went out, for a kind that allows it: an
// execution still waiting for it has its child ended, and is answered Cancelled once the child
// has gone (its files closed, an import's unfinished copy no longer held), when the other
// executions on the worker fail as after any loss of the child, or kEndedChildWait later,
// whether it has gone or not. Holds the worker's parts weakly: a worker gone is no
// longer to end.
rt::Task<void> end_run_not_ended(std::weak_ptr<ProcessTaskWorker::Parts> weak, TaskRequestId id) {
    auto waiting = rt::sleep(kCancelledRunBound);
    co_await std::move(waiting);
    std::shared_ptr<ProcessTaskWorker::Parts> parts = weak.lock();
    if (!parts) co_return;
    auto asking = run_ended_when_cancel_stalls(parts->active, parts->kinds, id);
    const std::optional<StalledRun> stalled = co_await std::move(asking);
    if (!stalled) co_return;
    auto ending = end_child_for(parts, *stalled);
    const bool ended = co_await std::move(ending);
    if (!ended) co_return;
    QLOG_WARN(kTarget, "Ending task worker {}: its task {} did not end within {} ms of its cancellation",
              parts->description, id, std::chrono::duration_cast<std::chrono::milliseconds>(kCancelledRunBound).count());
    const SharedPendingResults pending = parts->pending;
    parts.reset();
    auto lingering = rt::sleep(kEndedChildWait);
    co_await std::move(lingering);
    auto answering = answer_ended(pending, id, TaskError::cancelled());
    co_await std::move(answering);
}

// The progress mark of the execution `id`, or nothing once it has ended.
std::optional<ProgressMarks::Mark> progress_mark(ProgressMarks& marks, TaskRequestId id) {
    const std::lock_guard lock(marks.mutex);
    const auto it = marks.marks.find(id);
    if (it == marks.marks.end()) return std::nullopt;
    return it->second;
}

std::function<void(const std::filesystem::path&)>& reading_look() {
    static std::function<void(const std::filesystem::path&)> look;
    return look;
}

// The folder of `file` when its drive does not answer a call that opens the file and reads from
// it, as the run that reads it does; nothing when it answers (whatever the answer: a file gone
// or refused is the run's own failure to tell).
rt::Task<std::optional<std::filesystem::path>> unanswered_reading(std::filesystem::path file) {
    std::filesystem::path folder = file.parent_path();
    std::function<base::Result<bool>()> reading = [file = std::move(file), look = reading_look()]() -> base::Result<bool> {
        if (look) look(file);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char byte = 0;
        const bool read = ::read(fd, &byte, 1) >= 0;
        ::close(fd);
        return read;
    };
    auto calling = folder_calls::call<bool>(folder, std::move(reading));
    const base::Result<bool> answered = co_await std::move(calling);
    if (!answered && folder_calls::is_unanswered(answered.error())) co_return folder;
    co_return std::nullopt;
}

// Each time a run is found held by its drive, the token of the moment is cancelled and a new one
// takes its place: every watched run then looks at once whether it works on a drive that does not
// answer now, rather than wait for its own bound.
struct HeldFound {
    std::mutex mutex;
    rt::CancellationToken token;
};

HeldFound& held_found() {
    static HeldFound* const found = new HeldFound();
    return *found;
}

rt::CancellationToken held_found_token() {
    HeldFound& found = held_found();
    const std::lock_guard lock(found.mutex);
    return found.token;
}

void tell_held_found() {
    HeldFound& found = held_found();
    rt::CancellationToken told;
    {
        const std::lock_guard lock(found.mutex);
        told = std::exchange(found.token, rt::CancellationToken{});
    }
    told.cancel();
}

// The calls of a worker process in a read of a run's file, seen from outside in /proc, with no
// call to the file's drive: each thread in a call of the read family on a descriptor that is
// that file, with the call's line (its number and arguments), and the bytes the process has read
// so far: the line of a read() holds no position, so the same line at two looks may be two reads.
struct ReadsOfFile {
    std::vector<std::pair<std::string, std::string>> calls;  // thread id, its call's line
    std::optional<std::string> read_bytes;
};

bool is_read_call(long number) {
    return number == SYS_read || number == SYS_pread64 || number == SYS_readv || number == SYS_preadv ||
           number == SYS_preadv2;
}

std::string first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Nothing when the process cannot be looked at (gone, or its calls or its read bytes not shown to
// this process, or a kernel that counts none): then a run is found held by its drive's look alone.
std::optional<ReadsOfFile> reads_of_file(std::uint32_t pid, const std::filesystem::path& file) {
    if (pid == 0) return std::nullopt;
    const std::filesystem::path process = std::filesystem::path("/proc") / std::to_string(pid);
    const std::string wanted = file.lexically_normal().string();
    ReadsOfFile reads;
    std::error_code ec;
    std::filesystem::directory_iterator threads(process / "task", ec);
    if (ec) return std::nullopt;
    bool shown = false;
    for (const std::filesystem::directory_entry& thread : threads) {
        const std::string line = first_line(thread.path() / "syscall");
        if (line.empty()) continue;
        shown = true;
        std::istringstream fields(line);
        long number = -1;
        std::string descriptor;
        if (!(fields >> number >> descriptor) || !is_read_call(number)) continue;
        const unsigned long fd = std::strtoul(descriptor.c_str(), nullptr, 16);
        const std::filesystem::path link = process / "fd" / std::to_string(fd);
        const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
        if (ec || target.string() != wanted) continue;
        reads.calls.emplace_back(thread.path().filename().string(), line);
    }
    if (!shown) return std::nullopt;
    std::ifstream io(process / "io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("rchar:")) reads.read_bytes = line;
    if (!reads.read_bytes) return std::nullopt;
    return reads;
}

// The worker is held in its drive's read of the file: a thread of it is in the same call on
// that file at both looks, and the process has read nothing in between.
bool held_in_read(const ReadsOfFile& before, const ReadsOfFile& after) {
    if (before.read_bytes != after.read_bytes) return false;
    return std::ranges::any_of(after.calls, [&before](const auto& call) {
        return std::ranges::find(before.calls, call) != before.calls.end();
    });
}

// The folders whose drive held a task worker's read while it answered the main's look, each
// until that worker has gone (its read answered at last): the runs about them fail at once, as
// about a folder the folder calls count unanswered.
struct HeldReads {
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, rt::CancellationToken>> folders;
};

HeldReads& held_reads() {
    static HeldReads* const held = new HeldReads();
    return *held;
}

void hold_for_tasks(std::filesystem::path folder, rt::CancellationToken gone) {
    HeldReads& held = held_reads();
    const std::lock_guard lock(held.mutex);
    held.folders.emplace_back(std::move(folder), std::move(gone));
}

std::optional<std::filesystem::path> held_read_at(const std::filesystem::path& place) {
    HeldReads& held = held_reads();
    const std::lock_guard lock(held.mutex);
    std::erase_if(held.folders, [](const auto& entry) { return entry.second.is_cancelled(); });
    for (const auto& [folder, gone] : held.folders)
        if (folder_calls::lies_in(place, folder)) return folder;
    return std::nullopt;
}

// Ends the execution of `run`, answering it "The drive did not answer: <folder>"; false when
// nobody waits for it any more. `why` says in the log line how it was found held. Found held in
// its worker's read (`read_held`), the folder counts as held for the task runs before the run is
// answered, and so before its place among the workers goes to a run about that folder.
rt::Task<bool> end_held(std::shared_ptr<ProcessTaskWorker::Parts> parts, StalledRun run, std::filesystem::path folder,
                        std::string_view why, bool read_held = false) {
    const TaskRequestId id = run.request->id;
    auto ending = end_child_for(parts, std::move(run));
    const bool ended = co_await std::move(ending);
    if (!ended) co_return false;
    // Until its worker has gone, its drive holds reads for the other runs about it too.
    if (read_held) hold_for_tasks(folder, parts->service->gone());
    const base::Error held = folder_calls::did_not_answer(folder);
    QLOG_WARN(kTarget, "Ending task worker {}: its task {} {}: {}", parts->description, id, why, held.message());
    auto answering = answer_ended(parts->pending, id, TaskError::other(held.message()));
    co_await std::move(answering);
    co_return true;
}

// Watches an execution whose kind is bounded on its progress, whose run reads a user's file, or
// that leaves its work in a folder of the user's (an export's destination) when its worker is ended:
// once its run has told nothing for a folder call's bound where its kind says a drive holds it,
// or, where its kind names no such folder, while the drive of the file it reads does not answer
// a call that reads it too, the execution fails, naming that folder, at once, and its child is
// ended (not waited for): its place among the workers of its class goes to the next run. A run
// that has told nothing within the bound and works where a drive does not answer now (another
// run's look found it held, or a call of the main's) fails so too, at once, as soon as a run is
// found held or its own look is due. Holds the worker's parts weakly between looks.
rt::Task<void> bound_progress(std::weak_ptr<ProcessTaskWorker::Parts> weak, StalledRun run) {
    const TaskRequestId id = run.request->id;
    // The worker's reads of its file as first seen at a look the drive answered, with the run's
    // progress mark then, and when.
    struct SeenReads {
        rt::Instant mark_at;
        rt::Instant at;
        ReadsOfFile reads;
    };
    std::optional<SeenReads> seen;
    for (;;) {
        std::shared_ptr<ProcessTaskWorker::Parts> parts = weak.lock();
        if (!parts) co_return;
        const std::optional<ProgressMarks::Mark> mark = progress_mark(*parts->progress, id);
        if (!mark) co_return;
        // Taken before the look below: a run found held meanwhile wakes the pause at once.
        const rt::CancellationToken found = held_found_token();
        const rt::Instant now = parts->clock.now();
        const rt::Instant due = mark->at + folder_calls::kAnswerBound;
        // Moving on: what it told within the bound says that its drive answers it.
        const bool moving = mark->last && now < due;
        if (!moving) {
            if (std::optional<std::filesystem::path> held = held_drive_of(*run.kind, run.request->args, mark->last)) {
                auto ending = end_held(std::move(parts), run, std::move(*held), "works where a drive does not answer");
                co_await std::move(ending);
                co_return;
            }
        }
        std::optional<std::filesystem::path> folder;
        if (mark->last && run.kind->held_by != nullptr) folder = run.kind->held_by(run.request->args, *mark->last);
        bool looked = false;
        bool read_held = false;
        if (now >= due && !folder && run.kind->reads != nullptr) {
            if (std::optional<std::filesystem::path> file = run.kind->reads(run.request->args)) {
                parts.reset();
                auto looking = unanswered_reading(*file);
                folder = co_await std::move(looking);
                looked = true;
                parts = weak.lock();
                if (!parts) co_return;
                // Told something meanwhile: it moves on, whatever its drive did.
                const std::optional<ProgressMarks::Mark> after = progress_mark(*parts->progress, id);
                if (!after) co_return;
                if (after->at != mark->at) {
                    folder.reset();
                    seen.reset();
                } else if (!folder) {
                    // The drive answered the look, and may still hold the worker's own read (a
                    // share's client answering from its cache): held when the worker is in the
                    // same read of the file a bound after the last look, having read nothing.
                    std::optional<ReadsOfFile> reads = reads_of_file(parts->service->pid(), *file);
                    const bool same = reads && seen && seen->mark_at == mark->at && held_in_read(seen->reads, *reads);
                    if (same && now >= seen->at + folder_calls::kAnswerBound) {
                        folder = file->parent_path();
                        read_held = true;
                    } else if (!same && reads && !reads->calls.empty()) {
                        seen.emplace(SeenReads{mark->at, now, std::move(*reads)});
                    } else if (!same) {
                        seen.reset();
                    }
                }
            }
        }
        if (now >= due && folder) {
            const std::string why = read_held ? fmt::format("told nothing for {} s, its worker held in a read of its file",
                                                            folder_calls::kAnswerBound.count())
                                              : fmt::format("told nothing for {} s", folder_calls::kAnswerBound.count());
            auto ending = end_held(std::move(parts), run, std::move(*folder), why, read_held);
            const bool ended = co_await std::move(ending);
            // The other runs on that drive step aside at once.
            if (ended) tell_held_found();
            co_return;
        }
        // Not held where it is bounded: looked at again a bound later, or when it is due, or as
        // soon as another run is found held.
        const rt::Duration wait = !looked && now < due ? due - now : rt::Duration(folder_calls::kAnswerBound);
        parts.reset();
        auto pausing = rt::sleep(wait);
        auto finding = found.cancelled();
        auto either = rt::select(pausing, finding);
        (void)co_await either;
    }
}

// The cancellation goes to the child, and the bound on its effect starts with it.
rt::Task<base::Status> send_bounded_cancel(std::shared_ptr<ProcessTaskWorker::Parts> parts, TaskRequestId id) {
    auto sending = send_cancel(parts->service, id);
    auto sent = co_await std::move(sending);
    if (sent) rt::spawn(end_run_not_ended(parts, id));
    co_return sent;
}

using Stage = SentRequests::Stage;

// An execution's entry in the sent requests, from execute() until the execution ends or is
// dropped unstarted.
class ListedExecution {
public:
    ListedExecution(std::shared_ptr<ProcessTaskWorker::Parts> parts, TaskRequestId id)
        : parts_(std::move(parts)), id_(id) {
        const std::lock_guard lock(parts_->sent.mutex);
        parts_->sent.stages.insert_or_assign(id_, Stage::Waiting);
    }
    ListedExecution(ListedExecution&& other) noexcept : parts_(std::move(other.parts_)), id_(other.id_) {}
    ListedExecution(const ListedExecution&) = delete;
    ListedExecution& operator=(const ListedExecution&) = delete;
    ListedExecution& operator=(ListedExecution&&) = delete;
    ~ListedExecution() {
        if (!parts_) return;
        const std::lock_guard lock(parts_->sent.mutex);
        parts_->sent.stages.erase(id_);
    }

    // Marks the request sent; true when a cancellation was asked for while it waited.
    bool sent() {
        const std::lock_guard lock(parts_->sent.mutex);
        Stage& stage = parts_->sent.stages[id_];
        const bool cancelled = stage == Stage::WaitingCancelled;
        stage = Stage::Sent;
        return cancelled;
    }

private:
    std::shared_ptr<ProcessTaskWorker::Parts> parts_;
    TaskRequestId id_;
};

// Held back for a request still waiting to go out (its execution sends it), sent otherwise.
rt::Task<base::Status> cancel_execution(std::shared_ptr<ProcessTaskWorker::Parts> parts, TaskRequestId id) {
    {
        const std::lock_guard lock(parts->sent.mutex);
        const auto it = parts->sent.stages.find(id);
        if (it != parts->sent.stages.end() && it->second != Stage::Sent) {
            it->second = Stage::WaitingCancelled;
            co_return base::Status{};
        }
    }
    auto sending = send_bounded_cancel(std::move(parts), id);
    co_return co_await std::move(sending);
}

// An execution's progress mark, from before its request goes out until the execution ends: a
// run of a kind bounded on its progress, that reads a user's file, or that leaves something in a
// folder of the user's when its worker is ended, is watched meanwhile.
class MarkedProgress {
public:
    MarkedProgress(std::shared_ptr<ProcessTaskWorker::Parts> parts, const SharedTaskRequest& request)
        : parts_(std::move(parts)), id_(request->id) {
        const quenda::task::TaskKindInfo* kind = parts_->kinds != nullptr ? parts_->kinds(request->kind) : nullptr;
        if (kind == nullptr || (kind->held_by == nullptr && kind->reads == nullptr && kind->leftovers_folder == nullptr) ||
            !kind->worker_ended_when_cancel_stalls)
            return;
        {
            const std::lock_guard lock(parts_->progress->mutex);
            parts_->progress->marks.insert_or_assign(id_, ProgressMarks::Mark{std::nullopt, parts_->clock.now()});
        }
        marked_ = true;
        rt::spawn(bound_progress(parts_, StalledRun{request, kind}));
    }
    MarkedProgress(const MarkedProgress&) = delete;
    MarkedProgress& operator=(const MarkedProgress&) = delete;
    ~MarkedProgress() {
        if (!marked_) return;
        const std::lock_guard lock(parts_->progress->mutex);
        parts_->progress->marks.erase(id_);
    }

private:
    std::shared_ptr<ProcessTaskWorker::Parts> parts_;
    TaskRequestId id_;
    bool marked_ = false;
};

rt::Task<TaskOutcome> run_execution(std::shared_ptr<ProcessTaskWorker::Parts> parts, SharedTaskRequest request,
                                    ListedExecution listed) {
    auto locking = parts->execution.lock();
    auto execution = co_await locking;
    ProcessWorkerRunGuard guard(std::move(execution), parts->last_activity, parts->clock);
    auto [reply, answer] = rt::oneshot::channel<TaskOutcome>();
    {
        auto pending_locking = parts->pending->lock();
        auto pending = co_await pending_locking;
        // A sender already there belonged to an abandoned execution; a closed map drops the
        // new one, which ends this execution with the receive error below.
        if (!pending->closed) pending->senders.insert_or_assign(request->id, PendingResults::Reply{.sender = std::move(reply)});
    }
    {
        auto active_locking = parts->active->lock();
        auto active = co_await active_locking;
        active->push_back(request);
    }
    guard.listed(parts->active, request);
    const MarkedProgress marked(parts, request);
    auto sending = parts->service->send(TaskWorkerMainMessage{*request});
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(TaskError::other(quenda::task::error_to_string(std::move(sent.error()))));
    if (listed.sent()) {
        auto cancelling = send_bounded_cancel(parts, request->id);
        if (auto cancelled = co_await std::move(cancelling); !cancelled)
            QLOG_WARN(kTarget, "Failed to cancel task worker: {}", cancelled.error().message());
    }
    auto got = co_await answer;
    if (!got) co_return std::unexpected(TaskError::other("Failed to receive task result: channel closed"));
    co_return std::move(*got);
}

rt::Task<bool> busy(std::shared_ptr<ProcessTaskWorker::Parts> parts) {
    co_return !parts->execution.try_lock().has_value();
}

rt::Task<std::vector<SharedTaskRequest>> copy_active(SharedActiveRequests active) {
    auto locking = active->lock();
    auto requests = co_await locking;
    co_return *requests;
}

rt::Task<rt::Instant> read_activity(SharedLastActivity last_activity) {
    auto locking = last_activity->lock();
    auto last = co_await locking;
    co_return *last;
}

}  // namespace

ScopedReadingLook::ScopedReadingLook(std::function<void(const std::filesystem::path& file)> look)
    : previous_(std::exchange(reading_look(), std::move(look))) {}

ScopedReadingLook::~ScopedReadingLook() { reading_look() = std::move(previous_); }

std::optional<std::filesystem::path> held_drive_of(const quenda::task::TaskKindInfo& kind,
                                                   const quenda::task::TaskArgs& args,
                                                   const std::optional<quenda::task::TaskUpdate>& last) {
    std::vector<std::filesystem::path> places;
    if (kind.reads != nullptr)
        if (std::optional<std::filesystem::path> file = kind.reads(args)) places.push_back(std::move(*file));
    if (last && kind.held_by != nullptr)
        if (std::optional<std::filesystem::path> folder = kind.held_by(args, *last)) places.push_back(std::move(*folder));
    if (kind.leftovers_folder != nullptr) places.push_back(kind.leftovers_folder(args));
    for (const std::filesystem::path& place : places) {
        if (place.empty()) continue;
        if (std::optional<std::filesystem::path> held = folder_calls::unanswered_at(place)) return held;
        if (std::optional<std::filesystem::path> held = held_read_at(place)) return held;
    }
    return std::nullopt;
}

std::optional<quenda::task::TaskError> refused_for_held_drive(quenda::task::TaskKindLookup kinds,
                                                              const quenda::task::TaskRequest& request) {
    const quenda::task::TaskKindInfo* kind = kinds != nullptr ? kinds(request.kind) : nullptr;
    if (kind == nullptr) return std::nullopt;
    std::optional<std::filesystem::path> held = held_drive_of(*kind, request.args);
    if (!held) return std::nullopt;
    return TaskError::other(folder_calls::did_not_answer(*held).message());
}

ScopedClearingWatch::ScopedClearingWatch(std::function<void(bool cleared)> watch)
    : previous_(std::exchange(clearing_watch(), std::move(watch))) {}

ScopedClearingWatch::~ScopedClearingWatch() { clearing_watch() = std::move(previous_); }

std::vector<std::filesystem::path> clearings_under_way() {
    Clearings& all = clearings();
    const std::lock_guard lock(all.mutex);
    std::vector<std::filesystem::path> folders;
    for (const auto& [id, folder] : all.under_way) folders.push_back(folder);
    return folders;
}

rt::Task<std::vector<std::filesystem::path>> wait_for_clearings(rt::Instant deadline) {
    for (;;) {
        rt::CancellationToken none_left;
        {
            Clearings& all = clearings();
            const std::lock_guard lock(all.mutex);
            none_left = all.none_left;
        }
        if (none_left.is_cancelled()) co_return std::vector<std::filesystem::path>{};
        if (rt::current_clock().now() >= deadline) co_return clearings_under_way();
        auto waiting = rt::select_biased(none_left.cancelled(), rt::sleep_until(deadline));
        (void)co_await std::move(waiting);
    }
}

std::string labels_debug(const quenda::task::Labels& labels) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : labels) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("\"{}\": \"{}\"", key, value);
    }
    out += "}";
    return out;
}

std::string describe_process_worker(const quenda::task::Labels& affinity) {
    return "[Process (" + labels_debug(affinity) + ")]";
}

std::optional<quenda::task::Labels> request_labels(quenda::task::TaskKindLookup kinds,
                                                   const quenda::task::TaskRequest& request) {
    const quenda::task::TaskKindInfo* info = kinds(request.kind);
    if (info == nullptr) return std::nullopt;
    if (info->labels == nullptr) return quenda::task::Labels{};
    return info->labels(request.args);
}

std::shared_ptr<ProcessTaskWorker> ProcessTaskWorker::start(
    quenda::task::Labels affinity, quenda::task::TaskKindLookup kinds, TaskWorkerServiceHandle service,
    rt::mpsc::Receiver<TaskWorkerServiceMessage> messages, TaskUpdateSender updates) {
    const rt::Clock clock = rt::current_clock();
    auto shared_service = std::make_shared<const TaskWorkerServiceHandle>(std::move(service));
    auto pending = std::make_shared<rt::Mutex<PendingResults>>();
    auto marks = std::make_shared<ProgressMarks>();
    rt::CancellationToken shutdown;
    rt::spawn(run_message_loop(affinity, shutdown, std::move(messages), pending, std::move(updates), shared_service, marks,
                               clock));
    auto parts = std::make_shared<Parts>();
    parts->last_activity = std::make_shared<rt::Mutex<rt::Instant>>(clock.now());
    parts->service = std::move(shared_service);
    parts->pending = std::move(pending);
    parts->progress = std::move(marks);
    parts->active = std::make_shared<ActiveRequests>();
    parts->clock = clock;
    parts->description = describe_process_worker(affinity);
    parts->kinds = kinds;
    return std::shared_ptr<ProcessTaskWorker>(
        new ProcessTaskWorker(std::move(affinity), kinds, std::move(parts), std::move(shutdown)));
}

ProcessTaskWorker::~ProcessTaskWorker() { shutdown_.cancel(); }

bool ProcessTaskWorker::accepts(const quenda::task::TaskRequest& request) const {
    if (parts_->child_ended.load()) return false;
    // Not labels_match: a worker runs only its own scope, not a wider one.
    const std::optional<quenda::task::Labels> labels = request_labels(kinds_, request);
    return labels && *labels == affinity_;
}

rt::Task<bool> ProcessTaskWorker::is_busy() { return busy(parts_); }

rt::Task<std::vector<SharedTaskRequest>> ProcessTaskWorker::active_requests() { return copy_active(parts_->active); }

rt::Task<rt::Instant> ProcessTaskWorker::last_activity() { return read_activity(parts_->last_activity); }

rt::Task<TaskOutcome> ProcessTaskWorker::execute(SharedTaskRequest request) {
    ListedExecution listed(parts_, request->id);
    return run_execution(parts_, std::move(request), std::move(listed));
}

rt::Task<base::Status> ProcessTaskWorker::cancel(TaskRequestId id) { return cancel_execution(parts_, id); }

}  // namespace quenda::process::main::runtime::actors::task
