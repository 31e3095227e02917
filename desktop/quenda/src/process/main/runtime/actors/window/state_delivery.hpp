#pragma once

// Each window the window actor creates gets the whole store as soon as it exists, then, for
// as long as it lives, every later update: the applied records, a project's undo and redo
// counts, and a fresh snapshot after a lag or when its page asks for one.

#include "process/main/runtime/actors/window/window_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/window/handle.hpp>

namespace quenda::process::main::runtime::actors::window {

// The window through the manager, then the snapshot to it (subscribed to the store first, so
// no update falls between), then its forwarder, detached. A creation error comes back as is;
// a reply channel closed unanswered as a closed-channel error.
[[nodiscard]] rt::Task<base::Result<WindowId>> create_window(quenda::window::WindowManagerHandle manager,
                                                             store::StoreManager store_manager,
                                                             rt::broadcast::Sender<WindowActorEvent> events,
                                                             quenda::window::WindowOptions options);

// Until the window's WindowClosed or the end of the store's broadcast. Once the window
// actor's broadcast has closed it is no longer polled.
[[nodiscard]] rt::Task<void> forward_store_updates(quenda::window::WindowManagerHandle manager,
                                                   store::StoreManager store_manager,
                                                   rt::broadcast::Receiver<store::StoreUpdate> updates,
                                                   rt::broadcast::Receiver<WindowActorEvent> window_events, WindowId window);

}  // namespace quenda::process::main::runtime::actors::window
