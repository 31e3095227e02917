/*
 * Runs one detached loop that takes external messages one at a time: each is turned into a
 * command, queued, and followed by a call to activate the main window. A failure in either of
 * those two steps is logged and the loop goes on to the next message.
 */
#include "process/main/runtime/actors/external_command/external_command_actor.hpp"

#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/rt/runtime.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::external_command {
namespace {

using store::GenericCommand;
using Message = store::IpcExternalMessage;

// Whatever is not a project request is read as a deep link with no further check, so another
// message kind needs its own branch before that read.
GenericCommand command_of(const Message& message) {
    if (const auto* open = message.get_if<Message::RequestOpenProject>()) {
        QLOG_INFO(kLogTarget, "Received external request to open project: {}", log::loggable_link(open->project_path));
        return GenericCommand{.kind = store::CommandKind::RequestProjectOpen{open->project_path, std::nullopt, false}};
    }
    const auto& link = message.get_if<Message::RequestOpenDeepLink>()->deep_link;
    QLOG_INFO(kLogTarget, "Received external request to open deep link: {}", log::loggable_link(link.value));
    return GenericCommand{.kind = store::CommandKind::RequestDeepLinkOpen{link}};
}

rt::Task<void> run_external_command_actor(rt::broadcast::Receiver<ipc::SharedExternalMessage> messages,
                                          rt::mpsc::Sender<GenericCommand> commands,
                                          window::WindowActorHandle window) {
    for (;;) {
        auto next = messages.recv();
        auto received = co_await std::move(next);
        if (!received) {
            // A lag loses messages but not the subscription: with 3 skipped, one warning is logged
            // and the next receive carries on. Any other error ends the loop.
            if (!received.error().is_lagged()) break;
            QLOG_WARN(kLogTarget, "Lagged external command events: {}", received.error().skipped);
            continue;
        }
        auto sending = commands.send(command_of(**received));
        if (auto sent = co_await std::move(sending); !sent)
            QLOG_ERROR(kLogTarget, "unable to forward external command: {}", sent.error().to_error().message());
        // Reached even when the send failed, so the window is still asked to come forward.
        auto activating = window.activate_main_window();
        if (auto activated = co_await std::move(activating); !activated)
            QLOG_ERROR(kLogTarget, "unable to activate main window: {}", activated.error().message());
    }
}

}  // namespace

// Subscribing inside the coroutine instead would miss messages published before its first step
// runs.
void spawn_actor(ipc::IpcManagerHandle ipc, rt::mpsc::Sender<GenericCommand> commands, window::WindowActorHandle window) {
    (void)rt::spawn(run_external_command_actor(ipc.subscribe_external(), std::move(commands), std::move(window)));
}

}  // namespace quenda::process::main::runtime::actors::external_command
