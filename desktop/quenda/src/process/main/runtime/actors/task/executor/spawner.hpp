#pragma once

// The executor's spawner of process task workers: for a request whose kind the task-worker
// registry knows, a task_worker child on a new IPC channel, bound to the request's label map.

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/task/updates.hpp"

#include <quenda/base/error.hpp>
#include <quenda/task/executor.hpp>
#include <quenda/task/manager.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace quenda::process::main::runtime::actors::task {

struct ProcessTaskWorkerOptions {
    // The task-worker registry: the kinds the children run, with their label maps.
    quenda::task::TaskKindLookup registry = nullptr;  // the product's when unset
    // The program the children run; the running executable when unset.
    std::optional<std::filesystem::path> executable = std::nullopt;
};

class ProcessTaskWorkerSpawner final : public quenda::task::TaskWorkerSpawner {
public:
    ProcessTaskWorkerSpawner(ipc::IpcManagerHandle ipc, TaskUpdateSender updates, ProcessTaskWorkerOptions options = {});

    // Fails with "Task not found for kind: " for a kind outside the registry, or with the
    // error of the channel, the child's start or its receiver.
    [[nodiscard]] rt::Task<base::Result<quenda::task::SharedTaskWorker>> spawn(
        quenda::task::SharedTaskRequest request) override;

private:
    ipc::IpcManagerHandle ipc_;
    TaskUpdateSender updates_;
    ProcessTaskWorkerOptions options_;
};

}  // namespace quenda::process::main::runtime::actors::task
