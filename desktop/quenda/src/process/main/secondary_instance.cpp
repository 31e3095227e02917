/*
 * Hands the project path and deep link of a second launch to the main process already running,
 * then yields an exit code. The socket address is worked out first, then a single-threaded runtime
 * is built, the client connects, and the coroutine sends its messages while the calling thread
 * blocks. Registration goes first, then the project, then the link. The first failure ends the
 * sequence, and what was sent before it is not taken back.
 */
#include "process/main/secondary_instance.hpp"

#include "endpoints.hpp"
#include "ipc/envelope.hpp"
#include "util/paths.hpp"

#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/model/types.hpp>

#include <utility>

namespace quenda::process::main {
namespace {

using store::IpcExternalMessage;

// Connects to the running main process and forwards what the command line named.
base::Status forward(const entry::MainArgs& args) {
    auto directory = util::paths::ipc_directory();
    if (!directory) return std::unexpected(std::move(directory.error()).context("unable to get ipc dir"));
    auto address = ipc::main_ipc_socket_name(*directory);
    if (!address) return std::unexpected(std::move(address.error()).context("unable to get ipc address"));

    QLOG_INFO(kMainLogTarget, "Initializing runtime...");
    auto runtime = rt::Runtime::current_thread();
    if (!runtime) return std::unexpected(std::move(runtime.error()));

    QLOG_INFO(kMainLogTarget, "Connecting to main instance...");
    auto client = ipc::IpcClient::connect_send_only(ipc::IpcPort{std::move(*address), 0});
    if (!client) return std::unexpected(std::move(client.error()));

    // Both optionals are copied, since the arguments are const and the coroutine moves the strings
    // out of its own copies.
    return runtime->block_on(forward_to_main_instance(std::move(*client), args.project_path, args.deep_link));
}

}  // namespace

rt::Task<base::Status> forward_to_main_instance(ipc::IpcClient client, std::optional<std::string> project_path,
                                                std::optional<std::string> deep_link) {
    QLOG_INFO(kMainLogTarget, "Registering secondary process...");
    if (auto sent = co_await client.send(ipc::register_envelope(0)); !sent) co_return sent;
    if (project_path) {
        // Logged before the request is built, because building it moves the string away.
        QLOG_INFO(kMainLogTarget, "Requesting open project: {}", log::loggable_link(*project_path));
        auto request = ipc::external_message_value(IpcExternalMessage::RequestOpenProject{std::move(*project_path)});
        if (auto sent = co_await client.send(ipc::service_payload(std::move(request))); !sent) co_return sent;
    }
    // Independent of the project path: a launch that names both sends three messages, counting the
    // registration.
    if (deep_link) {
        // An account link carries a login token after its first path segment.
        QLOG_INFO(kMainLogTarget, "Requesting open deep link: {}",
                  log::loggable_link(*deep_link));
        auto request = ipc::external_message_value(IpcExternalMessage::RequestOpenDeepLink{{std::move(*deep_link)}});
        if (auto sent = co_await client.send(ipc::service_payload(std::move(request))); !sent) co_return sent;
    }
    QLOG_INFO(kMainLogTarget, "Waiting for messages to be processed...");
    // The client is send-only, so no reply can tell when the messages have been handled. This
    // fixed pause keeps it alive for a while after the last send; without it the connection could
    // close at once.
    co_await rt::sleep(kForwardingWait);
    co_return base::Status();
}

int run_secondary_instance(const entry::MainArgs& args) {
    QLOG_INFO(kMainLogTarget, "Secondary instance detected, sending relevant control requests to main instance...");
    // Tests presence, not content: an empty string still counts as given and is forwarded. With
    // neither value the process ends with code 0 and does not connect.
    if (!args.project_path && !args.deep_link) {
        QLOG_ERROR(kMainLogTarget, "No project path or deep link provided when processing secondary instance, exiting.");
        return 0;
    }
    QLOG_INFO(kMainLogTarget, "Initializing IPC client with main instance...");
    if (auto forwarded = forward(args); !forwarded) {
        QLOG_ERROR(kMainLogTarget, "Failed to send control requests to main instance: {}", forwarded.error().detailed());
        // Covers each step of forwarding alike, from finding the socket directory to the last
        // send; the logged error tells which one failed.
        return kForwardingFailedExitCode;
    }
    return 0;
}

}  // namespace quenda::process::main
