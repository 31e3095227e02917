#pragma once

// The application's menus on native menus: the primary menu, set up for every web view window
// (no menu bar is shown), and the secondary one, opened as a pop-up at the pointer when the page
// asks. Both follow the menu tree by difference: unchanged items keep their native items, and a
// submenu whose label stays is edited in place. One-off context menus are built from the tree
// of their request. Shortcuts the page reports are matched against the tree's accelerators and
// come back, like clicks, as MenuClicked. Everything here runs on the loop thread.

#include <quenda/base/error.hpp>
#include <quenda/menu/menu.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/window/menu_item.hpp>
#include <quenda/window/requests.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenda::window {

// Which of the two menus an item is built for.
enum class MenuFlag : std::uint8_t { Primary, Secondary };

class AppMenu {
public:
    explicit AppMenu(std::shared_ptr<const rt::broadcast::Sender<ManagerEvent>> events);

    // Sets the primary menu up for the window; a failure is a warning.
    void init_for_window(menu::NativeWindow window) const;
    // Both menus in line with the tree, which becomes the current one. On failure the current
    // tree stays and the edits made so far remain; the secondary menu is left alone when the
    // primary failed.
    base::Status update(WindowMenu tree);
    // The secondary menu at the pointer over the window.
    void show_menu(menu::NativeWindow window) const;
    // MenuClicked for the first enabled item whose accelerator is the shortcut; "channel
    // closed" when nobody listens. No match is success.
    base::Status handle_shortcut(const requests::Shortcut& shortcut) const;

    [[nodiscard]] const WindowMenu& items() const { return items_; }
    [[nodiscard]] const menu::Menu& primary() const { return primary_; }
    [[nodiscard]] const menu::Menu& secondary() const { return secondary_; }

private:
    WindowMenu items_;
    menu::Menu primary_;
    menu::Menu secondary_;
    std::shared_ptr<const rt::broadcast::Sender<ManagerEvent>> events_;
};

// A new menu of every top-level item of the tree, whatever its flags (submenus keep their
// primary children).
base::Result<menu::Menu> build_context_menu(const WindowMenu& tree);
// That menu, opened at the pointer over the window and dropped once closed.
base::Status show_context_menu(const WindowMenu& tree, menu::NativeWindow window);

// The native item of a tree item, for the menu of `flag`; an accelerator key that is no key
// code is a warning and the item has none.
base::Result<menu::MenuItemRef> to_native_item(const WindowMenuItem& item, MenuFlag flag);
// The id of the first enabled item, depth first, whose accelerator is the shortcut.
std::optional<std::string> find_shortcut_item(const WindowMenuItem& item, const requests::Shortcut& shortcut);
bool accelerator_matches(const MenuItemAccellerator& accelerator, const requests::Shortcut& shortcut);

}  // namespace quenda::window
