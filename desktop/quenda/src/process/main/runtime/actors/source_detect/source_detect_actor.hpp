#pragma once

// The source detect actor: runs the "source_detect" service and turns each complete list it
// reports into one "sources.update" command. The first list after each start of the service
// replaces the whole set (`hard_refresh`); a hard refresh request replaces the service by a
// new one. The actor never restarts a service that died. A failed start, or a closed command
// queue, ends it (logged).

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/services.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::source_detect {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::source_detect";
inline constexpr std::size_t kRequestCapacity = 8;

struct HardRefresh {};
using SourceDetectActorRequest = std::variant<HardRefresh, store::SourceDetectServiceMessage>;

struct SourceDetectActorHandle {
    rt::mpsc::Sender<SourceDetectActorRequest> requests;

    // Queues a hard refresh; fails once the actor has ended.
    [[nodiscard]] rt::Task<base::Status> hard_refresh() const;
};

// A started service: its stream of lists, and what keeps the child running (dropping it ends
// the child).
struct StartedService {
    rt::mpsc::Receiver<store::SourceDetectServiceMessage> messages;
    std::shared_ptr<void> owner;
};
using ServiceStarter = std::function<rt::Task<base::Result<StartedService>>()>;

// The program's starter: "quenda service --service source_detect" (never with the GPU),
// or the executable `options` name.
[[nodiscard]] ServiceStarter service_starter(ipc::IpcManagerHandle ipc, service::SpawnOptions options = {});

// The command of one reported list: bound windows stay, unbound disconnected ones go.
[[nodiscard]] store::GenericCommand sources_update(std::vector<store::SourceMetadata> list,
                                                   const std::set<std::string>& bound, bool hard_refresh);

// Starts the actor on the current runtime; returns at once. Once `quitting` is cancelled its end
// by a closed queue or service is not said.
SourceDetectActorHandle init_source_detect_actor(ServiceStarter start_service, CommandSender commands,
                                                 store::StoreManager store_manager, rt::CancellationToken quitting = {});
SourceDetectActorHandle init_source_detect_actor(ipc::IpcManagerHandle ipc, CommandSender commands,
                                                 store::StoreManager store_manager, rt::CancellationToken quitting = {});

}  // namespace quenda::process::main::runtime::actors::source_detect
