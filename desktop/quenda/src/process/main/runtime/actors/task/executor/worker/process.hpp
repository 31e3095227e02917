#pragma once

// A process task worker: one child process of the task_worker service, bound to the label
// map of the request that created it, running one request at a time. Its message loop relays
// the child's progress to the task update queue and hands each result to the execution
// waiting for it; a child that dies fails the executions waiting on it with Crashed.

#include "process/main/runtime/actors/task/executor/worker/run_guard.hpp"
#include "process/main/runtime/actors/task/updates.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"

#include <quenda/base/fx_hash.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/task/executor.hpp>
#include <quenda/task/labels.hpp>
#include <quenda/task/manager.hpp>
#include <quenda/task/worker_messages.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenda::process::main::runtime::actors::task {

inline constexpr std::string_view kProcessWorkerTarget =
    "quenda::process::main::runtime::actors::task::executor::worker::process";

// How long a cancelled execution may go on before its child is ended: a task stuck in a system
// call never reads its token, and its Cancel would change nothing.
inline constexpr rt::Duration kCancelledRunBound = std::chrono::milliseconds(500);
// How long the ended child of a cancelled execution is waited for before the execution is
// answered Cancelled all the same (one held by a drive goes only when the drive answers): with
// the bound above, a Cancel ends its task for the user within a second.
inline constexpr rt::Duration kEndedChildWait = std::chrono::milliseconds(250);

// Once an ended worker has gone, what its run left is cleared (its kind's after_ended_worker);
// while something that shared the worker's files still holds part of it, it is cleared again
// after a pause that doubles from the first to the longest, for this long in all. What is held
// past that is left to the next sweep of its kind (an import's: the next open of its project).
inline constexpr rt::Duration kClearAgainFirstPause = std::chrono::milliseconds(50);
inline constexpr rt::Duration kClearAgainLongestPause = std::chrono::seconds(2);
inline constexpr rt::Duration kClearAgainBound = std::chrono::seconds(60);

// The clearings after ended workers still under way, each from the end of its worker (before the
// worker has gone) until its last pass: the quit waits for them (wait_for_clearings) so that what
// a run it cancelled left goes before the program does. Its folders, in the order their workers
// were ended (each its kind's leftovers_folder), none when nothing is under way.
[[nodiscard]] std::vector<std::filesystem::path> clearings_under_way();
// Completes once no clearing after an ended worker is under way, or at `deadline` on the current
// runtime's clock, with the folders of those still under way then (a drive that does not answer,
// or a worker its drive holds that has not gone): what they left stays for its kind's next sweep
// (an export's: the next start's).
[[nodiscard]] rt::Task<std::vector<std::filesystem::path>> wait_for_clearings(rt::Instant deadline);

// While one lives, each clearing after an ended worker calls `watch` on the runtime once
// its pass is done, with whether that pass found everything let go: a test's seam for what
// comes between passes. Set only while no worker is being ended.
class ScopedClearingWatch {
public:
    explicit ScopedClearingWatch(std::function<void(bool cleared)> watch);
    ~ScopedClearingWatch();
    ScopedClearingWatch(const ScopedClearingWatch&) = delete;
    ScopedClearingWatch& operator=(const ScopedClearingWatch&) = delete;

private:
    std::function<void(bool cleared)> previous_;
};

// While one lives, each look at the file of a run that has told nothing (a call that opens it and
// reads from it) calls `look` with the file on the call's thread before it opens it: a test's
// seam for a drive that holds that look, or for a file removed meanwhile.
class ScopedReadingLook {
public:
    explicit ScopedReadingLook(std::function<void(const std::filesystem::path& file)> look);
    ~ScopedReadingLook();
    ScopedReadingLook(const ScopedReadingLook&) = delete;
    ScopedReadingLook& operator=(const ScopedReadingLook&) = delete;

private:
    std::function<void(const std::filesystem::path& file)> previous_;
};

// The folder named when a run of `kind` about `args` works where the folder calls count a drive
// as not answering now (folder_calls::unanswered_at): the file it reads, the folder its kind says
// holds it after its update `last`, or the folder what it leaves is cleared in. Nothing when none
// of them lies on such a drive.
std::optional<std::filesystem::path> held_drive_of(const quenda::task::TaskKindInfo& kind,
                                                   const quenda::task::TaskArgs& args,
                                                   const std::optional<quenda::task::TaskUpdate>& last = std::nullopt);
// The error a queued request is answered with, in place of a worker, when its run would work on
// such a drive: "The drive did not answer: <folder>", as a run found held there fails.
std::optional<quenda::task::TaskError> refused_for_held_drive(quenda::task::TaskKindLookup kinds,
                                                              const quenda::task::TaskRequest& request);

using TaskWorkerServiceHandle = service::ServiceHandle<service::TaskWorkerKind>;
// Shared by the worker and its message loop, which ends the child when a message cannot be
// handled.
using SharedTaskWorkerService = std::shared_ptr<const TaskWorkerServiceHandle>;

// {"key": "value", ...}: the pairs in the map's own order.
std::string labels_debug(const quenda::task::Labels& labels);
// "[Process (" + the affinity's debug form + ")]".
std::string describe_process_worker(const quenda::task::Labels& affinity);

// The label map of a request whose kind `kinds` knows (its arguments' labels), or nothing.
std::optional<quenda::task::Labels> request_labels(quenda::task::TaskKindLookup kinds,
                                                   const quenda::task::TaskRequest& request);

// The executions waiting for their child's result, by request id. Once the message loop has
// ended it is closed: nobody would answer an execution that registered afterwards.
struct PendingResults {
    // Wrapped, so that lookups in the map do not meet std::expected's comparisons.
    struct Reply {
        rt::oneshot::Sender<quenda::task::TaskOutcome> sender;
        // Its cancelled task did not end, and its child is being ended for it: answered
        // Cancelled once the child is gone, when its copy's lock and its files have gone too.
        bool ending_child = false;
    };
    std::unordered_map<quenda::task::TaskRequestId, Reply, base::FxHash> senders;
    bool closed = false;
    // The child was ended here, its cancelled task stuck: the loss of its connection is no crash.
    bool ended = false;
};
using SharedPendingResults = std::shared_ptr<rt::Mutex<PendingResults>>;

// The last update of each run whose kind is bounded on its progress (TaskKindInfo::held_by) or
// reads a user's file (TaskKindInfo::reads), and when it came, from the run's request going out
// until its execution ends.
struct ProgressMarks {
    struct Mark {
        std::optional<quenda::task::TaskUpdate> last;
        rt::Instant at;
    };
    std::mutex mutex;
    std::unordered_map<quenda::task::TaskRequestId, Mark, base::FxHash> marks;
};
using SharedProgressMarks = std::shared_ptr<ProgressMarks>;

// Where the request of each execution stands, so that the child never meets a cancellation
// before the request it cancels: one asked for while the request waits to go out is sent
// right after it. Keyed by request id, which the task manager never gives twice.
struct SentRequests {
    enum class Stage : std::uint8_t { Waiting, WaitingCancelled, Sent };
    std::mutex mutex;
    std::unordered_map<quenda::task::TaskRequestId, Stage, base::FxHash> stages;
};

class ProcessTaskWorker final : public quenda::task::TaskWorker {
public:
    // Takes the child's message stream and starts the message loop on the current runtime;
    // the worker's creation time is the runtime clock's reading now. `kinds` gives the label
    // maps of the requests offered to it.
    static std::shared_ptr<ProcessTaskWorker> start(quenda::task::Labels affinity, quenda::task::TaskKindLookup kinds,
                                                    TaskWorkerServiceHandle service,
                                                    rt::mpsc::Receiver<quenda::task::TaskWorkerServiceMessage> messages,
                                                    TaskUpdateSender updates);
    // Ends the message loop; the service handle's release then stops the child.
    ~ProcessTaskWorker() override;
    ProcessTaskWorker(const ProcessTaskWorker&) = delete;
    ProcessTaskWorker& operator=(const ProcessTaskWorker&) = delete;

    [[nodiscard]] std::string describe() const override { return describe_process_worker(affinity_); }
    // The request's label map equals the affinity, whole, and the child has not been ended
    // here: one ended in a drive's call may live on until the drive answers, and is given
    // nothing more.
    [[nodiscard]] bool accepts(const quenda::task::TaskRequest& request) const override;
    [[nodiscard]] rt::Task<bool> is_busy() override;
    [[nodiscard]] rt::Task<std::vector<quenda::task::SharedTaskRequest>> active_requests() override;
    [[nodiscard]] rt::Task<rt::Instant> last_activity() override;
    [[nodiscard]] rt::Task<quenda::task::TaskOutcome> execute(quenda::task::SharedTaskRequest request) override;
    // Sends CancelTask, right away or, for a request not sent yet, right after it. The
    // execution ends with the child's result, or, when none has come kCancelledRunBound after
    // the cancellation went out (its task stuck where the token is never read), as Cancelled
    // with the child ended (once it has gone, or kEndedChildWait later).
    [[nodiscard]] rt::Task<base::Status> cancel(quenda::task::TaskRequestId id) override;

    [[nodiscard]] const quenda::task::Labels& affinity() const { return affinity_; }

    // The pieces an execution works with (kept together so it can hold them by value).
    struct Parts {
        rt::Mutex<> execution;
        SharedLastActivity last_activity;
        SharedTaskWorkerService service;
        SharedPendingResults pending;
        SharedActiveRequests active;
        rt::Clock clock = rt::Clock::real();
        SentRequests sent;
        SharedProgressMarks progress;
        // The child was ended here: no execution is given to it any more.
        std::atomic<bool> child_ended{false};
        // The worker's describe() text, for the lines of its executions.
        std::string description;
        // The kinds of the requests it runs.
        quenda::task::TaskKindLookup kinds = nullptr;
    };

private:
    ProcessTaskWorker(quenda::task::Labels affinity, quenda::task::TaskKindLookup kinds, std::shared_ptr<Parts> parts,
                      rt::CancellationToken shutdown)
        : affinity_(std::move(affinity)), kinds_(kinds), parts_(std::move(parts)), shutdown_(std::move(shutdown)) {}

    quenda::task::Labels affinity_;
    quenda::task::TaskKindLookup kinds_;
    std::shared_ptr<Parts> parts_;
    rt::CancellationToken shutdown_;
};

}  // namespace quenda::process::main::runtime::actors::task
