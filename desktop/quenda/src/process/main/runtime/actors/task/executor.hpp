#pragma once

// The task actor's executor: one scoped worker executor whose workers come from the given
// spawner, which runs every worker kind, with CPU budgets derived from the processors the
// process may use.

#include <quenda/task/executor.hpp>
#include <quenda/task/manager.hpp>
#include <quenda/task/scoped_worker.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace quenda::process::main::runtime::actors::task {

inline constexpr std::string_view kExecutorLogTarget = "quenda::process::main::runtime::actors::task::executor";

// Accepts a request when its kind is, byte for byte, one of the task-worker registry's kinds
// (the product's unless another registry is given).
class WorkerKindFilter final : public quenda::task::TaskFilter {
public:
    explicit WorkerKindFilter(quenda::task::TaskKindLookup registry = nullptr);
    [[nodiscard]] bool can_execute(const quenda::task::TaskRequest& request) const override;

private:
    quenda::task::TaskKindLookup registry_;
};

// The processors in the process's CPU affinity set, or nothing when it cannot be read.
std::optional<std::size_t> available_processors();

// n, n / 2 (at least 2) and n / 4 (at least 1) for n processors; n = 8 when unknown.
quenda::task::ScopedWorkerExecutorConstraints executor_constraints(std::optional<std::size_t> processors);

// Logs the constraints ("Using task executor constraints: ") and starts the executor on the
// current runtime, for the kinds of `registry` (the product's task-worker registry when null).
std::shared_ptr<quenda::task::ScopedWorkerExecutor> create_scoped_worker_executor(
    quenda::task::SharedTaskWorkerSpawner spawner, std::optional<std::size_t> processors = available_processors(),
    quenda::task::TaskKindLookup registry = nullptr);

}  // namespace quenda::process::main::runtime::actors::task
