/*
 * Builds menu descriptions from short calls and flattens a native menu into strings or numbers
 * that a test can compare whole. The builders nest, since submenu takes the entries that the
 * others return. On the reading side, shape descends into submenus while numbers stays at the
 * level it is given.
 */
#pragma once

// Menu trees written shortly, and the native menus read back as text.

#include <quenda/menu/menu.hpp>
#include <quenda/window/menu_item.hpp>

#include <string>
#include <vector>

namespace quenda::window::testing {

// With the defaults an entry is primary only; Flags{true, true} sets both.
struct Flags {
    bool primary = true;
    bool secondary = false;
};

inline WindowMenuItem item(std::string id, std::string label, Flags f = {}, std::optional<MenuItemAccellerator> accel = {},
                           bool enabled = true) {
    return {menu_items::Item{std::move(id), std::move(label), enabled, f.primary, f.secondary, std::move(accel)}};
}
inline WindowMenuItem check(std::string id, std::string label, bool checked, Flags f = {}) {
    // The fixed true and checked are both bools given by position, so swapping them would still
    // compile.
    return {menu_items::Checkbox{std::move(id), std::move(label), true, checked, f.primary, f.secondary, std::nullopt}};
}
inline WindowMenuItem submenu(std::string label, std::vector<WindowMenuItem> items, Flags f = {}, bool enabled = true) {
    return {menu_items::Submenu{std::move(label), enabled, f.primary, f.secondary, std::move(items)}};
}
inline WindowMenuItem separator(Flags f = {}) { return {menu_items::Separator{f.primary, f.secondary}}; }
inline MenuItemAccellerator ctrl(std::string key) { return {false, false, false, true, false, std::move(key)}; }

// "id" for items, the caption for predefined ones, "Label[...]" for submenus.
template <class Container>
std::vector<std::string> shape(const Container& container) {
    std::vector<std::string> out;
    for (const auto& ref : container.items()) {
        if (auto sub = ref.as_submenu()) {
            std::string text = ref.record().text + "[";
            const auto inner = shape(*sub);
            // Entries after the first get a comma: File holding open and a predefined entry
            // without text gives "File[open,-]", an empty File "File[]".
            for (std::size_t i = 0; i < inner.size(); ++i) text += (i ? "," : "") + inner[i];
            out.push_back(text + "]");
        } else if (ref.type() == menu::MenuItemType::Predefined) {
            out.push_back(ref.record().text.empty() ? "-" : ref.record().text);
        } else {
            out.push_back(ref.id());
        }
    }
    return out;
}

template <class Container>
std::vector<std::uint32_t> numbers(const Container& container) {
    std::vector<std::uint32_t> out;
    // A submenu adds its own internal id here, not those of its entries.
    for (const auto& ref : container.items()) out.push_back(ref.record().internal_id);
    return out;
}

}  // namespace quenda::window::testing
