/*
 * Keeps a window's page in step with the store. create_window() makes the window, sends it a full
 * snapshot and spawns forward_store_updates(), which turns each store update into an IPC message
 * until the window closes or delivery ends. The forwarder listens to two broadcasts, store updates
 * and window actor events, and both can lead to a fresh snapshot: a lag on the first, a request on
 * the second.
 */
#include "process/main/runtime/actors/window/state_delivery.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/store/commands.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::window {
namespace wm = quenda::window;

namespace {

void send_payload(const wm::WindowManagerHandle& manager, WindowId window, const store::MainEventPayload& payload) {
    manager.send_ipc_message(window, store::main_event_to_value(payload));
}

// A fresh copy under the store's read lock, shared by the payload.
rt::Task<void> send_snapshot(wm::WindowManagerHandle manager, store::StoreLock store, WindowId window) {
    // The manager, store and window id are taken by value, so the task holds what it needs while
    // it waits for the copy.
    auto taking = store::view::snapshot(std::move(store));
    store::Store snapshot = co_await std::move(taking);
    store::MainEventPayload payload = store::MainEventPayload::StoreSnapshot{store::SharedStore(std::move(snapshot))};
    send_payload(manager, window, payload);
}

// A store update for the page; false once the store's broadcast or the window manager's loop has
// ended (the program is ending: no page is left to take it).
rt::Task<bool> forward_update(wm::WindowManagerHandle manager, store::StoreManager store_manager, WindowId window,
                              std::expected<store::StoreUpdate, rt::broadcast::RecvError> next) {
    // Checked before the update is looked at, so nothing is sent, not even a snapshot after a lag,
    // once the window loop has ended.
    if (manager.loop_ended()) co_return false;
    if (!next) {
        // After a lag some updates are gone for good, and later patches would build on records the
        // page lacks. A whole snapshot makes up for them, and the true result keeps the forwarder
        // running.
        if (next.error().is_lagged()) {
            QLOG_WARN(kLogTarget, "Window actor lagged store updates: {}, resending snapshot...", next.error().skipped);
            auto sending = send_snapshot(manager, store_manager.store(), window);
            co_await std::move(sending);
            co_return true;
        }
        QLOG_ERROR(kLogTarget, "Failed to receive store update in window actor: {}", next.error().to_error().message());
        co_return false;
    }
    // The update is owned here, so its records are moved into the payload rather than copied.
    if (auto* records = std::get_if<std::vector<store::GenericPatchRecord>>(&next->value)) {
        store::MainEventPayload payload = store::MainEventPayload::StorePatch{std::move(*records)};
        send_payload(manager, window, payload);
    } else {
        auto& history = std::get<store::HistoryUpdate>(next->value);
        store::MainEventPayload payload =
            store::MainEventPayload::HistoryUpdate{std::move(history.project_id), history.undo, history.redo};
        send_payload(manager, window, payload);
    }
    co_return true;
}

}  // namespace

rt::Task<base::Result<WindowId>> create_window(wm::WindowManagerHandle manager, store::StoreManager store_manager,
                                               rt::broadcast::Sender<WindowActorEvent> events, wm::WindowOptions options) {
    auto creating = manager.create_window(std::move(options));
    auto created = co_await std::move(creating);
    if (!created) co_return base::fail(created.error().to_error());
    // The outer result tells whether the manager answered at all, the inner one whether it could
    // create the window.
    if (!*created) co_return std::unexpected(std::move(created->error()));
    const WindowId window = **created;

    // Because this comes before the snapshot, an update made in between can be in the snapshot and
    // also wait in the queue.
    auto updates = store_manager.subscribe();
    auto sending = send_snapshot(manager, store_manager.store(), window);
    co_await std::move(sending);
    auto window_events = events.subscribe();
    // The forwarder takes over both handles and both receivers; only the window id is still needed
    // here.
    rt::spawn(forward_store_updates(std::move(manager), std::move(store_manager), std::move(updates),
                                    std::move(window_events), window));
    co_return window;
}

// Each round waits for whichever comes first, a store update or a window event. Events are dealt
// with inside the loop and start the next round; updates fall through to forward_update(), which
// decides whether to go on.
rt::Task<void> forward_store_updates(wm::WindowManagerHandle manager, store::StoreManager store_manager,
                                     rt::broadcast::Receiver<store::StoreUpdate> updates,
                                     rt::broadcast::Receiver<WindowActorEvent> window_events, WindowId window) {
    bool window_events_open = true;
    for (;;) {
        std::expected<store::StoreUpdate, rt::broadcast::RecvError> update;
        if (window_events_open) {
            auto next_update = updates.recv();
            auto next_event = window_events.recv();
            auto either = rt::select(next_update, next_event);
            auto ready = co_await either;
            // Index 1 is the window event, following the order of the arguments to select.
            if (ready.index() == 1) {
                auto& event = std::get<1>(ready);
                if (!event) {
                    // A lag is ignored; a closed broadcast is polled no more.
                    if (!event.error().is_lagged()) window_events_open = false;
                    continue;
                }
                // The broadcast is shared, so events that carry another window's id are passed
                // over.
                if (auto* stale = std::get_if<events::StaleSnapshot>(&*event); stale && stale->window_id == window) {
                    QLOG_WARN(kLogTarget, "Received stale snapshot request for window {}, sending snapshot...", window);
                    auto sending = send_snapshot(manager, store_manager.store(), window);
                    co_await std::move(sending);
                } else if (auto* closed = std::get_if<events::WindowClosed>(&*event); closed && closed->window_id == window) {
                    QLOG_DEBUG(kLogTarget, "Window closed: {}, exiting...", window);
                    co_return;
                }
                continue;
            }
            update = std::move(std::get<0>(ready));
        } else {
            // With the event broadcast closed, WindowClosed can no longer arrive, and only
            // forward_update() returning false ends the loop.
            auto next_update = updates.recv();
            update = co_await std::move(next_update);
        }
        auto forwarding = forward_update(manager, store_manager, window, std::move(update));
        // Awaited before the next receive, so messages leave in the order the updates came, with a
        // lag's snapshot ahead of later patches.
        const bool going_on = co_await std::move(forwarding);
        if (!going_on) co_return;
    }
}

}  // namespace quenda::process::main::runtime::actors::window
