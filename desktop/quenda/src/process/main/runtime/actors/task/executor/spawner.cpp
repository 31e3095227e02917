/*
 * Turns a task request into a running child process wrapped as a worker. The spawner passes copies
 * of its members to a coroutine that finds the request's labels, starts the service, takes its
 * message receiver and hands everything to ProcessTaskWorker::start. The request only selects the
 * labels here; execute() sends it later.
 */
#include "process/main/runtime/actors/task/executor/spawner.hpp"

#include "process/main/runtime/actors/task/executor/worker/process.hpp"
#include "tasks/kind_info.hpp"

#include <quenda/log/log.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::task {
namespace {

// Taken by value, so the coroutine's frame owns them across its suspensions.
rt::Task<base::Result<quenda::task::SharedTaskWorker>> spawn_process_worker(ipc::IpcManagerHandle ipc,
                                                                             TaskUpdateSender updates,
                                                                             ProcessTaskWorkerOptions options,
                                                                             quenda::task::SharedTaskRequest request) {
    // Looked up before the child starts; a kind without a label function gives an empty map, not
    // nothing, and still gets a worker.
    std::optional<quenda::task::Labels> affinity = request_labels(options.registry, *request);
    if (!affinity) co_return base::fail("Task not found for kind: " + request->kind);
    QLOG_INFO(kProcessWorkerTarget, "Spawning process task worker: {}", describe_process_worker(*affinity));
    auto spawning = service::spawn_service<service::TaskWorkerKind>(
        std::move(ipc), quenda::task::TaskWorkerArgs{},
        service::SpawnOptions{.enable_gpu = false, .executable = std::move(options.executable)});
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    auto taking = spawned->take_receiver();
    auto messages = co_await std::move(taking);
    if (!messages) co_return std::unexpected(std::move(messages.error()));  // the handle's release ends the child
    // accepts() later compares this map with ==, so a worker labelled {a: 1} refuses a request
    // labelled {a: 1, b: 2}.
    co_return ProcessTaskWorker::start(std::move(*affinity), options.registry, std::move(*spawned),
                                       std::move(*messages), std::move(updates));
}

}  // namespace

ProcessTaskWorkerSpawner::ProcessTaskWorkerSpawner(ipc::IpcManagerHandle ipc, TaskUpdateSender updates,
                                                   ProcessTaskWorkerOptions options)
    : ipc_(std::move(ipc)), updates_(std::move(updates)), options_(std::move(options)) {
    // request_labels calls the lookup without a null check, so it must be set before any spawn.
    if (options_.registry == nullptr) options_.registry = &tasks::find_task_worker_kind_info;
}

rt::Task<base::Result<quenda::task::SharedTaskWorker>> ProcessTaskWorkerSpawner::spawn(
    quenda::task::SharedTaskRequest request) {
    return spawn_process_worker(ipc_, updates_, options_, std::move(request));
}

}  // namespace quenda::process::main::runtime::actors::task
