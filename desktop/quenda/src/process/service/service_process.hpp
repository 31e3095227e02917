#pragma once

// The life of a service process: connect back to the main process, register, take the
// arguments, run the named service until it ends or is told to exit, report a failure once
// and give the outcome for the exit status.

#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <quenda/base/error.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/task.hpp>

#include "ipc/client.hpp"
#include "ipc/envelope.hpp"
#include "service/types.hpp"

namespace quenda::process::service {

inline constexpr const char* kTarget = "quenda::process::service";

// Runs one service's handler with the Args value; owns the client and its incoming queue.
using ServiceRun = rt::Task<base::Status> (*)(std::string name, json::Value args, ipc::IpcClient client,
                                              rt::mpsc::Receiver<ipc::MainToServiceEnvelope> incoming);
struct ServiceEntry {
    std::string_view name;
    ServiceRun run = nullptr;
};
using ServiceTable = std::span<const ServiceEntry>;

// The product's six services.
ServiceTable product_services();

// Runs the process to its end on the calling thread; true when the service succeeded. When the
// main process ended before it handed over the arguments, the process ends there, with one
// warning that says so and the status of a fatal end (101).
bool run_service_process(std::string name, std::string ipc_port, bool enable_gpu, ServiceTable services);

// The child's side of the protocol: Register, the Args, then the named service's run; none
// when the main's end of the connection closed before the Args came (no service ran).
rt::Task<std::optional<base::Status>> dispatch_service(std::string name, std::uint32_t channel, ipc::IpcClient client,
                                                       rt::mpsc::Receiver<ipc::MainToServiceEnvelope> incoming,
                                                       ServiceTable services);

// Carries what the main process sends after the arguments to the handler's queue; Exit
// cancels the handler's token.
template <class Kind>
rt::Task<void> run_service_message_loop(rt::mpsc::Receiver<ipc::MainToServiceEnvelope> incoming,
                                        rt::mpsc::Sender<typename Kind::MainMessage> handler,
                                        rt::CancellationToken termination) {
    for (;;) {
        auto envelope = co_await incoming.recv();
        if (!envelope) {
            QLOG_ERROR(kTarget, "Incoming IPC channel closed");
            co_return;
        }
        if (auto* payload = std::get_if<ipc::MainToServiceEnvelope::kPayload>(&envelope->value)) {
            auto message = json::from_value<typename Kind::MainMessage>(std::move(*payload));
            if (!message) {
                QLOG_ERROR(kTarget, "Failed to deserialize incoming message: {}", message.error().message());
                continue;
            }
            auto sent = co_await handler.send(std::move(*message));
            if (!sent) {
                QLOG_ERROR(kTarget, "Failed to forward incoming message: {}", sent.error().to_error().message());
                co_return;
            }
        } else if (std::holds_alternative<ipc::MainToServiceEnvelope::Exit>(envelope->value)) {
            QLOG_DEBUG(kTarget, "Received exit message, sending termination signal to handler...");
            termination.cancel();
            co_return;
        } else {
            QLOG_WARN(kTarget, "Unexpected message: {}", ipc::debug_text(*envelope));
        }
    }
}

// Reads the arguments, starts the pump, answers Ready and runs the handler. `Service` is
// the service object: default-constructed here, with
// `rt::Task<base::Status> run(Args, ServiceConnection<Kind>, rt::CancellationToken)`.
template <class Kind, class Service>
rt::Task<base::Status> run_service_handler(std::string name, json::Value args, ipc::IpcClient client,
                                           rt::mpsc::Receiver<ipc::MainToServiceEnvelope> incoming) {
    QLOG_DEBUG(kTarget, "Running service handler for {} with args: {}", name, json::debug_text(args));
    auto read = json::from_value<typename Kind::Args>(std::move(args));
    if (!read) co_return base::fail(read.error().message());
    auto service = std::make_unique<Service>();
    base::Status result;
    {
        rt::CancellationToken termination;
        auto [tx, rx] = rt::mpsc::channel<typename Kind::MainMessage>(quenda::service::kServiceQueueCapacity);
        rt::spawn(run_service_message_loop<Kind>(std::move(incoming), std::move(tx), termination));
        auto ready = client.send(ipc::ready_envelope());
        if (auto sent = co_await ready; !sent) co_return std::unexpected(sent.error());
        auto run = service->run(std::move(*read),
                                quenda::service::ServiceConnection<Kind>(std::move(client), std::move(rx)),
                                std::move(termination));
        result = co_await std::move(run);
    }
    service.reset();
    co_return result;
}

template <class Kind, class Service>
inline constexpr ServiceEntry service_entry{Kind::kName, &run_service_handler<Kind, Service>};

}  // namespace quenda::process::service
