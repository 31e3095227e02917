#pragma once

// The task manager: builds requests, answers them from the result cache, joins a request
// to an identical run already going on, hands new work to the first executor that takes
// it, and keeps the map of running requests by which runs are cancelled, singly or by
// labels. It handles every kind through the kind's row (TaskKindInfo), found by name.

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/task/executor.hpp>
#include <quenda/task/families.hpp>
#include <quenda/task/labels.hpp>
#include <quenda/task/request.hpp>
#include <quenda/task/task_error.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quenda::task {

inline constexpr std::string_view kManagerTarget = "quenda_task::manager";

// What the manager needs to know of a kind.
struct TaskKindInfo {
    std::string_view name;
    std::string_view result_type;  // registered name of the kind's result
    TaskProfile profile = TaskProfile::CPUBound;
    bool poisonous = false;
    std::optional<std::uint64_t> max_concurrency;
    bool cacheable = false;  // results are looked up in and stored into the result cache
    base::Result<std::string> (*request_hash)(const TaskArgs& args) = nullptr;
    Labels (*labels)(const TaskArgs& args) = nullptr;
    // A run of this kind still going a moment after its Cancel has its worker ended (a task
    // stuck in a system call, as on a drive that stopped answering): what it leaves then is
    // cleared for it (below). A kind whose own clean-up after a Cancel must finish is not.
    bool worker_ended_when_cancel_stalls = false;
    // For such a kind, what a run leaves that only its worker's real end lets go (a copy the
    // dying worker still held), cleared once that worker has gone, in calls about its
    // leftovers_folder (a kind without one is not cleared): the folder's listing in parts and
    // each removal a call, a hidden folder's tree a part at a time, so that no call grows with
    // what was left. False while something else still holds part of it (what the worker shared
    // its files with): it is run again a while later. The error is the calls'.
    rt::Task<base::Result<bool>> (*after_ended_worker)(TaskArgs args) = nullptr;
    // The folder that clearing works in: its passes go through the folder calls, so a drive that
    // stops answering again holds none of the program's threads.
    std::filesystem::path (*leftovers_folder)(const TaskArgs& args) = nullptr;
    // For such a kind, the folder whose drive holds a run that has told nothing for a folder
    // call's bound since its update `last` (its updates come as it moves on, and a run that
    // tells nothing for that long is held in a read or a write there): the run then fails, "The
    // drive did not answer: <folder>", and its worker is ended. Nothing where the run may
    // rightly go on that long untold (a whole file's measure), so that it is not bounded there.
    std::optional<std::filesystem::path> (*held_by)(const TaskArgs& args, const TaskUpdate& last) = nullptr;
    // For such a kind, the user's file a run reads where held_by names no folder (a kind that tells
    // nothing while it decodes, or whose steps may rightly take long): once the run has told
    // nothing for a folder call's bound, a call about the file's folder opens it and reads from it.
    // A drive that does not answer that call holds the run: it fails, "The drive did not answer:
    // <folder>", and its worker is ended, so that it gives up its place among the workers of its
    // priority class. A drive that answers lets the run go on, looked at again a bound later.
    std::optional<std::filesystem::path> (*reads)(const TaskArgs& args) = nullptr;
};
// The row of a kind name, or nullptr for a name that is no kind.
using TaskKindLookup = const TaskKindInfo* (*)(std::string_view kind);

// Results of earlier runs by request digest. An implementation reports its own failures and
// then behaves as an empty cache.
class TaskResultCache {
public:
    virtual ~TaskResultCache() = default;
    [[nodiscard]] virtual rt::Task<std::optional<TaskResult>> get(std::string hash) const = 0;
    [[nodiscard]] virtual rt::Task<void> set(std::string hash, TaskResult result) const = 0;
    [[nodiscard]] virtual rt::Task<void> remove(std::string hash) const = 0;
};
using SharedTaskResultCache = std::shared_ptr<const TaskResultCache>;

// Why an execution gave no result: the run's own TaskError (kept recognisable, so that a
// cancelled run can be told from a failed one), or the manager's error.
struct TaskExecutionError {
    std::variant<TaskError, base::Error> value;

    [[nodiscard]] const TaskError* task_error() const { return std::get_if<TaskError>(&value); }
    // The TaskError's display text, or the error's message.
    [[nodiscard]] std::string message() const;

    friend bool operator==(const TaskExecutionError&, const TaskExecutionError&) = default;
};
using TaskExecution = std::expected<TaskResult, TaskExecutionError>;

// Where a run hands its result to the requests joined to it: the run holds the lock until
// it ends.
using TaskRunSlot = rt::Mutex<std::optional<TaskResult>>;

struct RunningTaskEntry {
    Labels labels;
    SharedTaskExecutor executor;
    std::shared_ptr<TaskRunSlot> slot;
    TaskRequestId id = 0;
    TaskPriority priority = TaskPriority::Normal;  // at registration; never updated
    std::string kind;
};

class TaskManager {
public:
    TaskManager(SharedTaskResultCache cache, std::vector<SharedTaskExecutor> executors, TaskKindLookup kinds);

    // Fails, using no identifier, when the kind is unknown or its arguments cannot be digested.
    [[nodiscard]] rt::Task<base::Result<SharedTaskRequest>> create_request(std::string kind, TaskArgs args,
                                                                          TaskPriority priority) const;
    // The manager's next request identifier: 1 for its first request, then one more each time.
    [[nodiscard]] rt::Task<TaskRequestId> next_task_request_id() const;
    // The result, checked to be of the kind's result type. An execution abandoned before its
    // run ends takes its running entry with it, so that the next identical request runs anew.
    [[nodiscard]] rt::Task<TaskExecution> execute(SharedTaskRequest request) const;
    // Cancels the registered run with that id. A request built and still held but not yet
    // executed is marked instead: its execution then ends cancelled without running. Any
    // other id (a finished or joined request, or none) fails with "Task not found: " and it.
    [[nodiscard]] rt::Task<base::Status> cancel(TaskRequestId id) const;
    // As cancel(id), for a request of that kind only: a request of another kind with that id
    // is not touched and the id is not found.
    [[nodiscard]] rt::Task<base::Status> cancel(TaskRequestId id, std::string kind) const;
    // Cancels every running request whose labels contain `labels`, in the running map's order.
    [[nodiscard]] rt::Task<base::Status> cancel_matching(Labels labels) const;
    [[nodiscard]] rt::Task<void> hold(TaskPriority priority, rt::Duration duration) const;

    struct Parts;

private:
    std::shared_ptr<Parts> parts_;
};

}  // namespace quenda::task
