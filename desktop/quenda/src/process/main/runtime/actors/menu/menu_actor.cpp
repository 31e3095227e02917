/*
 * Runs one task that waits on three sources at once: requests from handles, store updates and
 * window events. A store patch rebuilds the menu and, if it differs, splits it into window items
 * and a table from id to command; a click looks its id up in the tables and queues what it finds.
 * The tables and the last menu are touched only from that task, one message at a time, which is
 * why they need no lock. Handles share nothing with it but the request queue.
 */
#include "process/main/runtime/actors/menu/menu_actor.hpp"

#include "process/main/runtime/actors/menu/app_menu.hpp"
#include "process/main/runtime/actors/queue.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace quenda::process::main::runtime::actors::menu {
namespace {

namespace wm = quenda::window;

// What the loop owns besides its receivers.
struct MenuActor {
    // The application menu last handed to the window actor; empty until the first patch.
    std::vector<store::MenuItem> current_app_menu;
    store::StoreManager store_manager;
    window::WindowActorHandle window;
    CommandSender commands;
    // Replaced whole with each menu, never merged.
    MenuCommands app_commands;
    // Kept until the next context menu replaces it, as nothing here reports that a menu was
    // dismissed.
    MenuCommands context_commands;
    // Cancelled once the quit has begun.
    rt::CancellationToken quitting;
};

using SharedActor = std::shared_ptr<MenuActor>;

// Mapped name by name, so the two enumerations need not share an order or values.
constexpr wm::BuiltinMenuItem window_builtin(store::BuiltinMenuItem item) {
    switch (item) {
        case store::BuiltinMenuItem::About: return wm::BuiltinMenuItem::About;
        case store::BuiltinMenuItem::Services: return wm::BuiltinMenuItem::Services;
        case store::BuiltinMenuItem::Hide: return wm::BuiltinMenuItem::Hide;
        case store::BuiltinMenuItem::HideOthers: return wm::BuiltinMenuItem::HideOthers;
        case store::BuiltinMenuItem::ShowAll: return wm::BuiltinMenuItem::ShowAll;
        case store::BuiltinMenuItem::Cut: return wm::BuiltinMenuItem::Cut;
        case store::BuiltinMenuItem::Copy: return wm::BuiltinMenuItem::Copy;
        case store::BuiltinMenuItem::Paste: return wm::BuiltinMenuItem::Paste;
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new enumerator is left unmapped.
    return wm::BuiltinMenuItem::About;
}

// A modifier the page leaves out is off.
std::optional<wm::MenuItemAccellerator> window_accelerator(const std::optional<store::MenuItemAccellerator>& accelerator) {
    // No accelerator stays none, rather than becoming one with every modifier off. Undo's arrives
    // with only cmd_or_control set and the key "KeyZ", and leaves the same way.
    if (!accelerator) return std::nullopt;
    return wm::MenuItemAccellerator{accelerator->shift.value_or(false),   accelerator->meta.value_or(false),
                                    accelerator->alt.value_or(false),     accelerator->control.value_or(false),
                                    accelerator->cmd_or_control.value_or(false), accelerator->key};
}

// Each nesting level fills its own `out`, but all levels share one `commands` table, so an id
// repeated in different submenus still clashes and the entry visited last wins.
void convert_into(const std::vector<store::MenuItem>& items, wm::WindowMenu& out, MenuCommands& commands) {
    for (const store::MenuItem& entry : items) {
        if (const auto* item = entry.get_if<store::MenuItem::Item>()) {
            // Stores a copy, so the table does not depend on the menu it was built from. Disabled
            // items are entered too.
            commands.insert_or_assign(item->id, *item->command);
            out.push_back({wm::menu_items::Item{item->id, item->label, item->enabled, item->primary, item->secondary,
                                                window_accelerator(item->accelerator)}});
        } else if (const auto* submenu = entry.get_if<store::MenuItem::Submenu>()) {
            // The children are converted before the submenu is moved into the list. The submenu
            // itself has no id and gets no table entry.
            wm::menu_items::Submenu converted{submenu->label, submenu->enabled, submenu->primary, submenu->secondary, {}};
            convert_into(submenu->items, converted.items, commands);
            out.push_back({std::move(converted)});
        } else if (const auto* builtin = entry.get_if<store::MenuItem::Builtin>()) {
            out.push_back({wm::menu_items::Builtin{window_builtin(builtin->item), builtin->label, builtin->enabled,
                                                   builtin->primary, builtin->secondary}});
        } else if (const auto* checkbox = entry.get_if<store::MenuItem::Checkbox>()) {
            // Only the command is kept for a click; the checked flag is passed on as given and is
            // not flipped here.
            commands.insert_or_assign(checkbox->id, *checkbox->command);
            out.push_back({wm::menu_items::Checkbox{checkbox->id, checkbox->label, checkbox->enabled, checkbox->checked,
                                                    checkbox->primary, checkbox->secondary,
                                                    window_accelerator(checkbox->accelerator)}});
        } else if (const auto* separator = entry.get_if<store::MenuItem::Separator>()) {
            out.push_back({wm::menu_items::Separator{separator->primary, separator->secondary}});
        }
    }
}

// Rebuilds the application menu under the store's read lock and hands it on only when it
// changed. The new menu is kept before it is sent, so a menu the window actor could not take
// is not offered again until the state changes it.
rt::Task<base::Status> refresh_app_menu(SharedActor actor) {
    // Declared outside the block so that the result outlives the read guard.
    base::Result<std::vector<store::MenuItem>> built;
    {
        // The lock covers the build alone. It is released before the menu is sent, so waiting on
        // the window actor's queue does not hold up writers to the store.
        auto reading = actor->store_manager.store()->read();
        auto guard = co_await std::move(reading);
        built = build_app_menu(*guard);
    }
    // The last menu and its table stay as they were, so clicks on it still resolve.
    if (!built) co_return std::unexpected(std::move(built.error()));
    if (*built == actor->current_app_menu) co_return base::Status{};
    // Converted before the next line moves the menu out of `built`.
    ConvertedMenu converted = convert_menu(*built);
    actor->current_app_menu = std::move(*built);
    // From here a click on the older menu is matched against the new table: an id both menus have
    // sends the new command, and an id that is gone sends nothing.
    actor->app_commands = std::move(converted.commands);
    auto sending = actor->window.update_app_menu(std::move(converted.items));
    co_return co_await std::move(sending);
}

// The application menu's command first, then the context menu's: an id in both sends two.
// Ids match whole; nothing is read out of them.
rt::Task<base::Status> handle_click(SharedActor actor, std::string id) {
    QLOG_DEBUG(kLogTarget, "Received menu item clicked event: {}", id);
    // Pointers to the actor's own tables. They and the iterators into them survive the awaits
    // below, because the shared pointer keeps the actor alive and the loop replaces no table until
    // this click is done.
    const std::array<const MenuCommands*, 2> tables{&actor->app_commands, &actor->context_commands};
    for (const MenuCommands* table : tables) {
        const auto found = table->find(id);
        // An id found in neither table queues nothing and still counts as success.
        if (found == table->end()) continue;
        auto sending = queue_request(actor->commands, found->second);
        auto sent = co_await std::move(sending);
        // A failed send ends the click, so the second table is not tried.
        if (!sent) co_return sent;
    }
    co_return base::Status{};
}

rt::Task<base::Status> handle_request(SharedActor actor, MenuActorRequest request) {
    if (auto* context = std::get_if<requests::ShowContextMenu>(&request)) {
        ConvertedMenu converted = convert_menu(context->menu.items);
        // The previous context menu's commands go before the window actor has the new one.
        actor->context_commands = std::move(converted.commands);
        auto showing = actor->window.show_context_menu(context->window_id, std::move(converted.items));
        co_return co_await std::move(showing);
    }
    // Just the window id goes along; the menu's contents went earlier through update_app_menu. The
    // request has only two alternatives, so this get matches once the check above has failed.
    auto showing = actor->window.show_menu(std::get<requests::ShowMenu>(request).window_id);
    co_return co_await std::move(showing);
}

// Owned by the loop's coroutine and released when it ends, which is what makes later calls on the
// handles fail.
struct LoopSources {
    rt::mpsc::Receiver<MenuActorRequest> requests;
    rt::broadcast::Receiver<store::StoreUpdate> store_updates;
    rt::broadcast::Receiver<window::WindowActorEvent> window_events;
};

// The loop ends when a channel closes, when window events lag, or when the window actor refuses a
// request. A lag in store updates, a failed refresh and a failed click are logged and the loop
// goes on.
rt::Task<void> menu_actor_loop(SharedActor actor, LoopSources sources) {
    for (;;) {
        auto request = sources.requests.recv();
        auto update = sources.store_updates.recv();
        auto event = sources.window_events.recv();
        // The index of the result follows the argument order: 0 for a request, 1 for a store
        // update, 2 for a window event.
        auto either = rt::select(request, update, event);
        auto ready = co_await either;
        if (ready.index() == 0) {
            auto& next = std::get<0>(ready);
            // Empty once every handle is gone and the queue has been drained.
            if (!next) {
                QLOG(channel_end_level(actor->quitting), kLogTarget, "Menu actor channel closed");
                break;
            }
            auto handling = handle_request(actor, std::move(*next));
            // Without the window actor there is nothing left to do.
            auto handled = co_await std::move(handling);
            if (!handled) break;
        } else if (ready.index() == 1) {
            auto& next = std::get<1>(ready);
            if (!next) {
                if (next.error().is_closed()) {
                    QLOG(channel_end_level(actor->quitting), kLogTarget, "Failed to receive store update in menu actor: {}",
                         next.error().to_error().message());
                    break;
                }
                // Missed updates cost nothing, because the refresh below reads the whole state
                // rather than the update: after five lost patches a single rebuild catches up.
                QLOG_WARN(kLogTarget, "Menu actor lagged store updates: {}, refreshing menu...", next.error().skipped);
            } else if (next->history()) {
                // Undo and redo counts never change the menu.
                continue;
            }
            auto refreshing = refresh_app_menu(actor);
            auto refreshed = co_await std::move(refreshing);
            // At the quit the window actor may have gone before this actor's queue closes.
            if (!refreshed)
                QLOG(channel_end_level(actor->quitting), kLogTarget, "Failed to handle store update in menu actor: {}",
                     refreshed.error().message());
        } else {
            auto& next = std::get<2>(ready);
            if (!next) {
                // A lag loses clicks, which cannot be made up: the actor stops as on a close.
                QLOG(channel_end_level(actor->quitting), kLogTarget, "Failed to receive window event in menu actor: {}",
                     next.error().to_error().message());
                break;
            }
            auto* clicked = std::get_if<window::events::MenuItemClicked>(&*next);
            // The window actor's other events share this channel and are passed over.
            if (!clicked) continue;
            auto handling = handle_click(actor, std::move(clicked->item_id));
            auto handled = co_await std::move(handling);
            if (!handled) QLOG_ERROR(kLogTarget, "Failed to handle window event in menu actor: {}", handled.error().message());
        }
    }
}

}  // namespace

// Starts from an empty list and table. The File menu without a project gives one top-level item
// with three children, and two commands: the separator and the submenu add none.
ConvertedMenu convert_menu(const std::vector<store::MenuItem>& items) {
    ConvertedMenu converted;
    convert_into(items, converted.items, converted.commands);
    return converted;
}

rt::Task<base::Status> MenuActorHandle::show_menu(std::uint32_t window_id) const {
    // Success means queued, not shown. A later refusal by the window actor does not reach this
    // caller; it stops the loop.
    return queue_request(requests, MenuActorRequest(requests::ShowMenu{window_id}));
}

rt::Task<base::Status> MenuActorHandle::show_context_menu(store::Menu menu, std::uint32_t window_id) const {
    // The menu travels whole, commands included. They are split off when the loop takes the
    // request, so the table changes in the order requests are handled.
    return queue_request(requests, MenuActorRequest(requests::ShowContextMenu{std::move(menu), window_id}));
}

MenuActorHandle init_menu_actor(store::StoreManager store_manager, window::WindowActorHandle window, CommandSender commands,
                                rt::CancellationToken quitting) {
    auto [tx, rx] = rt::mpsc::channel<MenuActorRequest>(kRequestCapacity);
    // Subscribed here, before the loop's task exists.
    LoopSources sources{std::move(rx), store_manager.subscribe(), window.subscribe()};
    // The store manager and window handle are moved away here, so both subscriptions must have
    // been taken already.
    auto actor = std::make_shared<MenuActor>(MenuActor{.current_app_menu = {},
                                                       .store_manager = std::move(store_manager),
                                                       .window = std::move(window),
                                                       .commands = std::move(commands),
                                                       .app_commands = {},
                                                       .context_commands = {},
                                                       .quitting = std::move(quitting)});
    // Nothing waits for the task. The shared pointer is handed over, leaving the loop and the
    // handlers it awaits as the actor's only owners.
    rt::spawn(menu_actor_loop(std::move(actor), std::move(sources)));
    // This is the sole sender, so the handle and its copies decide how long the request channel
    // stays open; dropping the last of them ends the loop.
    return MenuActorHandle{std::move(tx)};
}

}  // namespace quenda::process::main::runtime::actors::menu
