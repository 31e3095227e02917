#pragma once

// The scoped worker executor: queues requests and starts them one per scheduling pass on
// workers, under per-kind concurrency limits, priority holds and CPU budgets per priority
// class. It reuses an idle worker that accepts a request (never for a poisonous one), makes
// a new one through its spawner otherwise, and drops workers idle for more than a second.
// Its loop runs on the runtime that creates it and reads that runtime's clock.

#include <quenda/json/describe.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/task/executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::task {

inline constexpr std::string_view kScopedWorkerTarget = "quenda_task::executor::scoped_worker";

// Budgets of CPU-bound work, in workers, per priority class: High (Critical and High),
// Normal, Low (Low and Background).
struct ScopedWorkerExecutorConstraints {
    std::size_t max_cpu_workers = 0;
    std::size_t max_normal_priority_cpu_workers = 0;
    std::size_t max_low_priority_cpu_workers = 0;

    // "ScopedWorkerExecutorConstraints { max_cpu_workers: 8, ... }".
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const ScopedWorkerExecutorConstraints&, const ScopedWorkerExecutorConstraints&) = default;
};

// The error a queued request is answered with at once, in place of a worker, or nothing when it
// may be given one: a request about a drive known not to answer now is set aside before it takes
// a worker that a request about a working drive waits for. Called in each scheduling pass, for
// every request still queued.
using QueuedRefusal = std::function<std::optional<TaskError>(const TaskRequest&)>;

namespace scoped_worker {
struct Shared;
struct Notify {};
}  // namespace scoped_worker

class ScopedWorkerExecutor final : public TaskExecutor {
public:
    // Starts the scheduling loop on the current runtime.
    static std::shared_ptr<ScopedWorkerExecutor> create(SharedTaskWorkerSpawner spawner, SharedTaskFilter filter,
                                                        ScopedWorkerExecutorConstraints constraints,
                                                        QueuedRefusal refusal = nullptr);
    // Ends the loop at its next wake-up.
    ~ScopedWorkerExecutor() override;
    ScopedWorkerExecutor(const ScopedWorkerExecutor&) = delete;
    ScopedWorkerExecutor& operator=(const ScopedWorkerExecutor&) = delete;

    [[nodiscard]] bool can_execute(const TaskRequest& request) const override;
    [[nodiscard]] rt::Task<TaskOutcome> execute(SharedTaskRequest request) override;
    [[nodiscard]] rt::Task<std::expected<void, TaskError>> raise_priority(TaskRequestId id,
                                                                        TaskPriority priority) override;
    [[nodiscard]] rt::Task<base::Status> cancel(TaskRequestId id) override;
    [[nodiscard]] rt::Task<void> hold(TaskPriority priority, rt::Duration duration) override;

    // What dropping the executor does: the loop ends at its next wake-up and with it the
    // notification queue.
    void shutdown() const { shutdown_.cancel(); }

private:
    ScopedWorkerExecutor(SharedTaskFilter filter, std::shared_ptr<scoped_worker::Shared> shared,
                         rt::mpsc::Sender<scoped_worker::Notify> notify, rt::Clock clock);

    SharedTaskFilter filter_;
    std::shared_ptr<scoped_worker::Shared> shared_;
    rt::mpsc::Sender<scoped_worker::Notify> notify_;
    rt::CancellationToken shutdown_;
    rt::Clock clock_;
};

}  // namespace quenda::task

template <>
struct quenda::json::Describe<quenda::task::ScopedWorkerExecutorConstraints> {
    using T = quenda::task::ScopedWorkerExecutorConstraints;
    static constexpr auto desc =
        record<T>("ScopedWorkerExecutorConstraints", field<&T::max_cpu_workers>("max_cpu_workers"),
                  field<&T::max_normal_priority_cpu_workers>("max_normal_priority_cpu_workers"),
                  field<&T::max_low_priority_cpu_workers>("max_low_priority_cpu_workers"));
};
