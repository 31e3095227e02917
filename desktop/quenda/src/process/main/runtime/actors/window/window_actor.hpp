#pragma once

// The window actor: creates the main window, carries every page command to the command
// queue with its window as the source, turns the window manager's events into commands or
// into its own broadcast, and stops through its ShutdownSignal. The recorder and teleprompter
// windows, the invisibility lock, menus, audio statistics and the state delivery to the pages
// come later; until then their requests do not exist and their events are not acted on.

#include "process/main/ui_target.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/window/handle.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenda::process::main::runtime::actors::window {

using quenda::window::WindowId;

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::window";
inline constexpr std::size_t kRequestCapacity = 8;
inline constexpr std::size_t kEventCapacity = 32;

using CommandSender = rt::mpsc::Sender<store::GenericCommand>;

namespace requests {
struct CreateMainWindow {
    rt::oneshot::Sender<WindowId> reply;
};
struct ActivateMainWindow {};
struct Exit {};
struct OpenDevtools {};
}  // namespace requests

using WindowActorRequest =
    std::variant<requests::CreateMainWindow, requests::ActivateMainWindow, requests::Exit, requests::OpenDevtools>;

namespace events {
struct WindowClosed {
    WindowId window_id = 0;
    friend bool operator==(const WindowClosed&, const WindowClosed&) = default;
};
struct StaleSnapshot {
    WindowId window_id = 0;
    friend bool operator==(const StaleSnapshot&, const StaleSnapshot&) = default;
};
struct MenuItemClicked {
    std::string item_id;
    friend bool operator==(const MenuItemClicked&, const MenuItemClicked&) = default;
};
}  // namespace events

using WindowActorEvent = std::variant<events::WindowClosed, events::StaleSnapshot, events::MenuItemClicked>;

// Cloneable; clones share the queue, the broadcast and the signal.
struct WindowActorHandle {
    rt::mpsc::Sender<WindowActorRequest> requests;
    rt::broadcast::Sender<WindowActorEvent> events;
    rt::ShutdownSignal signal;

    // The main window's id; fails when the actor is gone or drops the reply (the creation
    // failed, or a main window already exists).
    [[nodiscard]] rt::Task<base::Result<WindowId>> create_main_window() const;
    [[nodiscard]] rt::Task<base::Status> activate_main_window() const;
    [[nodiscard]] rt::Task<base::Status> exit() const;
    [[nodiscard]] rt::Task<base::Status> open_devtools() const;
    [[nodiscard]] rt::broadcast::Receiver<WindowActorEvent> subscribe() const { return events.subscribe(); }
    // Asks the actor to stop and waits until its loop has ended.
    [[nodiscard]] rt::Task<void> shutdown() const;
};

struct TrackedWindow {
    WindowId id = 0;
    bool visible = false;
};

// What the loop owns besides its receivers.
struct WindowActorState {
    quenda::window::WindowManagerHandle manager;
    CommandSender commands;
    UiTarget ui_target = UiTarget::Bundled;
    rt::broadcast::Sender<WindowActorEvent> events;
    std::optional<TrackedWindow> main_window;
};

// Subscribes to the window manager's two broadcasts before the loop exists, so every event
// sent after it returns reaches the loop, then starts the loop on the current runtime.
base::Result<WindowActorHandle> spawn_window_actor(quenda::window::WindowManagerHandle manager, CommandSender commands,
                                                   UiTarget ui_target);

}  // namespace quenda::process::main::runtime::actors::window
