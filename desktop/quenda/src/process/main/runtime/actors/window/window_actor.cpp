#include "process/main/runtime/actors/window/window_actor.hpp"

#include <fmt/format.h>

#include <quenda/base/utf8.hpp>
#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/store/commands.hpp>

#include <memory>

namespace quenda::process::main::runtime::actors::window {
namespace wm = quenda::window;
namespace {

using SharedState = std::shared_ptr<WindowActorState>;

// Every failure is logged with its prefix, reported, and forgotten: the actor goes on.
void report_failure(std::string_view prefix, const base::Error& error) {
    QLOG_ERROR(kLogTarget, "{}{}", prefix, error.message());
    error_reporting::capture_error(error);
}

// Waits for room in the queue; fails only when the queue has closed.
template <class T>
rt::Task<base::Status> send_waiting(rt::mpsc::Sender<T> queue, T item) {
    auto sending = queue.send(std::move(item));
    auto sent = co_await sending;
    if (!sent) co_return base::fail(sent.error().to_error());
    co_return base::Status{};
}

rt::Task<base::Status> send_request(rt::mpsc::Sender<WindowActorRequest> requests, WindowActorRequest request) {
    return send_waiting(std::move(requests), std::move(request));
}

rt::Task<base::Result<WindowId>> request_main_window(rt::mpsc::Sender<WindowActorRequest> requests) {
    auto [tx, rx] = rt::oneshot::channel<WindowId>();
    auto sending = send_request(std::move(requests), requests::CreateMainWindow{std::move(tx)});
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto reply = co_await std::move(rx);
    if (!reply) co_return base::fail(reply.error().to_error());
    co_return *reply;
}

rt::Task<void> shut_down(rt::ShutdownSignal signal) {
    signal.terminate();
    auto done = signal.wait_for_completion();
    co_await std::move(done);
}

// The page's command with its window as the source, without waiting: done, failed (the
// queue is closed), or the command to wait with (the queue is full; the "busy" line is logged).
struct ForwardAttempt {
    base::Status status;
    std::optional<store::GenericCommand> waiting;
};

ForwardAttempt try_forward(const CommandSender& commands, wm::IPCWebEvent event) {
    // The page posts its command as JSON; one it cannot have meant is logged and dropped.
    auto read = json::from_value<store::GenericCommand>(std::move(event.payload.command));
    if (!read) {
        QLOG_ERROR(kLogTarget, "Failed to parse IPC message: {}", read.error().message());
        return {};
    }
    store::GenericCommand command = std::move(*read);
    if (event.window) command.source_window = *event.window;
    // Reserving and queueing under one lock of the queue: the common case takes it once.
    auto sent = commands.try_send(std::move(command));
    if (sent) return {};
    store::GenericCommand& refused = sent.error().value;
    if (sent.error().is_closed()) {
        QLOG_ERROR(kLogTarget, "Failed to send command to the main actor, command channel is closed: {}",
                   store::debug_text(refused));
        return {base::fail("command channel closed"), std::nullopt};
    }
    QLOG_ERROR(kLogTarget, "Failed to send command to the main actor, command channel is busy: {}", store::debug_text(refused));
    return {base::Status{}, std::move(refused)};
}

// The actor's own commands carry the kind alone and wait for room.
rt::Task<base::Status> queue_command(CommandSender commands, store::CommandKind kind) {
    return send_waiting(std::move(commands), store::GenericCommand{.kind = std::move(kind)});
}

wm::WindowOptions main_window_options(wm::WindowContent content) {
    wm::WindowOptions options;
    options.root = "main";
    options.size = wm::LogicalSize{1200, 800};
    options.min_size = wm::LogicalSize{600, 600};
    options.title = std::nullopt;  // the manager then uses the application's name
    options.content = std::move(content);
    return options;
}

rt::Task<base::Status> create_main_window(SharedState state, rt::oneshot::Sender<WindowId> reply) {
    if (state->main_window) {
        QLOG_DEBUG(kLogTarget, "Requested to create main window, but it is already created");
        co_return base::Status{};  // the reply is dropped unanswered
    }
    auto content = webview_source(state->ui_target);
    if (!content) co_return std::unexpected(std::move(content.error()));
    auto creating = state->manager.create_window(main_window_options(std::move(*content)));
    auto created = co_await std::move(creating);
    if (!created) co_return base::fail(created.error().to_error().context("Failed to create main window"));
    if (!*created) co_return std::unexpected(std::move(created->error()));
    const WindowId id = **created;
    state->main_window = TrackedWindow{id, true};
    if (!std::move(reply).send(id)) co_return base::fail(fmt::format("Failed to send window ID to the main actor: {}", id));
    co_return base::Status{};
}

rt::Task<base::Status> handle_request(SharedState state, WindowActorRequest request) {
    if (auto* create = std::get_if<requests::CreateMainWindow>(&request)) {
        auto creating = create_main_window(state, std::move(create->reply));
        co_return co_await std::move(creating);
    }
    if (std::holds_alternative<requests::ActivateMainWindow>(request)) {
        if (state->main_window)
            state->manager.activate(state->main_window->id);
        else
            QLOG_WARN(kLogTarget, "Requested to activate main window, but it is not created yet");
    } else if (std::holds_alternative<requests::Exit>(request)) {
        state->manager.exit();
    } else {
        state->manager.open_devtools();
    }
    co_return base::Status{};
}

rt::Task<base::Status> handle_manager_event(SharedState state, wm::ManagerEvent event) {
    if (auto* open = std::get_if<wm::events::OpenFileRequested>(&event)) {
        store::CommandKind::RequestProjectOpen command{base::to_utf8_lossy(open->path.native()), std::nullopt, false};
        auto queueing = queue_command(state->commands, std::move(command));
        co_return co_await std::move(queueing);
    }
    if (auto* link = std::get_if<wm::events::DeepLinkRequested>(&event)) {
        auto queueing = queue_command(state->commands, store::CommandKind::RequestDeepLinkOpen{{link->url}});
        co_return co_await std::move(queueing);
    }
    if (auto* close = std::get_if<wm::events::CloseWindowRequested>(&event)) {
        if (state->main_window && state->main_window->id == close->window) {
            auto queueing = queue_command(state->commands, store::CommandKind::RequestExit{});
            co_return co_await std::move(queueing);
        }
        state->manager.close(close->window);
        co_return base::Status{};
    }
    if (auto* critical = std::get_if<wm::events::CriticalError>(&event)) {
        QLOG_ERROR(kLogTarget, "Critical window error: {}", critical->message);
        error_reporting::capture_error_with_message(base::Error(critical->message), "Critical window error");
        co_return base::Status{};
    }
    if (auto* visibility = std::get_if<wm::events::WindowVisibilityChanged>(&event)) {
        if (state->main_window && state->main_window->id == visibility->window)
            state->main_window->visible = visibility->visible;
        co_return base::Status{};
    }
    if (auto* closed = std::get_if<wm::events::WindowClosed>(&event)) {
        if (state->main_window && state->main_window->id == closed->window) state->main_window.reset();
        if (auto sent = state->events.send(events::WindowClosed{closed->window}); !sent)
            co_return base::fail("Failed to send window closed event to the main actor: " + sent.error().to_error().message());
    }
    co_return base::Status{};
}

// A broadcast branch that yielded no item: a lag is logged and skipped, a close ends the loop.
template <class T>
bool broadcast_ended(const std::expected<T, rt::broadcast::RecvError>& next, std::string_view lagged,
                     std::string_view closed) {
    if (next.error().is_lagged()) {
        QLOG_WARN(kLogTarget, "{}", lagged);
        return false;
    }
    QLOG_ERROR(kLogTarget, "{}", closed);
    return true;
}

struct LoopSources {
    rt::mpsc::Receiver<WindowActorRequest> requests;
    rt::broadcast::Receiver<wm::ManagerEvent> manager_events;
    rt::broadcast::Receiver<wm::IPCWebEvent> page_messages;
    rt::ShutdownSignal signal;
};

rt::Task<void> window_actor_loop(SharedState state, LoopSources sources) {
    for (;;) {
        auto request = sources.requests.recv();
        auto manager_event = sources.manager_events.recv();
        auto page_message = sources.page_messages.recv();
        auto stop = sources.signal.wait_for_termination();
        auto either = rt::select(request, manager_event, page_message, stop);
        auto ready = co_await either;
        if (ready.index() == 0) {
            std::optional<WindowActorRequest>& next = std::get<0>(ready);
            if (!next) {
                QLOG_ERROR(kLogTarget, "Window actor channel closed");
                break;
            }
            auto handling = handle_request(state, std::move(*next));
            if (auto handled = co_await std::move(handling); !handled)
                report_failure("Failed to handle window actor request: ", handled.error());
        } else if (ready.index() == 1) {
            auto& next = std::get<1>(ready);
            if (!next) {
                if (broadcast_ended(next, "Window manager event channel lagged", "Window manager event channel closed"))
                    break;
                continue;
            }
            auto handling = handle_manager_event(state, std::move(*next));
            if (auto handled = co_await std::move(handling); !handled)
                report_failure("Failed to handle window manager event: ", handled.error());
        } else if (ready.index() == 2) {
            auto& next = std::get<2>(ready);
            if (!next) {
                if (broadcast_ended(next, "IPC event channel lagged", "IPC event channel closed")) break;
                continue;
            }
            // The common case costs one reservation and no task of its own.
            ForwardAttempt attempt = try_forward(state->commands, std::move(*next));
            if (attempt.waiting) {
                auto waiting = send_waiting(state->commands, std::move(*attempt.waiting));
                attempt.status = co_await std::move(waiting);
            }
            if (!attempt.status) report_failure("Failed to handle IPC event: ", attempt.status.error());
        } else {
            QLOG_INFO(kLogTarget, "Window actor shutdown requested, exiting actor loop.");
            break;
        }
    }
    sources.signal.complete();
}

}  // namespace

rt::Task<base::Result<WindowId>> WindowActorHandle::create_main_window() const { return request_main_window(requests); }
rt::Task<base::Status> WindowActorHandle::activate_main_window() const {
    return send_request(requests, requests::ActivateMainWindow{});
}
rt::Task<base::Status> WindowActorHandle::exit() const { return send_request(requests, requests::Exit{}); }
rt::Task<base::Status> WindowActorHandle::open_devtools() const { return send_request(requests, requests::OpenDevtools{}); }
rt::Task<void> WindowActorHandle::shutdown() const { return shut_down(signal); }

base::Result<WindowActorHandle> spawn_window_actor(wm::WindowManagerHandle manager, CommandSender commands,
                                                   UiTarget ui_target) {
    auto [tx, rx] = rt::mpsc::channel<WindowActorRequest>(kRequestCapacity);
    auto events = rt::broadcast::channel<WindowActorEvent>(kEventCapacity).first;
    rt::ShutdownSignal signal;
    // Subscribed here, before the loop's task exists.
    LoopSources sources{std::move(rx), manager.subscribe_events(), manager.subscribe_page_messages(), signal};
    auto state = std::make_shared<WindowActorState>(
        WindowActorState{std::move(manager), std::move(commands), ui_target, events, std::nullopt});
    rt::spawn(window_actor_loop(std::move(state), std::move(sources)));
    return WindowActorHandle{std::move(tx), std::move(events), std::move(signal)};
}

}  // namespace quenda::process::main::runtime::actors::window
