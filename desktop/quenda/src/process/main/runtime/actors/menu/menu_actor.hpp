#pragma once

// The menu actor: the command side of the native menus. It keeps the application menu in step
// with the state (rebuilt on every patch, sent to the window actor only when it changed),
// hands the page's context menus to the window actor, and turns a chosen item's id back into
// the command the item carries, which it queues. Commands never leave the actor: the window
// manager gets ids, labels, flags and accelerators, and the actor keeps, for the application
// menu and for the last context menu, a table from item id to command.

#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/window/menu_item.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::menu {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::menu";
inline constexpr std::size_t kRequestCapacity = 8;

namespace requests {
struct ShowContextMenu {
    store::Menu menu;
    std::uint32_t window_id = 0;
};
struct ShowMenu {
    std::uint32_t window_id = 0;
};
}  // namespace requests

using MenuActorRequest = std::variant<requests::ShowContextMenu, requests::ShowMenu>;

// Cloneable. Each call returns once its request is queued, waiting for room; it fails with
// "channel closed" once the actor has stopped.
struct MenuActorHandle {
    rt::mpsc::Sender<MenuActorRequest> requests;

    // The application menu's pop-up over that window.
    [[nodiscard]] rt::Task<base::Status> show_menu(std::uint32_t window_id) const;
    [[nodiscard]] rt::Task<base::Status> show_context_menu(store::Menu menu, std::uint32_t window_id) const;
};

// Item id to the command the item carries, matched on the whole id.
using MenuCommands = std::unordered_map<std::string, store::GenericCommand, base::FxHash, std::equal_to<>>;

// A menu as the window manager receives it, and the commands its ids stand for.
struct ConvertedMenu {
    quenda::window::WindowMenu items;
    MenuCommands commands;
};

// Depth first, one window item per menu item with the same labels, flags and nesting; of two
// items with one id the later one's command is kept.
[[nodiscard]] ConvertedMenu convert_menu(const std::vector<store::MenuItem>& items);

// Subscribes to the store's updates and the window actor's events before the loop exists, then
// starts the loop on the current runtime; it builds nothing until the first patch. Cannot fail.
// Once `quitting` is cancelled, its channels closing are its stop, not a fault.
[[nodiscard]] MenuActorHandle init_menu_actor(store::StoreManager store_manager, window::WindowActorHandle window,
                                              CommandSender commands, rt::CancellationToken quitting = {});

}  // namespace quenda::process::main::runtime::actors::menu
