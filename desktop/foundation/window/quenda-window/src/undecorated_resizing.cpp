/*
 * Lets the user resize an undecorated window by dragging its edges. A drawing area laid over the
 * window's content takes the pointer only in a ring along the edges, and a press there can start a
 * resize drag. The ring is computed anew when the area is allocated or the window's maximized
 * state changes.
 */
#include "webview_window.hpp"

#include <gtk/gtk.h>

#include <cstring>

namespace quenda::window::native {
namespace {

constexpr const char* kBorderName = "LUMET_DRAG_RESIZE_WINDOW";

GtkWidget* find_border(GtkWidget* overlay) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    GtkWidget* found = nullptr;
    for (GList* it = children; it && !found; it = it->next)
        if (std::strcmp(gtk_widget_get_name(GTK_WIDGET(it->data)), kBorderName) == 0) found = GTK_WIDGET(it->data);
    // Frees the list alone; the widgets stay the overlay's, so the pointer returned is borrowed.
    g_list_free(children);
    return found;
}

bool maximized(GtkWidget* border) {
    GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(border));
    // A toplevel not yet realized has no GdkWindow and counts as not maximized.
    return top && (gdk_window_get_state(top) & GDK_WINDOW_STATE_MAXIMIZED);
}

// Only the ring along the edges takes the pointer; inside it the content does. None at all
// while the window is maximized.
void shape_ring(GtkWidget* border) {
    GtkAllocation a;
    gtk_widget_get_allocation(border, &a);
    cairo_region_t* ring = cairo_region_create();
    if (!maximized(border)) {
        const cairo_rectangle_int_t whole{0, 0, a.width, a.height};
        cairo_region_union_rectangle(ring, &whole);
        const int b = window_system::kResizeBorder;
        // If b were 5, an area of 100 by 50 would get a hole of 90 by 40 at (5, 5); one only 10
        // wide or high would get none and take the pointer everywhere.
        if (a.width > 2 * b && a.height > 2 * b) {
            const cairo_rectangle_int_t hole{b, b, a.width - 2 * b, a.height - 2 * b};
            cairo_region_subtract_rectangle(ring, &hole);
        }
    }
    // While maximized the region is empty, so no pointer input lands here; a null region would
    // instead clear the shape and open the whole area to input.
    gtk_widget_input_shape_combine_region(border, ring);
    cairo_region_destroy(ring);
}

void on_border_allocate(GtkWidget* border, GdkRectangle*, gpointer) { shape_ring(border); }

gboolean on_parent_state(GtkWidget*, GdkEventWindowState* event, gpointer border) {
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) shape_ring(GTK_WIDGET(border));
    return FALSE;
}

// The ring takes every press: a window that is not resizable leaves it inert, and a press
// where opposite edges meet starts nothing.
gboolean on_border_press(GtkWidget* border, GdkEventButton* event, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(border);
    if (!GTK_IS_WINDOW(top) || !gtk_window_get_resizable(GTK_WINDOW(top))) return TRUE;
    GtkAllocation a;
    gtk_widget_get_allocation(border, &a);
    if (const auto edge = window_system::press_resize_edge(*event, a.width, a.height))
        window_system::begin_resize_drag(top, *edge, *event);
    return TRUE;
}

}  // namespace

GtkWidget* attach_undecorated_resizing(const window_system::Window& window) {
    GtkWidget* top = window.gtk_widget();
    GtkWidget* overlay = top ? gtk_bin_get_child(GTK_BIN(top)) : nullptr;
    if (!overlay || !GTK_IS_OVERLAY(overlay)) return nullptr;
    // A repeated call for the same window gets the border already there, so no second ring is
    // stacked on it.
    if (GtkWidget* attached = find_border(overlay)) return attached;
    GtkWidget* border = gtk_drawing_area_new();
    gtk_widget_set_name(border, kBorderName);
    gtk_widget_add_events(border, GDK_BUTTON_PRESS_MASK);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), border);
    // The overlay's own layer lets the pointer through; the ring's shape decides.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), border, TRUE);
    g_signal_connect(border, "size-allocate", G_CALLBACK(&on_border_allocate), nullptr);
    g_signal_connect(border, "button-press-event", G_CALLBACK(&on_border_press), nullptr);
    // Tied to the border's lifetime: the handler on the window goes when the border is finalized,
    // so it is not called with a dangling pointer.
    g_signal_connect_object(top, "window-state-event", G_CALLBACK(&on_parent_state), border, GConnectFlags(0));
    gtk_widget_show(border);
    return border;
}

}  // namespace quenda::window::native
