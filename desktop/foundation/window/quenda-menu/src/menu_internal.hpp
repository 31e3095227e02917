#pragma once

// What the model and the pop-ups share inside the library.

#include <quenda/menu/menu.hpp>

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <vector>

namespace quenda::menu {

struct MenuState {
    MenuState() = default;
    MenuState(const MenuState&) = delete;
    MenuState& operator=(const MenuState&) = delete;
    ~MenuState();

    std::uint32_t internal_id = 0;
    std::vector<RecordPtr> children;
    std::map<NativeWindow, MenuTheme> windows;
    std::shared_ptr<AcceleratorStore> accelerator_store = std::make_shared<AcceleratorStore>();
    GtkWidget* native_menu = nullptr;
};

std::uint32_t next_internal_id();

// The first record with this command number, depth first; a submenu matches itself before
// its children are searched.
RecordPtr find_record(const std::vector<RecordPtr>& children, std::uint32_t command_id);

// An item widget was activated in an open pop-up.
void note_chosen(std::uint32_t command_id);

// Adds or removes the dark class on the pop-up and every submenu below it.
void paint_dark(GtkWidget* menu, const std::vector<RecordPtr>& children, bool dark);

}  // namespace quenda::menu
