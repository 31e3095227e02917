/*
 * Opens a menu as a pop-up over a window, keeps the caller in a nested GLib main loop until it
 * closes, and then carries out the choice. While that loop runs, g_session points at a Session on
 * the stack of show_context_menu_for_window; note_chosen only writes the command id there, and the
 * id goes to activate once the loop has ended. activate either runs a predefined action on the
 * window or sends a MenuEvent. For the colours, should_be_dark weighs the menu's theme, the
 * desktop and a flag kept on the window, and paint_dark puts a style class on the menu tree.
 */
#include "menu_internal.hpp"

#include <quenda/dialog/backend.hpp>
#include <quenda/dialog/message_dialog.hpp>
#include <quenda/log/log.hpp>
#include <quenda/window_system/dpi.hpp>
#include <quenda/window_system/window.hpp>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace quenda::menu {

namespace {

// The selectors in kDarkCss spell this name out again, so the two have to change together.
constexpr const char* kDarkClass = "quenda-menu-dark";
constexpr const char* kDarkAllowedKey = "quenda-menu-dark-allowed";

// The dark colours: background 0x2B2B2B, the item under the pointer 0x414141, text white,
// disabled text 0x6D6D6D.
constexpr const char* kDarkCss =
    ".quenda-menu-dark { background-color: #2B2B2B; background-image: none; color: #FFFFFF;"
    " border-color: #2B2B2B; box-shadow: none; }\n"
    ".quenda-menu-dark menuitem, .quenda-menu-dark menuitem label, .quenda-menu-dark menuitem arrow,"
    " .quenda-menu-dark menuitem check { color: #FFFFFF; background-color: transparent; background-image: none; }\n"
    ".quenda-menu-dark menuitem:hover { background-color: #414141; background-image: none; }\n"
    ".quenda-menu-dark menuitem:hover label { color: #FFFFFF; }\n"
    ".quenda-menu-dark menuitem:disabled, .quenda-menu-dark menuitem:disabled label { color: #6D6D6D; }\n";

// Once per process, on the screen of the first dark pop-up.
void install_dark_style() {
    // Set only at the very end, so a call made while there is no default screen installs nothing
    // and a later one tries again.
    static bool installed = false;
    if (installed) return;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kDarkCss, -1, nullptr);
    // One step above the user priority, so these rules win over the desktop theme and over the
    // user's own gtk.css.
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_USER + 1);
    g_object_unref(provider);
    installed = true;
}

// Adding a class that is there, or removing one that is not, changes nothing, so a menu can be
// repainted before every pop-up.
void set_class(GtkWidget* widget, bool on) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (on) gtk_style_context_add_class(style, kDarkClass);
    else gtk_style_context_remove_class(style, kDarkClass);
}

// The open pop-up's choice.
struct Session {
    GMainLoop* loop = nullptr;
    // Stays empty when the menu closes without a choice; nothing is activated then.
    std::optional<std::uint32_t> chosen;
};
// Non-null only while a pop-up is open, which also makes it the guard against opening a second one
// from inside the nested loop.
Session* g_session = nullptr;

// The shell emits deactivate whether an item was chosen or the menu was dismissed, so the nested
// loop ends in both cases.
void on_deactivate(GtkMenuShell*, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); }


// use_dialog_backend assigns through the returned reference. The pointer is null until then, and
// show_about only logs a warning.
std::shared_ptr<dialog::DialogBackend>& dialog_backend() {
    static std::shared_ptr<dialog::DialogBackend> backend;
    return backend;
}

// The clipboard action of the window's focused widget: the web view's editing command, or
// the widget's own clipboard signal.
void clipboard_action(NativeWindow window, PredefinedKind kind) {
    // The type check is false for null too, so a missing window ends here.
    if (!GTK_IS_WINDOW(window)) return;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (!focus) return;
    if (WEBKIT_IS_WEB_VIEW(focus)) {
        const char* command = kind == PredefinedKind::Copy  ? WEBKIT_EDITING_COMMAND_COPY
                              : kind == PredefinedKind::Cut ? WEBKIT_EDITING_COMMAND_CUT
                                                            : WEBKIT_EDITING_COMMAND_PASTE;
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
        return;
    }
    const char* signal = kind == PredefinedKind::Copy  ? "copy-clipboard"
                         : kind == PredefinedKind::Cut ? "cut-clipboard"
                                                       : "paste-clipboard";
    // The lookup gives 0 for a widget type without such a signal, a button for instance; emitting
    // by name there would make GLib log a warning.
    if (g_signal_lookup(signal, G_OBJECT_TYPE(focus))) g_signal_emit_by_name(focus, signal);
}

// The box runs on a thread of its own and is not waited for.
void show_about(const AboutDetails& details) {
    // A copy of the pointer, also taken into the thread, keeps this backend alive even if
    // use_dialog_backend replaces it while the box is open.
    const std::shared_ptr<dialog::DialogBackend> backend = dialog_backend();
    if (!backend) {
        QLOG_WARN(kMenuTarget, "Failed to show the about box: no dialog backend");
        return;
    }
    const AboutText about = about_text(details);
    dialog::MessageDialog box;
    box.set_title(about.title).set_description(about.text).set_level(dialog::DialogLevel::Info).set_buttons(dialog::DialogButtons::ok());
    try {
        // Both captures are by value because the detached thread can outlast this call and the
        // details passed to it. The constructor throws std::system_error if no thread can be
        // started.
        std::thread([backend, box = std::move(box)] { (void)backend->show_message_dialog(box); }).detach();
    } catch (const std::system_error& error) {
        QLOG_WARN(kMenuTarget, "Failed to show the about box: {}", error.what());
    }
}

// Dereferences predefined_kind unchecked; activate has tested it before calling.
void predefined_action(const MenuItemRecord& r, NativeWindow window) {
    switch (*r.predefined_kind) {
        case PredefinedKind::Copy:
        case PredefinedKind::Cut:
        case PredefinedKind::Paste: clipboard_action(window, *r.predefined_kind); break;
        case PredefinedKind::Hide:
            if (window) gtk_widget_hide(window);
            break;
        case PredefinedKind::About:
            if (r.about) show_about(*r.about);
            break;
        default: break;
    }
}

}  // namespace

// Only records the id: the action waits until the pop-up has closed. Without an open pop-up the id
// is dropped, and a second call in the same pop-up replaces the first.
void note_chosen(std::uint32_t command_id) {
    if (g_session) g_session->chosen = command_id;
}

// Recurses through the submenus. A call with dark false is needed as well, since it takes off the
// class that an earlier dark pop-up of the same menu left behind.
void paint_dark(GtkWidget* menu, const std::vector<RecordPtr>& children, bool dark) {
    if (dark) install_dark_style();
    set_class(menu, dark);
    // The GtkMenu sits inside a toplevel of its own, which needs the class too. For a widget
    // without a parent the toplevel is the widget itself, already done above.
    if (GtkWidget* top = gtk_widget_get_toplevel(menu); top && top != menu) set_class(top, dark);
    for (const auto& child : children)
        if (child->native_menu) paint_dark(child->native_menu, *child->children, dark);
}

// Kept on the window object, so the preference goes away with the window. Storing 0 is a null
// pointer, the same as no entry, so a window never passed here counts as light.
void allow_dark_for_window(NativeWindow window, bool allow) {
    if (window) g_object_set_data(G_OBJECT(window), kDarkAllowedKey, GINT_TO_POINTER(allow ? 1 : 0));
}

bool should_be_dark(NativeWindow window, MenuTheme theme) {
    if (theme == MenuTheme::Dark) return true;
    if (theme == MenuTheme::Light) return false;
    // The desktop's theme is dark and not a high-contrast one, and the window is dark.
    if (!window_system::is_dark(std::nullopt)) return false;
    return window && g_object_get_data(G_OBJECT(window), kDarkAllowedKey) != nullptr;
}

void use_dialog_backend(std::shared_ptr<dialog::DialogBackend> backend) { dialog_backend() = std::move(backend); }

// Physical points pass through and ignore the scale. Logical ones are multiplied, then rounded:
// 10.5 at scale 1.5 is 15.75 and gives 16.
std::pair<std::int32_t, std::int32_t> client_point(const MenuPosition& position, double scale) {
    if (const auto* physical = std::get_if<MenuPosition::Physical>(&position.value)) return {physical->x, physical->y};
    const auto& logical = std::get<MenuPosition::Logical>(position.value);
    return {window_system::round_to_i32(logical.x * scale), window_system::round_to_i32(logical.y * scale)};
}

// Predefined items return before the event is sent, so they do their work without a MenuEvent.
void activate(const RecordPtr& record, NativeWindow window) {
    MenuItemRecord& r = *record;
    if (!r.enabled) return;
    if (r.predefined_kind) {
        predefined_action(r, window);
        return;
    }
    if (r.item_type == MenuItemType::Check) {
        // Flipped before the event goes out, so a receiver that asks for the state sees the new
        // one. The record has one widget for each menu holding it, and all of them have to follow.
        r.checked = !r.checked;
        for (GtkWidget* widget : r.widgets) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), r.checked);
    }
    send_menu_event(MenuEvent{r.id});
}

void Menu::show_context_menu_for_window(NativeWindow window, std::optional<MenuPosition> position) const {
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    // The GdkWindow is null until the widget has been realized, and the pop-up is placed against
    // it. A session already open means this call came from inside the nested loop.
    if (!gdk || g_session) return;
    const int scale = std::max(1, gtk_widget_get_scale_factor(window));
    // The point in GDK's coordinates of the window (physical pixels over the scale).
    GdkRectangle at{0, 0, 1, 1};
    if (position) {
        const auto [x, y] = client_point(*position, scale);
        // Integer division drops the rest: physical 21 at scale 2 becomes 10.
        at.x = x / scale;
        at.y = y / scale;
    } else if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk))) {
        // Already in GDK coordinates of this window, so there is no division by the scale here.
        gdk_window_get_device_position(gdk, gdk_seat_get_pointer(seat), &at.x, &at.y, nullptr);
    }
    // The window comes to the front first, as a menu opened over it would bring it.
    if (GTK_IS_WINDOW(window) && gtk_widget_get_visible(window)) gtk_window_present(GTK_WINDOW(window));
    // A window the menu was not set up for has no entry and counts as Auto.
    const auto theme = state_->windows.find(window);
    const bool dark = should_be_dark(window, theme == state_->windows.end() ? MenuTheme::Auto : theme->second);

    // The menu stays as it is until the pop-up has closed: held here.
    const std::shared_ptr<MenuState> state = state_;
    GtkMenu* menu = GTK_MENU(state->native_menu);
    gtk_menu_set_screen(menu, gdk_window_get_screen(gdk));
    gtk_widget_show(state->native_menu);
    paint_dark(state->native_menu, state->children, dark);
    // A loop of its own on the default context: quitting it leaves outer loops alone, while timers
    // and other windows are still served during the wait.
    Session session{g_main_loop_new(nullptr, FALSE), std::nullopt};
    const gulong handler = g_signal_connect(menu, "deactivate", G_CALLBACK(&on_deactivate), session.loop);
    g_session = &session;
    gtk_menu_popup_at_rect(menu, gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    // A pop-up that could not open (no pointer grab) has nothing to wait for.
    if (gtk_widget_get_visible(gtk_widget_get_toplevel(state->native_menu)) && gtk_widget_get_mapped(state->native_menu))
        g_main_loop_run(session.loop);
    else
        gtk_menu_popdown(menu);
    // Cleared before the choice is carried out, so that an action or a receiver of the event can
    // open a pop-up again.
    g_session = nullptr;
    // The menu lives on after this call. The handler carries the loop as its data, so it has to be
    // gone before the loop is released.
    g_signal_handler_disconnect(menu, handler);
    g_main_loop_unref(session.loop);
    if (!session.chosen) return;
    // Looked up among the children as they are after the loop; if no record comes back, nothing is
    // activated.
    if (RecordPtr record = find_record(state->children, *session.chosen)) activate(record, window);
}

}  // namespace quenda::menu
