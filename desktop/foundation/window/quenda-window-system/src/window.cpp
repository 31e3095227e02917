/*
 * Implements top-level windows on GTK 3 and GDK's X11 backend. The Window handle can be used from
 * several threads: getters read a mutex-guarded state, while setters post work to the loop thread,
 * where GTK is called. Most window properties are bits in one flag word, and a change to it is
 * turned into GTK calls by comparing the old word with the new. GTK signals flow the other way,
 * updating the state and then sending events through the runner. Lengths are kept in physical
 * pixels and divided by the integer GTK scale just before GTK sees them.
 */
#include <quenda/window_system/window.hpp>

// Before the X headers, whose macros would rename its words.
#include <quenda/log/log.hpp>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// X.h names a cursor request word the same as the cursor shapes.
#undef CursorShape

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "display_lost.hpp"
#include "outside_destroys.hpp"
#include "video_mode.hpp"
#include "window_input.hpp"

namespace quenda::window_system {

namespace detail {

// The part of a window that outlives its handle. The handle, the GTK widget and each task posted
// to the loop thread hold a shared pointer to it, so a late task or signal still finds it and
// checks widget for null.
struct WindowShared {
    explicit WindowShared(LoopThreadDispatch d) : dispatch(std::move(d)) {}

    mutable std::mutex mutex;
    PlatformWindowState state;  // under the mutex

    // Loop thread only.
    LoopThreadDispatch dispatch;
    // Null once the widget is destroyed, which is how posted tasks learn that the window has gone.
    GtkWidget* widget = nullptr;
    WindowId id = 0;
    std::shared_ptr<EventLoopRunner> runner;
    // The loop's theme preference, used when the window has none of its own.
    std::optional<Theme> loop_theme;
    // The inner size when the last scale change was reported; apply_scale_size compares the
    // handler's answer with it.
    PhysicalSize size_before_scale;
    std::optional<SavedCrtc> saved_crtc;  // the display mode exclusive fullscreen replaced
};

}  // namespace detail

using detail::SavedCrtc;
using detail::WindowShared;

namespace {

// The windows of the main thread's loop, by id.
std::unordered_map<WindowId, WindowShared*>& registry() {
    // Holds plain pointers: on_destroy erases the entry while the widget's own share still keeps
    // the object alive.
    static std::unordered_map<WindowId, WindowShared*> windows;
    return windows;
}

// Kept here because it can be set before GTK starts; ensure_gtk applies it then.
std::optional<Theme> g_app_theme;

// Call this without holding the mutex. It is not recursive, so a handler that runs inside the call
// and reads the window's state would deadlock.
void send(WindowShared& w, WindowEvent event) { w.runner->send_event(events::Window{w.id, std::move(event)}); }

GtkWindow* gtk_window_of(const WindowShared& w) { return w.widget ? GTK_WINDOW(w.widget) : nullptr; }

int gtk_scale(const WindowShared& w) { return w.widget ? std::max(1, gtk_widget_get_scale_factor(w.widget)) : 1; }

// Division drops the fraction: 801 physical pixels at scale 2 become 400 units.
int to_app(std::int64_t physical, int scale) { return static_cast<int>(physical / scale); }

// ------------------------------------------------------------------ theme

bool portal_prefers_dark() {
    // Only an existing session bus is asked: nothing is started for the question.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // The call blocks the thread, so it gives up after 200 ms, and a failure counts as no dark
    // preference.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 200, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    bool dark = false;
    GVariant* outer = nullptr;
    g_variant_get(reply, "(v)", &outer);
    GVariant* value = outer;
    // The value may sit in more than one variant: the reply's own and another around the number.
    // Each turn takes a reference to the inner value before dropping the outer one.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    // In the portal's color-scheme setting 1 means "prefer dark"; 0 and 2 both give false here.
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) dark = g_variant_get_uint32(value) == 1;
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return dark;
}

// Resolves the preference to a definite theme, marks the X window with it so that a window manager
// can draw a matching frame, and returns it. Storing the result is left to the caller.
Theme try_window_theme(GdkWindow* gdk, std::optional<Theme> preferred) {
    const bool dark = is_dark(preferred);
    if (gdk) gdk_x11_window_set_theme_variant(gdk, const_cast<char*>(dark ? "dark" : "light"));
    return dark ? Theme::Dark : Theme::Light;
}

// Runs when GTK's theme name or dark setting changes. Windows with a preference of their own are
// skipped, and the others report an event only if their resolved theme differs from the stored
// one.
void on_theme_settings(GObject*, GParamSpec*, gpointer) {
    // The pointers are gathered first because a handler called by send could add or remove
    // windows, which would upset iteration over the map.
    std::vector<WindowShared*> windows;
    for (auto& [id, w] : registry()) windows.push_back(w);
    for (WindowShared* w : windows) {
        if (!w->widget) continue;
        {
            std::lock_guard lock(w->mutex);
            if (w->state.preferred_theme) continue;
        }
        const Theme theme = try_window_theme(gtk_widget_get_window(w->widget), w->loop_theme);
        bool changed = false;
        {
            std::lock_guard lock(w->mutex);
            changed = w->state.current_theme != theme;
            w->state.current_theme = theme;
        }
        if (changed) send(*w, window_events::ThemeChanged{theme});
    }
}

void apply_app_theme() {
    // Without an app theme GTK's setting stays as the user's configuration has it.
    GtkSettings* settings = gtk_settings_get_default();
    // The argument list is variadic, so the bool is converted to the gboolean that GTK reads.
    if (settings && g_app_theme)
        g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(*g_app_theme == Theme::Dark), nullptr);
}

// GTK starts with the first window, on GDK's X11 backend, keeping the process's locale.
bool ensure_gtk() {
    // Set only after success, so a failed start is tried again by the next caller.
    static bool started = false;
    if (started) return true;
    // This and the locale call have to come before gtk_init_check, which opens the display and
    // would otherwise set the locale.
    gdk_set_allowed_backends("x11");
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) return false;
    started = true;
    detail::let_pass_outside_destroys(gdk_display_get_default());
    detail::watch_display_loss(gdk_display_get_default());
    // Applied before the signals are connected, so that this first setting is not taken for a
    // theme change.
    apply_app_theme();
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&on_theme_settings), nullptr);
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&on_theme_settings), nullptr);
    }
    return true;
}

// ------------------------------------------------------------------ flags

void restyle(WindowShared& w, std::uint32_t flags) {
    GtkWindow* win = gtk_window_of(w);
    if (!win) return;
    const bool fullscreen = flags & (EXCLUSIVE_FULLSCREEN | BORDERLESS_FULLSCREEN);
    gtk_window_set_resizable(win, (flags & RESIZABLE) != 0);
    gtk_window_set_decorated(win, (flags & DECORATIONS) && !fullscreen);
    gtk_widget_set_direction(w.widget, (flags & RIGHT_TO_LEFT_LAYOUT) ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    if (GdkWindow* gdk = gtk_widget_get_window(w.widget)) {
        // Without GDK_FUNC_ALL the mask lists what is allowed, so an operation whose flag is
        // missing is withheld.
        int functions = GDK_FUNC_MOVE;
        if (flags & RESIZABLE) functions |= GDK_FUNC_RESIZE;
        if (flags & MINIMIZABLE) functions |= GDK_FUNC_MINIMIZE;
        if (flags & MAXIMIZABLE) functions |= GDK_FUNC_MAXIMIZE;
        if (flags & CLOSABLE) functions |= GDK_FUNC_CLOSE;
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
    }
}

// Brings the window from the old flags to the new ones; nothing when they agree.
void apply_diff(WindowShared& w, std::uint32_t old_flags, std::uint32_t new_flags) {
    // Both words are masked, so entering exclusive fullscreen shows up as a change of
    // ALWAYS_ON_TOP and leaving it takes that back, unless the window had the flag itself.
    const std::uint32_t old_masked = masked_flags(old_flags);
    const std::uint32_t new_masked = masked_flags(new_flags);
    if (old_masked == new_masked) return;
    GtkWindow* win = gtk_window_of(w);
    if (!win) return;
    std::uint32_t diff = old_masked ^ new_masked;
    // Showing comes before the state requests and hiding after them.
    if ((new_masked & VISIBLE) && !gtk_widget_get_visible(w.widget)) gtk_widget_show(w.widget);
    if (diff & ALWAYS_ON_TOP) gtk_window_set_keep_above(win, (new_masked & ALWAYS_ON_TOP) != 0);
    if (diff & ALWAYS_ON_BOTTOM) gtk_window_set_keep_below(win, (new_masked & ALWAYS_ON_BOTTOM) != 0);
    // The request is repeated whenever either word has the bit, not just when it changed, so
    // another flag change also reasserts a maximized window.
    if ((old_masked | new_masked) & MAXIMIZED) {
        if (new_masked & MAXIMIZED) gtk_window_maximize(win);
        else gtk_window_unmaximize(win);
    }
    if (diff & MINIMIZED) {
        if (new_masked & MINIMIZED) gtk_window_iconify(win);
        else gtk_window_deiconify(win);
        // Minimizing is fully handled here. Dropping the bit lets a change of nothing else stop
        // below, before restyle.
        diff &= ~std::uint32_t(MINIMIZED);
    }
    if ((old_masked | new_masked) & CLOSABLE) gtk_window_set_deletable(win, (new_masked & CLOSABLE) != 0);
    if (!(new_masked & VISIBLE) && gtk_widget_get_visible(w.widget)) gtk_widget_hide(w.widget);
    if (diff == 0) return;
    restyle(w, new_masked);
}

template <class F>
void set_window_flags(WindowShared& w, F change) {
    std::uint32_t old_flags = 0;
    std::uint32_t new_flags = 0;
    {
        std::lock_guard lock(w.mutex);
        old_flags = w.state.window_flags;
        new_flags = change(old_flags);
        w.state.window_flags = new_flags;
    }
    apply_diff(w, old_flags, new_flags);
}

std::uint32_t with(std::uint32_t flags, std::uint32_t bit, bool on) { return on ? (flags | bit) : (flags & ~bit); }

// The flag is read and changed on the loop thread, so flags() can still give the old value right
// after the call from another thread.
void post_flag(const std::shared_ptr<WindowShared>& shared, std::uint32_t bit, bool on) {
    shared->dispatch.run_on_loop_thread(
        [shared, bit, on] { set_window_flags(*shared, [&](std::uint32_t f) { return with(f, bit, on); }); });
}

// ------------------------------------------------------------------ icons and size

GdkPixbuf* pixbuf_of(const Icon& icon) {
    // The pixbuf uses the pixels in place, so they are copied to the heap and freed by the
    // callback when the last reference to the pixbuf goes.
    auto* copy = new std::vector<std::uint8_t>(icon.rgba());
    return gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width()), static_cast<int>(icon.height()),
        static_cast<int>(icon.width() * 4), [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
        copy);
}

void apply_icons(WindowShared& w) {
    GtkWindow* win = gtk_window_of(w);
    if (!win) return;
    // Copied out so that the pixbufs are made and GTK is called without the mutex.
    std::optional<Icon> small;
    std::optional<Icon> big;
    {
        std::lock_guard lock(w.mutex);
        small = w.state.window_icon;
        big = w.state.taskbar_icon;
    }
    GList* list = nullptr;
    // An icon of zero width or height is left out, since a pixbuf needs positive dimensions. With
    // neither icon the list stays null.
    for (auto* icon : {&small, &big})
        if (*icon && (*icon)->width() > 0 && (*icon)->height() > 0) list = g_list_append(list, pixbuf_of(**icon));
    gtk_window_set_icon_list(win, list);
    // GTK took its own references, so the list and the ones made here are released.
    g_list_free_full(list, g_object_unref);
}

// The size limits GTK is given for the window, in its own units; the hints they set.
int size_hints(WindowShared& w, GdkGeometry& geometry) {
    WindowSizeConstraints c;
    double scale = 1;
    {
        std::lock_guard lock(w.mutex);
        c = w.state.size_constraints;
        scale = w.state.scale_factor;
    }
    const int app_scale = gtk_scale(w);
    geometry = GdkGeometry{};
    int hints = 0;
    if (c.min_width || c.min_height) {
        hints |= GDK_HINT_MIN_SIZE;
        // A limit on one axis sets the hint for both, so the other axis gets 0, meaning no
        // minimum.
        geometry.min_width = c.min_width ? to_app(to_physical_u32(*c.min_width, scale), app_scale) : 0;
        geometry.min_height = c.min_height ? to_app(to_physical_u32(*c.min_height, scale), app_scale) : 0;
    }
    if (c.max_width || c.max_height) {
        hints |= GDK_HINT_MAX_SIZE;
        constexpr int kNoLimit = std::numeric_limits<std::int16_t>::max();
        geometry.max_width = c.max_width ? to_app(to_physical_u32(*c.max_width, scale), app_scale) : kNoLimit;
        geometry.max_height = c.max_height ? to_app(to_physical_u32(*c.max_height, scale), app_scale) : kNoLimit;
        // The minimum wins over a maximum below it.
        geometry.max_width = std::max(geometry.max_width, geometry.min_width);
        // With a minimum of 400 and a maximum of 300, the maximum becomes 400.
        geometry.max_height = std::max(geometry.max_height, geometry.min_height);
    }
    return hints;
}

// The window must still have its widget; callers check that first.
void apply_geometry_hints(WindowShared& w) {
    GdkGeometry geometry;
    if (const int hints = size_hints(w, geometry))
        gtk_window_set_geometry_hints(gtk_window_of(w), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void resize_physical(WindowShared& w, PhysicalSize size) {
    if (GtkWindow* win = gtk_window_of(w)) {
        const int scale = gtk_scale(w);
        // GTK accepts only positive sizes, and the division can give 0: one physical pixel at
        // scale 2 does.
        const int width = std::max(1, to_app(size.width, scale));
        const int height = std::max(1, to_app(size.height, scale));
        // GTK gives a window the user cannot resize its size request, not the size asked for.
        if (gtk_window_get_resizable(win)) gtk_widget_set_size_request(w.widget, -1, -1);
        else gtk_widget_set_size_request(w.widget, width, height);
        // Asks for the size without recording it; on_configure stores what the window was really
        // given.
        gtk_window_resize(win, width, height);
    }
}

void move_physical(WindowShared& w, PhysicalPosition position) {
    if (GtkWindow* win = gtk_window_of(w)) {
        const int scale = gtk_scale(w);
        gtk_window_move(win, to_app(position.x, scale), to_app(position.y, scale));
    }
}

bool has_window_manager(WindowShared& w) {
    GdkScreen* screen = gtk_widget_get_screen(w.widget);
    // Asks whether fullscreen is among the advertised _NET_SUPPORTED hints. A manager without that
    // hint is treated like none at all, and the window is then placed by hand.
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
}

// ------------------------------------------------------------------ fullscreen

// Whether a window manager has taken the window in: it marks each window it manages.
bool managed_by_window_manager(GdkWindow* gdk) {
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    // Only the presence of the property matters. The value is fetched because the call returns it,
    // and freed unread.
    const bool marked = gdk_property_get(gdk, gdk_atom_intern_static_string("WM_STATE"), GDK_NONE, 0, 2, FALSE, &type,
                                         &format, &length, &data);
    g_free(data);
    return marked;
}

// Where the server has the window now: its frame's origin and its own size. The window's
// configure events may not have told of the window manager's latest move yet.
SavedPlacement placement_on_server(WindowShared& w) {
    SavedPlacement placement;
    {
        std::lock_guard lock(w.mutex);
        // The recorded state is the answer unless the server's can be trusted; the maximized mark
        // comes from the flags in either case.
        placement = SavedPlacement{w.state.outer_position, w.state.inner_size, (w.state.window_flags & MAXIMIZED) != 0};
    }
    GdkWindow* gdk = gtk_widget_get_window(w.widget);
    // A window not shown yet, or not yet taken in by the window manager, has on the server only
    // the geometry it was made with, not the one it asked for.
    if (!gdk || !gtk_widget_get_mapped(w.widget)) return placement;
    if (has_window_manager(w) && !managed_by_window_manager(gdk)) return placement;
    const int scale = gtk_scale(w);
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // This gives the origin of the frame, while the size below is that of the window inside it,
    // matching how on_configure records them.
    gdk_window_get_root_origin(gdk, &x, &y);
    gdk_window_get_geometry(gdk, nullptr, nullptr, &width, &height);
    // GDK answers in its own units, so at scale 2 an origin of 100, 50 is 200, 100 in physical
    // pixels.
    placement.position = {x * scale, y * scale};
    placement.size = {std::uint32_t(width * scale), std::uint32_t(height * scale)};
    return placement;
}

// Without a window manager the server takes a geometry as soon as it is asked, but GTK does not
// always ask: it holds a new size while a configure event it has read waits for its next
// frame's layout, and it asks for none that GDK believes the window has (GDK learns a size only
// from the configure event, so just after a resize it believes the one before). GTK is asked
// first, so that its own records agree; where the server then has another geometry, the X
// window is placed directly, within the limits GTK would keep. The caller is told after.
void place_unmanaged(WindowShared& w, PhysicalPosition position, PhysicalSize size) {
    move_physical(w, position);
    resize_physical(w, size);
    // Runs the pending layout now instead of waiting for the next frame, so that GTK's request is
    // sent before the server is asked.
    gtk_container_check_resize(GTK_CONTAINER(w.widget));
    GdkWindow* gdk = gtk_widget_get_window(w.widget);
    if (!gdk) return;
    const int scale = gtk_scale(w);
    const int x = to_app(position.x, scale);
    const int y = to_app(position.y, scale);
    GdkGeometry geometry;
    const int hints = size_hints(w, geometry);
    int width = std::max(1, to_app(size.width, scale));
    int height = std::max(1, to_app(size.height, scale));
    // The direct request below bypasses GTK, so the size is limited here; otherwise the comparison
    // would also be made against a size GTK would not give.
    gdk_window_constrain_size(&geometry, static_cast<GdkWindowHints>(hints), width, height, &width, &height);
    // A round trip: the server's answer comes after every request before it.
    int server_x = 0;
    int server_y = 0;
    int server_width = 0;
    int server_height = 0;
    gdk_window_get_geometry(gdk, &server_x, &server_y, &server_width, &server_height);
    if (server_x == x && server_y == y && server_width == width && server_height == height) return;
    gdk_window_move_resize(gdk, x, y, width, height);
    // Waits until the server has handled the request, so the new geometry is in force when the
    // caller reports the change.
    sync_display();
}

// Carries out on the loop thread a change that set_fullscreen has already written to the state.
// Order matters: check the monitor, change the display mode, change the flags, then place the
// window. With a window manager the change is reported by on_window_state; without one it is
// reported here.
void transition_fullscreen(const std::shared_ptr<WindowShared>& shared, std::optional<Fullscreen> old_mode,
                           std::optional<Fullscreen> new_mode) {
    WindowShared& w = *shared;
    GtkWindow* win = gtk_window_of(w);
    if (!win) return;
    const auto* exclusive = new_mode ? std::get_if<fullscreen::Exclusive>(&*new_mode) : nullptr;
    // A monitor the request names that has gone refuses the request: nothing changes.
    std::optional<MonitorHandle> named;
    if (exclusive) named = exclusive->mode.monitor;
    else if (new_mode) named = std::get<fullscreen::Borderless>(*new_mode).monitor;
    std::optional<MonitorInfo> named_info;
    if (named) named_info = get_monitor_info(*named);
    if (named && !named_info) {
        if (exclusive) QLOG_ERROR(kWindowTarget, "Failed to set the display mode: no monitor {}", named->id());
        else QLOG_ERROR(kWindowTarget, "Monitor {} is no longer connected", named->id());
        std::lock_guard lock(w.mutex);
        // Undone only if the state still holds this request, since a later set_fullscreen may have
        // replaced it meanwhile.
        if (w.state.fullscreen == new_mode) w.state.fullscreen = old_mode;
        return;
    }
    // The display mode: restored when leaving exclusive fullscreen, set when entering it, both
    // before the window is placed. A mode the server refuses is logged and the window still
    // covers the monitor.
    if (old_mode && std::holds_alternative<fullscreen::Exclusive>(*old_mode) && w.saved_crtc) {
        // When going from one exclusive mode to another, this has to come before the new mode is
        // set; otherwise the configuration saved next would be the previous fullscreen mode, not
        // the desktop's.
        if (auto restored = detail::restore_crtc(*w.saved_crtc); !restored)
            QLOG_ERROR(kWindowTarget, "Failed to restore the display mode: {}", restored.error().joined());
        w.saved_crtc.reset();
    }
    // Set only when the mode was really switched, so a refused mode leaves the window covering the
    // monitor's existing size.
    std::optional<PhysicalSize> mode_size;
    if (exclusive) {
        const VideoMode& mode = exclusive->mode;
        if (auto saved = detail::set_crtc_mode(mode.monitor.id(), mode.width, mode.height)) {
            w.saved_crtc = std::move(*saved);
            mode_size = PhysicalSize{mode.width, mode.height};
        } else {
            QLOG_ERROR(kWindowTarget, "Failed to set the display mode: {}", saved.error().joined());
        }
    }
    // Both bits change in one step, so a switch between the two kinds does not pass through a
    // windowed style.
    set_window_flags(w, [&](std::uint32_t f) {
        f = with(f, EXCLUSIVE_FULLSCREEN, exclusive != nullptr);
        return with(f, BORDERLESS_FULLSCREEN, new_mode && std::holds_alternative<fullscreen::Borderless>(*new_mode));
    });
    const bool managed = has_window_manager(w);
    if (new_mode) {
        // Read before any move below, because it holds the windowed geometry and also decides
        // which monitor an unnamed request means.
        const SavedPlacement placement = placement_on_server(w);
        // The windowed placement is kept from the windowed state only: a switch from one
        // fullscreen to another would otherwise keep the fullscreen geometry to return to.
        if (!old_mode) {
            std::lock_guard lock(w.mutex);
            w.state.saved_placement = placement;
        }
        MonitorRect rect;
        if (named_info) {
            rect = named_info->monitor;
        } else {
            const PhysicalPosition p = placement.position;
            rect = monitor_rect(monitor_from_rect(
                {p.x, p.y, p.x + std::int32_t(placement.size.width), p.y + std::int32_t(placement.size.height)}));
        }
        if (mode_size) {
            // The monitor was looked up before the switch and still has its old size. Its corner
            // is kept and the size replaced: a monitor starting at 1920, 0 with a 1280x720 mode
            // gives a right edge of 3200 and a bottom of 720.
            rect.right = rect.left + std::int32_t(mode_size->width);
            rect.bottom = rect.top + std::int32_t(mode_size->height);
        }
        if (managed) {
            // The manager covers the monitor the window is on when it reads the request: the
            // move goes to the server first (GTK moves a shown window at once), so the manager
            // meets it before the fullscreen request, whatever it has done with the window so far.
            move_physical(w, {rect.left, rect.top});
            gtk_window_fullscreen(win);
        } else {
            // Without a window manager: undecorated (the flags did it), above, sized to the monitor.
            place_unmanaged(w, {rect.left, rect.top}, {std::uint32_t(rect.right - rect.left), std::uint32_t(rect.bottom - rect.top)});
            gdk_window_raise(gtk_widget_get_window(w.widget));
            // No manager is there to change the window's state and cause a window-state event, so
            // it is reported by hand.
            send(w, window_events::FullscreenChanged{true});
        }
        return;
    }
    std::optional<SavedPlacement> saved;
    {
        std::lock_guard lock(w.mutex);
        // Taken out as it is read, so the next entry from the windowed state saves a fresh
        // placement.
        saved = std::exchange(w.state.saved_placement, std::nullopt);
    }
    if (managed) {
        // Asked before the move and resize, so that those apply to the window as it leaves
        // fullscreen.
        gtk_window_unfullscreen(win);
        if (saved) {
            move_physical(w, saved->position);
            resize_physical(w, saved->size);
        }
        return;
    }
    // The window's own size and position are the server's before the change is reported.
    if (saved) place_unmanaged(w, saved->position, saved->size);
    send(w, window_events::FullscreenChanged{false});
}

// ------------------------------------------------------------------ signals

WindowShared& shared_of(gpointer data) { return *static_cast<WindowShared*>(data); }

// Declared early because on_configure calls it directly.
void on_scale_factor(GObject*, GParamSpec*, gpointer data);

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    WindowShared& w = shared_of(data);
    // The event counts in GDK units; this factor turns them into physical pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    // GDK resizes the window for a new scale before it tells of the scale: the scale change
    // comes first, measured against the size before it.
    on_scale_factor(nullptr, nullptr, data);
    const PhysicalSize size{std::uint32_t(event->width * scale), std::uint32_t(event->height * scale)};
    int x = 0;
    int y = 0;
    // The position is asked for rather than taken from the event, so that it is the origin of the
    // frame.
    gdk_window_get_root_origin(gtk_widget_get_window(widget), &x, &y);
    const PhysicalPosition position{x * scale, y * scale};
    bool moved = false;
    bool resized = false;
    {
        std::lock_guard lock(w.mutex);
        moved = w.state.outer_position != position;
        resized = w.state.inner_size != size;
        w.state.outer_position = position;
        w.state.inner_size = size;
    }
    // The state is already updated and unlocked, so a handler that asks for the position or size
    // sees the new values.
    if (moved) send(w, window_events::Moved{position.x, position.y});
    if (resized) send(w, window_events::Resized{size.width, size.height});
    // Lets GTK's own configure handling go on, which its layout depends on.
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    send(shared_of(data), window_events::CloseRequested{});
    // Stops GTK's default handling, which would destroy the window.
    return TRUE;  // the owner decides
}

// Reached however the widget comes to be destroyed. The entry and the pointer are cleared first,
// so a handler of Destroyed cannot reach the dying widget; the runner forgets the window after
// that event has been sent.
void on_destroy(GtkWidget*, gpointer data) {
    WindowShared& w = shared_of(data);
    registry().erase(w.id);
    w.widget = nullptr;
    send(w, window_events::Destroyed{});
    w.runner->remove_window(w.id);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    WindowShared& w = shared_of(data);
    {
        std::lock_guard lock(w.mutex);
        // Written straight to the state, not through set_window_flags: the window already is in
        // this state, and asking GTK for it again could work against the user or the window
        // manager.
        std::uint32_t& flags = w.state.window_flags;
        // RETAIN_STATE_ON_SIZE keeps the stored maximized bit from following the window manager.
        if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) && !(flags & RETAIN_STATE_ON_SIZE))
            flags = with(flags, MAXIMIZED, event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED);
        if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
            flags = with(flags, MINIMIZED, event->new_window_state & GDK_WINDOW_STATE_ICONIFIED);
    }
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
        send(w, window_events::FullscreenChanged{(event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0});
    return FALSE;
}

// Called both by the scale-factor notification and by on_configure. Whichever comes first stores
// the new scale, so the other finds no difference and returns, and one change gives one event.
void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
    WindowShared& w = shared_of(data);
    const double scale = gtk_scale(w);
    PhysicalSize old_size;
    PhysicalSize new_size;
    {
        std::lock_guard lock(w.mutex);
        const double old_scale = w.state.scale_factor;
        if (std::abs(scale - old_scale) < std::numeric_limits<double>::epsilon()) return;
        w.state.scale_factor = scale;
        // A fullscreen or maximized window has its size set from outside, so it keeps its physical
        // size across the change.
        const bool allow_resize = !w.state.fullscreen && !(w.state.window_flags & MAXIMIZED);
        old_size = w.state.inner_size;
        // Keeps the logical size: 800x600 at scale 1 becomes 1600x1200 at scale 2.
        new_size = allow_resize ? PhysicalSize{round_to_u32(old_size.width / old_scale * scale),
                                               round_to_u32(old_size.height / old_scale * scale)}
                                : old_size;
    }
    // Stored before the event goes out, since apply_scale_size needs it for the answer.
    w.size_before_scale = old_size;
    send(w, window_events::ScaleChanged{scale, new_size});
}

// After a ScaleChanged handler: the window takes the size it left.
void apply_scale_size(WindowId id, PhysicalSize size) {
    auto it = registry().find(id);
    if (it == registry().end()) return;
    WindowShared& w = *it->second;
    // A size other than the old one is a real resize, which a maximized window cannot take, so
    // that state is dropped first.
    if (size != w.size_before_scale) set_window_flags(w, [](std::uint32_t f) { return with(f, MAXIMIZED, false); });
    bool keep = false;
    {
        std::lock_guard lock(w.mutex);
        // An unchanged size on a fullscreen or maximized window needs no request, and one could
        // disturb the state it is in.
        keep = size == w.size_before_scale && (w.state.fullscreen || (w.state.window_flags & MAXIMIZED));
    }
    if (!keep) resize_physical(w, size);
}

GdkWindowEdge gdk_edge(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::Right: return GDK_WINDOW_EDGE_EAST;
        case ResizeEdge::Top: return GDK_WINDOW_EDGE_NORTH;
        case ResizeEdge::TopRight: return GDK_WINDOW_EDGE_NORTH_EAST;
        case ResizeEdge::TopLeft: return GDK_WINDOW_EDGE_NORTH_WEST;
        case ResizeEdge::Bottom: return GDK_WINDOW_EDGE_SOUTH;
        case ResizeEdge::BottomRight: return GDK_WINDOW_EDGE_SOUTH_EAST;
        case ResizeEdge::BottomLeft: return GDK_WINDOW_EDGE_SOUTH_WEST;
        case ResizeEdge::Left: return GDK_WINDOW_EDGE_WEST;
    }
    // Reached only by a value outside the enumeration.
    return GDK_WINDOW_EDGE_EAST;
}

// A press in the edge band of an undecorated resizable window starts a resize.
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    WindowShared& w = shared_of(data);
    // Double and triple clicks arrive as further event types and do not start a second drag.
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
    {
        std::lock_guard lock(w.mutex);
        const std::uint32_t f = w.state.window_flags;
        // With a frame the manager offers resizing itself, and a maximized or fullscreen window
        // has no edge to pull.
        if (!(f & RESIZABLE) || (f & DECORATIONS) || (f & MAXIMIZED) || w.state.fullscreen) return FALSE;
    }
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const auto edge = press_resize_edge(*event, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!edge) return FALSE;
    // Sent before the drag, which hands the pointer over.
    send(w, window_events::DecorationClicked{});
    begin_resize_drag(widget, *edge, *event);
    // Consumes the press, so it does not also reach the window's content as a click.
    return TRUE;
}

// Frees the widget's share of the state, which may be the last one.
void release_shared(gpointer data) { delete static_cast<std::shared_ptr<WindowShared>*>(data); }

}  // namespace

// Gives the flags as they take effect. The extra bit is not stored, so leaving exclusive
// fullscreen restores the window's own choice.
std::uint32_t masked_flags(std::uint32_t flags) {
    return (flags & EXCLUSIVE_FULLSCREEN) ? (flags | ALWAYS_ON_TOP) : flags;
}

// Finds the edge or corner whose border band holds the point. The right and bottom of the
// rectangle are exclusive. In an 800x600 rectangle with borders of 5, the point 797, 2 sets the
// bits 2 and 4 and gives TopRight.
std::optional<ResizeEdge> resize_edge_at(const Rect& rect, std::int32_t x, std::int32_t y, std::int32_t border_width,
                                         std::int32_t border_height) {
    const bool l = x < rect.left + border_width;
    const bool r = x >= rect.right - border_width;
    const bool t = y < rect.top + border_height;
    const bool b = y >= rect.bottom - border_height;
    const int bits = (l ? 1 : 0) | (r ? 2 : 0) | (t ? 4 : 0) | (b ? 8 : 0);
    switch (bits) {
        case 2: return ResizeEdge::Right;
        case 4: return ResizeEdge::Top;
        case 2 | 4: return ResizeEdge::TopRight;
        case 1 | 4: return ResizeEdge::TopLeft;
        case 8: return ResizeEdge::Bottom;
        case 2 | 8: return ResizeEdge::BottomRight;
        case 1 | 8: return ResizeEdge::BottomLeft;
        case 1: return ResizeEdge::Left;
        // Covers the interior, and also a window so small that opposite bands overlap: at width 8
        // and border 5, x = 4 is in both the left and right bands, and no edge is chosen.
        default: return std::nullopt;
    }
}

std::optional<ResizeEdge> press_resize_edge(const GdkEventButton& press, std::int32_t width, std::int32_t height) {
    if (press.type != GDK_BUTTON_PRESS || press.button != 1) return std::nullopt;
    // The press position and the given size have to be in the same units, relative to the window.
    return resize_edge_at({0, 0, width, height}, static_cast<std::int32_t>(press.x), static_cast<std::int32_t>(press.y),
                          kResizeBorder, kResizeBorder);
}

void begin_resize_drag(GtkWidget* toplevel, ResizeEdge edge, const GdkEventButton& press) {
    // The root coordinates, button and time are those of the press itself, from which the window
    // manager takes over the drag.
    gtk_window_begin_resize_drag(GTK_WINDOW(toplevel), gdk_edge(edge), static_cast<gint>(press.button),
                                 static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
}

bool open_display() { return ensure_gtk(); }

void sync_display() {
    // Does nothing before GTK has opened the display.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
}

void allow_dark_mode_for_app(std::optional<Theme> preferred) {
    // An empty preference leaves an earlier one in force.
    if (!preferred) return;
    g_app_theme = preferred;
    if (gdk_display_get_default()) apply_app_theme();
}

// Decides in order: an explicit preference, then the desktop's settings. Before GTK has started
// only the portal can be asked, so the answer may differ once GTK's settings are available.
bool is_dark(std::optional<Theme> preferred) {
    if (preferred) return *preferred == Theme::Dark;
    GtkSettings* settings = gdk_display_get_default() ? gtk_settings_get_default() : nullptr;
    if (!settings) return portal_prefers_dark();
    gchar* name = nullptr;
    gboolean prefer_dark = FALSE;
    g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    const std::string theme = name ? name : "";
    g_free(name);
    // A high-contrast theme counts as light even if the portal or the dark setting says otherwise,
    // so it is tested first.
    if (theme.starts_with("HighContrast")) return false;
    // Any one sign is enough; a theme named Adwaita-dark counts without the other two.
    return portal_prefers_dark() || theme.ends_with("-dark") || prefer_dark;
}

// ------------------------------------------------------------------ creation

std::expected<Window, OsError> Window::create(const LoopWindowTarget& target, WindowAttributes a,
                                              PlatformWindowAttributes p) {
    // The checks that can fail come before any widget is made, so these early returns have nothing
    // to undo.
    if (!target.dispatch().is_loop_thread())
        return std::unexpected(os_error(CreationError{"windows are made on the event loop's thread"}));
    if (!target.on_default_context())
        return std::unexpected(os_error(CreationError{"windows need the event loop of the main thread"}));
    if (!ensure_gtk()) return std::unexpected(os_error(CreationError{"cannot open the X display"}));

    GtkWindow* parent_window = nullptr;
    if (auto* child = std::get_if<parent::ChildOf>(&p.parent)) {
        if (p.menu) QLOG_WARN(kWindowTarget, "Setting a menu on a child window is unsupported");
        auto it = registry().find(child->window);
        if (it == registry().end() || !it->second->widget)
            return std::unexpected(os_error(CreationError{"the parent window does not exist"}));
        // A child and an owned window both become transient for the other window; the kind is kept
        // in the flags below.
        parent_window = GTK_WINDOW(it->second->widget);
    } else if (auto* owner = std::get_if<parent::OwnedBy>(&p.parent)) {
        auto it = registry().find(owner->window);
        if (it == registry().end() || !it->second->widget)
            return std::unexpected(os_error(CreationError{"the owner window does not exist"}));
        parent_window = GTK_WINDOW(it->second->widget);
    }

    // CLOSABLE starts set whatever was asked, and a.closable is applied at the end. VISIBLE is
    // left out as well, so the window is not shown while it is being set up.
    std::uint32_t flags = CLOSABLE;
    if (a.decorations) flags |= DECORATIONS;
    if (p.decoration_shadow) flags |= UNDECORATED_SHADOW;
    if (a.always_on_top) flags |= ALWAYS_ON_TOP;
    if (a.always_on_bottom) flags |= ALWAYS_ON_BOTTOM;
    if (p.no_redirection_bitmap) flags |= NO_BACK_BUFFER;
    if (a.transparent) flags |= TRANSPARENT;
    if (a.resizable) flags |= RESIZABLE;
    if (a.minimizable) flags |= MINIMIZABLE;
    if (a.maximizable) flags |= MAXIMIZABLE;
    if (!a.focused) flags |= DONT_FOCUS;
    if (p.right_to_left) flags |= RIGHT_TO_LEFT_LAYOUT;
    if (std::holds_alternative<parent::ChildOf>(p.parent)) flags |= CHILD;
    else if (std::holds_alternative<parent::OwnedBy>(p.parent)) flags |= POPUP;
    else flags |= ON_TASKBAR;

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget) return std::unexpected(os_error(CreationError{"GTK made no window"}));
    GtkWindow* win = GTK_WINDOW(widget);
    gtk_window_set_title(win, a.title.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(win, p.class_name.c_str(), p.class_name.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (a.transparent) {
        // The visual has to be chosen before the window is realized, because an X window cannot
        // change it later. Without an RGBA visual the window keeps the default one.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) gtk_widget_set_visual(widget, rgba);
        gtk_widget_set_app_paintable(widget, TRUE);
    }
    if (parent_window) gtk_window_set_transient_for(win, parent_window);
    gtk_window_set_skip_taskbar_hint(win, p.skip_taskbar);
    gtk_window_set_focus_on_map(win, a.focused);
    gtk_window_set_decorated(win, a.decorations);
    gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_STRUCTURE_MASK);
    // Creates the X window without showing it, since the id, the theme mark and the window
    // functions all need one.
    gtk_widget_realize(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) {
        // Nothing else refers to the widget yet, so it is destroyed here.
        gtk_widget_destroy(widget);
        return std::unexpected(os_error(CreationError{"the window has no X11 window"}));
    }

    auto shared = std::make_shared<WindowShared>(target.dispatch());
    WindowShared& w = *shared;
    w.widget = widget;
    // The X window id serves as the window's id throughout.
    w.id = gdk_x11_window_get_xid(gdk);
    w.runner = target.runner();
    w.loop_theme = target.preferred_theme();
    const double scale = std::max(1, gtk_widget_get_scale_factor(widget));
    // The window's own preference goes before the loop's.
    const Theme theme = try_window_theme(gdk, a.preferred_theme ? a.preferred_theme : w.loop_theme);
    {
        std::lock_guard lock(w.mutex);
        w.state.size_constraints = a.size_constraints;
        w.state.window_icon = a.window_icon;
        w.state.taskbar_icon = p.taskbar_icon;
        w.state.scale_factor = scale;
        w.state.current_theme = theme;
        w.state.preferred_theme = a.preferred_theme;
        w.state.skip_taskbar = p.skip_taskbar;
    }
    // Gives the widget its own share, released with its data. This is what keeps the plain
    // pointers in the signal handlers and the registry valid for as long as the widget lives.
    g_object_set_data_full(G_OBJECT(widget), "quenda-window", new std::shared_ptr<WindowShared>(shared), &release_shared);
    // Comes after the state and the widget are in place, because applying the flags reads both.
    set_window_flags(w, [&](std::uint32_t) { return flags; });
    apply_icons(w);
    apply_geometry_hints(w);

    // A fullscreen window is given no size here; set_fullscreen places it at the end.
    if (!a.fullscreen) {
        // Without a wanted size the window is 800x600 physical pixels, whatever the scale, before
        // the constraints clamp it.
        const Size desired = a.inner_size.value_or(PhysicalSize{800, 600});
        const PhysicalSize size = a.size_constraints.clamp(desired, scale);
        set_window_flags(w, [](std::uint32_t f) { return with(f, MAXIMIZED, false); });
        resize_physical(w, size);
        {
            std::lock_guard lock(w.mutex);
            // Recorded by hand because on_configure is not connected yet, so that inner_size() has
            // an answer from the start.
            w.state.inner_size = size;
        }
        // Maximized after the resize, so there is a normal size to go back to.
        if (a.maximized) set_window_flags(w, [](std::uint32_t f) { return with(f, MAXIMIZED, true); });
    }
    if (a.content_protection) {
        // Xlib reads 32-bit properties from longs.
        const long one[1] = {1};
        // Set while the window is still hidden, so the mark is there from the first time it is
        // shown.
        gdk_property_change(gdk, gdk_atom_intern_static_string("_QUENDA_EXCLUDE_FROM_CAPTURE"),
                            gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                            reinterpret_cast<const guchar*>(one), 1);
    }
    if (a.position) {
        const PhysicalPosition position = to_physical(*a.position, scale);
        set_window_flags(w, [](std::uint32_t f) { return with(f, MAXIMIZED, false); });
        move_physical(w, position);
        std::lock_guard lock(w.mutex);
        // Recorded at once, like the size above; a configure event corrects it if the window
        // manager decides otherwise.
        w.state.outer_position = position;
    }
    // Shows the window, now that its size, position, hints and icons have been set.
    set_window_flags(w, [&](std::uint32_t f) { return with(f, VISIBLE, a.visible); });
    set_window_flags(w, [&](std::uint32_t f) { return with(f, CLOSABLE, a.closable); });

    // Connected last, so that signals from the setup above are not reported as events before the
    // runner knows the window.
    g_signal_connect(widget, "configure-event", G_CALLBACK(&on_configure), &w);
    g_signal_connect(widget, "delete-event", G_CALLBACK(&on_delete), &w);
    g_signal_connect(widget, "destroy", G_CALLBACK(&on_destroy), &w);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(&on_window_state), &w);
    g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(&on_scale_factor), &w);
    g_signal_connect(widget, "button-press-event", G_CALLBACK(&on_button_press), &w);
    detail::attach_input(widget, w.id, w.runner, p.drag_and_drop);

    registry()[w.id] = &w;
    // Lets the runner hand a ScaleChanged answer back by window id.
    w.runner->set_scale_size_applier(&apply_scale_size);
    w.runner->register_window(w.id);
    Window window(std::move(shared));
    if (a.fullscreen) {
        // Needs the window registered, because without a window manager the transition sends an
        // event at once.
        window.set_fullscreen(a.fullscreen);
        window.force_foreground();
    }
    return window;
}

// ------------------------------------------------------------------ operations

Window::Window(std::shared_ptr<WindowShared> shared) : shared_(std::move(shared)) {}
Window::Window(Window&&) noexcept = default;
Window& Window::operator=(Window&&) noexcept = default;

// A moved-from handle has no state and does nothing. Leaving exclusive fullscreen is posted before
// the destroy, because transition_fullscreen returns early once the widget is gone and the display
// mode would stay switched.
Window::~Window() {
    if (!shared_) return;
    if (auto mode = fullscreen(); mode && std::holds_alternative<fullscreen::Exclusive>(*mode)) set_fullscreen(std::nullopt);
    // The task holds its own share, so the state outlives this handle until the widget has been
    // destroyed.
    shared_->dispatch.run_on_loop_thread([shared = shared_] {
        if (shared->widget) gtk_widget_destroy(shared->widget);
    });
}

WindowId Window::id() const { return shared_->id; }

// Like the other getters, reads the recorded state under the mutex, so it works from any thread
// but can lag behind the server until the next signal.
double Window::scale_factor() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.scale_factor;
}

std::uint32_t Window::flags() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.window_flags;
}

PhysicalSize Window::inner_size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.inner_size;
}

PhysicalPosition Window::outer_position() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.outer_position;
}

Theme Window::theme() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.current_theme;
}

std::optional<Fullscreen> Window::fullscreen() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.fullscreen;
}

void Window::set_visible(bool visible) const { post_flag(shared_, VISIBLE, visible); }
void Window::set_closable(bool closable) const { post_flag(shared_, CLOSABLE, closable); }
void Window::set_maximized(bool maximized) const { post_flag(shared_, MAXIMIZED, maximized); }
void Window::set_always_on_top(bool on_top) const { post_flag(shared_, ALWAYS_ON_TOP, on_top); }

void Window::set_minimized(bool minimized) const {
    shared_->dispatch.run_on_loop_thread([shared = shared_, minimized] {
        // The window's real state first (the user may have restored it), stored unapplied.
        const bool iconic = shared->widget && (gdk_window_get_state(gtk_widget_get_window(shared->widget)) &
                                               GDK_WINDOW_STATE_ICONIFIED);
        {
            std::lock_guard lock(shared->mutex);
            // apply_diff acts on differences. If the flag still said minimized after the user had
            // restored the window, a new request to minimize would change nothing and be lost.
            shared->state.window_flags = with(shared->state.window_flags, MINIMIZED, iconic);
        }
        set_window_flags(*shared, [&](std::uint32_t f) { return with(f, MINIMIZED, minimized); });
    });
}

void Window::set_inner_size(const Size& size) const {
    shared_->dispatch.run_on_loop_thread([shared = shared_, size] {
        double scale = 1;
        WindowSizeConstraints constraints;
        {
            std::lock_guard lock(shared->mutex);
            scale = shared->state.scale_factor;
            constraints = shared->state.size_constraints;
        }
        // A maximized window would not take the size, so that state is dropped first.
        set_window_flags(*shared, [](std::uint32_t f) { return with(f, MAXIMIZED, false); });
        // The constraints are applied here as well, with the scale known when the task runs, not
        // when the call was made.
        resize_physical(*shared, constraints.clamp(size, scale));
    });
}

void Window::set_outer_position(const Position& position) const {
    shared_->dispatch.run_on_loop_thread([shared = shared_, position] {
        double scale = 1;
        {
            std::lock_guard lock(shared->mutex);
            scale = shared->state.scale_factor;
        }
        // As with a new size, a position is meant for a window that is not maximized.
        set_window_flags(*shared, [](std::uint32_t f) { return with(f, MAXIMIZED, false); });
        move_physical(*shared, to_physical(position, scale));
    });
}

// The state changes on the calling thread, so fullscreen() gives the new mode at once, before the
// window has changed. Each call posts the pair of modes it saw, so several quick calls are carried
// out as a chain of transitions. A request for the present mode does nothing.
void Window::set_fullscreen(std::optional<Fullscreen> mode) const {
    std::optional<Fullscreen> old_mode;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state.fullscreen == mode) return;
        old_mode = std::exchange(shared_->state.fullscreen, mode);
    }
    shared_->dispatch.run_on_loop_thread(
        [shared = shared_, old_mode, mode] { transition_fullscreen(shared, old_mode, mode); });
}

void Window::request_redraw() const {
    shared_->dispatch.run_on_loop_thread([shared = shared_] {
        if (!shared->widget) return;
        // Tells the runner as well as GTK, so both know a redraw of this window is due.
        shared->runner->request_redraw(shared->id);
        gtk_widget_queue_draw(shared->widget);
    });
}

// Works from the recorded position and size, so it needs no GTK call and can be used off the loop
// thread.
MonitorHandle Window::current_monitor() const {
    PhysicalPosition p;
    PhysicalSize s;
    {
        std::lock_guard lock(shared_->mutex);
        p = shared_->state.outer_position;
        s = shared_->state.inner_size;
    }
    return monitor_from_rect({p.x, p.y, p.x + std::int32_t(s.width), p.y + std::int32_t(s.height)});
}

std::expected<void, ExternalError> Window::drag_window() const {
    // The answer has to be given at once, so the drag is not posted from another thread but
    // refused.
    if (!shared_->dispatch.is_loop_thread() || !shared_->widget)
        return std::unexpected(ExternalError(NotSupportedError{}));
    GdkDisplay* display = gtk_widget_get_display(shared_->widget);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(ExternalError(os_error(CreationError{"no pointer device"})));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // There is no press event to draw on, so the drag is started as if button 1 were held at the
    // pointer's present position.
    gtk_window_begin_move_drag(GTK_WINDOW(shared_->widget), 1, x, y, GDK_CURRENT_TIME);
    return {};
}

void Window::set_cursor_icon(CursorShape shape) const {
    shared_->dispatch.run_on_loop_thread([shared = shared_, shape] {
        if (shared->widget) detail::set_cursor_shape(shared->widget, shape);
    });
}

std::expected<void, ExternalError> Window::set_cursor_grab(bool grab) const {
    // Changes only its own bit, leaving the other cursor flags alone. It captures by value because
    // a posted task runs after this call has returned.
    auto change = [grab](std::uint8_t f) {
        return std::uint8_t(grab ? (f | CursorFlags::GRAB) : (f & ~CursorFlags::GRAB));
    };
    if (!shared_->dispatch.is_loop_thread()) {
        shared_->dispatch.run_on_loop_thread([shared = shared_, change] {
            if (shared->widget) (void)detail::set_cursor_flags(shared->widget, change);
        });
        // From another thread success means the change was posted; a later failure is not
        // reported.
        return {};
    }
    if (!shared_->widget) return std::unexpected(ExternalError(NotSupportedError{}));
    return detail::set_cursor_flags(shared_->widget, change);
}

void Window::set_cursor_visible(bool visible) const {
    shared_->dispatch.run_on_loop_thread([shared = shared_, visible] {
        if (!shared->widget) return;
        (void)detail::set_cursor_flags(shared->widget, [visible](std::uint8_t f) {
            // The flag says hidden, so visible clears it.
            return std::uint8_t(visible ? (f & ~CursorFlags::HIDDEN) : (f | CursorFlags::HIDDEN));
        });
    });
}

bool Window::force_foreground() const {
    if (!shared_->dispatch.is_loop_thread() || !shared_->widget) return false;
    GdkWindow* gdk = gtk_widget_get_window(shared_->widget);
    // Window managers compare this time with the user's last action when deciding whether to allow
    // the focus, so a real server time is used where there is an X window.
    gtk_window_present_with_time(GTK_WINDOW(shared_->widget), gdk ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME);
    return true;
}

WindowSizeConstraints Window::size_constraints() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.size_constraints;
}

// The new constraints are visible to size_constraints() and used by later resizes at once; the
// hints follow on the loop thread. The present size is not clamped here.
void Window::set_size_constraints(const WindowSizeConstraints& constraints) const {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->state.size_constraints = constraints;
    }
    shared_->dispatch.run_on_loop_thread([shared = shared_] {
        if (shared->widget) apply_geometry_hints(*shared);
    });
}

// Read without the mutex, so use it on the loop thread; it is null once the widget has been
// destroyed.
GtkWidget* Window::gtk_widget() const { return shared_->widget; }

}  // namespace quenda::window_system
