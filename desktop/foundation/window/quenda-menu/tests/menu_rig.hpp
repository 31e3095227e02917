#pragma once

// GTK on the test program's Xvfb, and what the tests read from the menus' widgets.

#include <quenda/menu/menu.hpp>
#include <quenda/testing/xvfb.hpp>

#include <gtk/gtk.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

namespace quenda::menu::testing {

inline quenda::testing::Xvfb& x_server() {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("GDK_SCALE");
    ::unsetenv("GDK_DPI_SCALE");
    ::unsetenv("GTK_THEME");
    return quenda::testing::Xvfb::shared(1024, 768);
}

inline void start_gtk() {
    x_server();
    static const bool started = gtk_init_check(nullptr, nullptr);
    (void)started;
}

// The caption and accelerator texts of an item's widget, as shown.
inline std::pair<std::string, std::string> shown_texts(GtkWidget* item) {
    std::pair<std::string, std::string> texts;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(item));
    if (!box || !GTK_IS_BOX(box)) return texts;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    int index = 0;
    for (GList* at = children; at; at = at->next, ++index) {
        const char* text = gtk_label_get_text(GTK_LABEL(at->data));
        (index == 0 ? texts.first : texts.second) = text ? text : "";
    }
    g_list_free(children);
    return texts;
}

// The item widgets of a GtkMenu, in order.
inline std::vector<GtkWidget*> menu_widgets(GtkWidget* menu) {
    std::vector<GtkWidget*> widgets;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* at = children; at; at = at->next) widgets.push_back(GTK_WIDGET(at->data));
    g_list_free(children);
    return widgets;
}

// The ids of a container's items, in order.
template <class Container>
std::vector<std::string> ids_of(const Container& container) {
    std::vector<std::string> ids;
    for (const auto& item : container.items()) ids.push_back(item.id());
    return ids;
}

}  // namespace quenda::menu::testing
