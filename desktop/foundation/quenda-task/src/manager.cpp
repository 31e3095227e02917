#include <quenda/task/manager.hpp>

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

#include <mutex>
#include <utility>

namespace quenda::task {

std::string TaskExecutionError::message() const {
    if (const TaskError* e = task_error()) return e->to_string();
    return std::get<base::Error>(value).message();
}

using RunningMap = std::unordered_map<std::string, RunningTaskEntry, base::FxHash>;

// A request built and not yet executed. Its caller may already show a way to cancel it (an
// export's notification does) before the run is registered: a cancel in that gap is kept
// here and ends the run before it starts.
struct BuiltRequest {
    std::weak_ptr<const TaskRequest> request;  // forgotten once nobody holds the request
    bool cancelled = false;
};
using BuiltMap = std::unordered_map<TaskRequestId, BuiltRequest, base::FxHash>;

struct TaskManager::Parts {
    SharedTaskResultCache cache;
    std::vector<SharedTaskExecutor> executors;
    TaskRequestIds ids;
    rt::Mutex<RunningMap> running;
    // Never held across a wait. Cancels read it and executions leave it under the running
    // map's lock, so a cancel finds a request either here or among the running.
    std::mutex built_lock;
    BuiltMap built;
    TaskKindLookup kinds = nullptr;
};

namespace {

bool more_urgent(TaskPriority a, TaskPriority b) { return static_cast<int>(a) < static_cast<int>(b); }

std::unexpected<TaskExecutionError> failure(std::string message) {
    return std::unexpected(TaskExecutionError{base::Error(std::move(message))});
}

// A new shared copy of `result` when it is of the kind's result type.
TaskExecution convert(const TaskKindInfo* kind, std::string_view kind_name, const TaskResult& result) {
    if (kind != nullptr && result.has_value() && result.type_name() == kind->result_type) return result;
    return failure("Executor returned a result of unexpected type for task " + std::string(kind_name));
}

rt::Task<void> remove_entry(std::shared_ptr<TaskManager::Parts> parts, std::string hash) {
    auto locking = parts->running.lock();
    auto running = co_await locking;
    running->erase(hash);
}

void remove_entry_of(RunningMap& running, const std::string& hash, TaskRequestId id) {
    const auto it = running.find(hash);
    if (it != running.end() && it->second.id == id) running.erase(it);
}

rt::Task<void> remove_abandoned_entry(std::shared_ptr<TaskManager::Parts> parts, std::string hash, TaskRequestId id) {
    auto locking = parts->running.lock();
    auto running = co_await locking;
    remove_entry_of(*running, hash, id);
}

// The running entry of a registered run, until the run removes it itself. An execution
// dropped before that would otherwise leave an entry whose slot never gets a value, and
// every later identical request would join it and fail.
class RegisteredRun {
public:
    RegisteredRun(std::shared_ptr<TaskManager::Parts> parts, std::string hash, TaskRequestId id)
        : parts_(std::move(parts)), hash_(std::move(hash)), id_(id) {}
    RegisteredRun(const RegisteredRun&) = delete;
    RegisteredRun& operator=(const RegisteredRun&) = delete;
    ~RegisteredRun() {
        if (!parts_) return;
        if (auto running = parts_->running.try_lock()) {
            remove_entry_of(**running, hash_, id_);
        } else if (rt::Handle::has_current()) {
            rt::spawn(remove_abandoned_entry(std::move(parts_), std::move(hash_), id_));
        }
    }
    // The run has removed its entry.
    void ended() { parts_.reset(); }

private:
    std::shared_ptr<TaskManager::Parts> parts_;
    std::string hash_;
    TaskRequestId id_;
};

rt::Task<TaskRequestId> next_id(std::shared_ptr<TaskManager::Parts> parts) {
    auto numbering = parts->ids.next();
    co_return co_await std::move(numbering);
}

rt::Task<base::Result<SharedTaskRequest>> create(std::shared_ptr<TaskManager::Parts> parts, std::string kind,
                                                 TaskArgs args, TaskPriority priority) {
    const TaskKindInfo* info = parts->kinds(kind);
    if (info == nullptr) co_return std::unexpected(base::Error("Unknown task kind: " + kind));
    auto hash = info->request_hash(args);
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    auto numbering = next_id(parts);
    const TaskRequestId id = co_await std::move(numbering);
    auto request = std::make_shared<const TaskRequest>(TaskRequest{id, std::move(kind), std::move(args),
                                                                   std::move(*hash), priority, info->profile,
                                                                   info->poisonous, info->max_concurrency});
    {
        const std::lock_guard lock(parts->built_lock);
        std::erase_if(parts->built, [](const auto& built) { return built.second.request.expired(); });
        parts->built.insert_or_assign(id, BuiltRequest{request});
    }
    co_return request;
}

// The request leaves the built ones as its execution answers or registers it: whether it was
// cancelled before.
bool leave_built(TaskManager::Parts& parts, TaskRequestId id) {
    const std::lock_guard lock(parts.built_lock);
    const auto it = parts.built.find(id);
    if (it == parts.built.end()) return false;
    const bool cancelled = it->second.cancelled;
    parts.built.erase(it);
    return cancelled;
}

// Marks a built request that someone still holds, of `kind` when one is given, as cancelled.
bool cancel_built(TaskManager::Parts& parts, TaskRequestId id, const std::optional<std::string>& kind) {
    const std::lock_guard lock(parts.built_lock);
    const auto it = parts.built.find(id);
    if (it == parts.built.end()) return false;
    const SharedTaskRequest request = it->second.request.lock();
    if (!request || (kind && request->kind != *kind)) return false;
    it->second.cancelled = true;
    return true;
}

std::unexpected<TaskExecutionError> cancelled_before_start(const TaskRequest& request) {
    QLOG_INFO(kManagerTarget, "Task {} was cancelled before it started", request.id);
    return std::unexpected(TaskExecutionError{TaskError::cancelled()});
}

rt::Task<TaskExecution> execute_request(std::shared_ptr<TaskManager::Parts> parts, SharedTaskRequest request) {
    const TaskKindInfo* kind = parts->kinds(request->kind);
    const std::string& hash = request->hash;
    const bool cached_kind = parts->cache && kind != nullptr && kind->cacheable;

    if (cached_kind) {
        auto getting = parts->cache->get(hash);
        std::optional<TaskResult> cached = co_await std::move(getting);
        if (cached) {
            TaskExecution converted = convert(kind, request->kind, *cached);
            if (converted) {
                if (leave_built(*parts, request->id)) co_return cancelled_before_start(*request);
                co_return converted;
            }
            QLOG_WARN(kManagerTarget, "Cached task result is of unexpected type: {}", converted.error().message());
            auto removing = parts->cache->remove(hash);
            co_await std::move(removing);
        }
    }

    auto map_locking = parts->running.lock();
    std::optional<rt::MutexGuard<RunningMap>> running;
    running.emplace(co_await map_locking);
    // From here a cancel finds the request among the running, or (joined) not at all.
    if (leave_built(*parts, request->id)) co_return cancelled_before_start(*request);

    if (const auto it = (*running)->find(hash); it != (*running)->end()) {
        const RunningTaskEntry entry = it->second;
        if (more_urgent(request->priority, entry.priority)) {
            auto raising = entry.executor->raise_priority(entry.id, request->priority);
            auto raised = co_await std::move(raising);
            if (!raised) co_return std::unexpected(TaskExecutionError{std::move(raised.error())});
        }
        running.reset();
        auto slot_locking = entry.slot->lock();
        auto slot = co_await slot_locking;
        if (!*slot) co_return failure("Deduplicated task result failed " + request->kind);
        co_return convert(kind, request->kind, **slot);
    }

    SharedTaskExecutor executor;
    for (const SharedTaskExecutor& candidate : parts->executors) {
        if (candidate->can_execute(*request)) {
            executor = candidate;
            break;
        }
    }
    if (!executor) co_return failure("No executor found for task " + request->kind);

    auto slot = std::make_shared<TaskRunSlot>();
    std::optional<rt::MutexGuard<std::optional<TaskResult>>> slot_guard = slot->try_lock();  // new: never held
    (*running)->insert_or_assign(hash, RunningTaskEntry{kind != nullptr ? kind->labels(request->args) : Labels{},
                                                        executor, slot, request->id, request->priority,
                                                        request->kind});
    // Given to the executor before a cancellation can find the entry: the executor knows the
    // request from execute() on.
    auto executing = executor->execute(request);
    running.reset();
    // Declared after the slot's guard: an abandoned run removes its entry before it releases the slot.
    RegisteredRun registered(parts, hash, request->id);

    TaskOutcome outcome = co_await std::move(executing);
    if (!outcome) {
        auto removing = remove_entry(parts, hash);
        co_await std::move(removing);
        registered.ended();
        slot_guard.reset();
        co_return std::unexpected(TaskExecutionError{std::move(outcome.error())});
    }
    TaskExecution converted = convert(kind, request->kind, *outcome);
    if (converted) **slot_guard = *converted;
    // Joined requests read the slot before the entry goes and the cache is written.
    slot_guard.reset();
    auto removing = remove_entry(parts, hash);
    co_await std::move(removing);
    registered.ended();
    if (converted && cached_kind) {
        auto storing = parts->cache->set(hash, *converted);
        co_await std::move(storing);
    }
    co_return converted;
}

// Of `kind` only, when one is given.
rt::Task<base::Status> cancel_request(std::shared_ptr<TaskManager::Parts> parts, TaskRequestId id,
                                      std::optional<std::string> kind) {
    SharedTaskExecutor executor;
    {
        auto locking = parts->running.lock();
        auto running = co_await locking;
        for (const auto& [hash, entry] : *running) {
            if (entry.id == id) {
                if (!kind || entry.kind == *kind) executor = entry.executor;
                break;
            }
        }
        if (!executor && cancel_built(*parts, id, kind)) co_return base::Status{};
    }
    if (!executor) co_return std::unexpected(base::Error("Task not found: " + std::to_string(id)));
    auto cancelling = executor->cancel(id);
    co_return co_await std::move(cancelling);
}

rt::Task<base::Status> cancel_labelled(std::shared_ptr<TaskManager::Parts> parts, Labels labels) {
    std::vector<TaskRequestId> ids;
    {
        auto locking = parts->running.lock();
        auto running = co_await locking;
        for (const auto& [hash, entry] : *running)
            if (labels_match(entry.labels, labels)) ids.push_back(entry.id);
    }
    for (const TaskRequestId id : ids) {
        auto cancelling = cancel_request(parts, id, std::nullopt);
        auto cancelled = co_await std::move(cancelling);
        if (!cancelled) co_return cancelled;
    }
    co_return base::Status{};
}

rt::Task<void> hold_all(std::shared_ptr<TaskManager::Parts> parts, TaskPriority priority, rt::Duration duration) {
    for (const SharedTaskExecutor& executor : parts->executors) {
        auto holding = executor->hold(priority, duration);
        co_await std::move(holding);
    }
}

}  // namespace

TaskManager::TaskManager(SharedTaskResultCache cache, std::vector<SharedTaskExecutor> executors, TaskKindLookup kinds)
    : parts_(std::make_shared<Parts>()) {
    parts_->cache = std::move(cache);
    parts_->executors = std::move(executors);
    parts_->kinds = kinds;
}

rt::Task<base::Result<SharedTaskRequest>> TaskManager::create_request(std::string kind, TaskArgs args,
                                                                     TaskPriority priority) const {
    return create(parts_, std::move(kind), std::move(args), priority);
}

rt::Task<TaskExecution> TaskManager::execute(SharedTaskRequest request) const {
    return execute_request(parts_, std::move(request));
}

rt::Task<TaskRequestId> TaskManager::next_task_request_id() const { return next_id(parts_); }

rt::Task<base::Status> TaskManager::cancel(TaskRequestId id) const { return cancel_request(parts_, id, std::nullopt); }

rt::Task<base::Status> TaskManager::cancel(TaskRequestId id, std::string kind) const {
    return cancel_request(parts_, id, std::move(kind));
}

rt::Task<base::Status> TaskManager::cancel_matching(Labels labels) const {
    return cancel_labelled(parts_, std::move(labels));
}

rt::Task<void> TaskManager::hold(TaskPriority priority, rt::Duration duration) const {
    return hold_all(parts_, priority, duration);
}

}  // namespace quenda::task
