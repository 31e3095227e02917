#pragma once

// The application's menus as the window manager receives them: a tree of items with text ids,
// labels, states, accelerators and two membership flags (primary: the menu every window is set
// up with; secondary: the pop-up the page asks for). The commands behind the ids stay with the
// menu actor, which receives the ids of chosen items back as MenuClicked.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenda::window {

// A shortcut as the menu describes it: modifiers and a key-code name such as "KeyZ", "Digit1" or
// "F5". cmd_or_control is the platform's command-or-control modifier: Control here.
struct MenuItemAccellerator {
    bool shift = false;
    bool meta = false;
    bool alt = false;
    bool control = false;
    bool cmd_or_control = false;
    std::string key;
    friend bool operator==(const MenuItemAccellerator&, const MenuItemAccellerator&) = default;
};

// Items whose action the native menu performs itself.
enum class BuiltinMenuItem : std::uint8_t { About, Services, Hide, HideOthers, ShowAll, Cut, Copy, Paste };

struct WindowMenuItem;

namespace menu_items {
struct Item {
    std::string id;
    std::string label;
    bool enabled = true;
    bool primary = false;
    bool secondary = false;
    std::optional<MenuItemAccellerator> accelerator;
    friend bool operator==(const Item&, const Item&) = default;
};
struct Submenu {
    std::string label;
    bool enabled = true;
    bool primary = false;
    bool secondary = false;
    std::vector<WindowMenuItem> items;
    friend bool operator==(const Submenu&, const Submenu&) = default;
};
struct Separator {
    bool primary = false;
    bool secondary = false;
    friend bool operator==(const Separator&, const Separator&) = default;
};
struct Checkbox {
    std::string id;
    std::string label;
    bool enabled = true;
    bool checked = false;
    bool primary = false;
    bool secondary = false;
    std::optional<MenuItemAccellerator> accelerator;
    friend bool operator==(const Checkbox&, const Checkbox&) = default;
};
struct Builtin {
    BuiltinMenuItem item = BuiltinMenuItem::About;
    std::string label;
    bool enabled = true;
    bool primary = false;
    bool secondary = false;
    friend bool operator==(const Builtin&, const Builtin&) = default;
};
}  // namespace menu_items

// Two items are equal when they are the same variant with equal fields, children included.
struct WindowMenuItem {
    std::variant<menu_items::Item, menu_items::Submenu, menu_items::Separator, menu_items::Checkbox,
                 menu_items::Builtin>
        value;
    friend bool operator==(const WindowMenuItem&, const WindowMenuItem&) = default;
};

using WindowMenu = std::vector<WindowMenuItem>;

}  // namespace quenda::window
