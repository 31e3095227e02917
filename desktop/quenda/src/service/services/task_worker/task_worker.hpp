#pragma once

// The task_worker service: runs the main process's task requests in this process, each as a
// task of its own, forwarding progress updates and outcomes. Its end (Exit, or the main
// process's connection gone) cancels every task still running, which then ends by its own
// clean-up in the grace the process keeps after its service. SIGTERM cancels them too, and the
// service ends once the last has ended and its result has gone to the main process
// (termination.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/request.hpp>

#include "service/kinds.hpp"
#include "service/types.hpp"

namespace quenda::service::services {

inline constexpr std::size_t kTaskUpdateCapacity = 16;

// A run's outcome on its way to the service's loop, with the number of the run's start.
struct TaskResultItem {
    task::TaskRequestId id = 0;
    task::TaskOutcome outcome;
    std::uint64_t start = 0;
};
using TaskUpdateItem = std::pair<task::TaskRequestId, task::TaskUpdate>;

// The runner of a registered kind, or none.
using TaskLookup = task::TaskRunner (*)(std::string_view kind);

struct TaskWorkerState {
    rt::mpsc::Sender<TaskResultItem> results;
    rt::mpsc::Sender<TaskUpdateItem> updates;
    // The most recently started task, while it runs: the only one CancelTask reaches.
    std::optional<std::pair<rt::CancellationToken, task::TaskRequestId>> current_task;
    // Every run whose result has not gone to the main process yet, by the number of its start:
    // the service's end cancels them all, and after SIGTERM it ends once there is none.
    std::unordered_map<std::uint64_t, rt::CancellationToken> running;
    std::uint64_t started = 0;
};
using SharedTaskWorkerState = std::shared_ptr<rt::Mutex<TaskWorkerState>>;

class TaskWorkerContext final : public task::TaskContext {
public:
    TaskWorkerContext(rt::CancellationToken token, rt::mpsc::Sender<TaskUpdateItem> updates, task::TaskRequestId id)
        : token_(std::move(token)), updates_(std::move(updates)), id_(id) {}

    [[nodiscard]] rt::CancellationToken cancellation_token() const override { return token_; }
    // Waits while 16 updates are queued; fails once the service has ended.
    rt::Task<base::Result<void>> send_update(task::TaskUpdate update) override;

private:
    rt::CancellationToken token_;
    rt::mpsc::Sender<TaskUpdateItem> updates_;
    task::TaskRequestId id_;
};

class TaskWorkerService {
public:
    explicit TaskWorkerService(TaskLookup lookup) : lookup_(lookup) {}

    rt::Task<base::Status> run(task::TaskWorkerArgs args, ServiceConnection<TaskWorkerKind> connection,
                               rt::CancellationToken termination);

private:
    TaskLookup lookup_;
};

// While one lives, the service's loop keeps each run's result aside once it has it, going on with
// every other event meanwhile, and sends it on only once the token `hold(id)` gave it is
// cancelled: a test's seam for a result that goes out late. The run stays counted as running
// until then. Set only while no run is going.
using ResultHold = rt::CancellationToken (*)(task::TaskRequestId id);
class ScopedBeforeResult {
public:
    explicit ScopedBeforeResult(ResultHold hold);
    ~ScopedBeforeResult();
    ScopedBeforeResult(const ScopedBeforeResult&) = delete;
    ScopedBeforeResult& operator=(const ScopedBeforeResult&) = delete;

private:
    ResultHold previous_;
};

// The service over the product's registry of kinds.
class ProductTaskWorkerService : public TaskWorkerService {
public:
    ProductTaskWorkerService();
};

}  // namespace quenda::service::services
