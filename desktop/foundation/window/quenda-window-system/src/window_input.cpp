#include "window_input.hpp"

// Before the X headers, whose macros would rename its words.
#include <quenda/log/log.hpp>

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include <X11/Xlib.h>
// X.h names a cursor request word the same as the cursor shapes.
#undef CursorShape

#include <bitset>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "raw_input.hpp"

namespace quenda::window_system {

namespace {

constexpr const char* kDropTarget = "quenda_window_system::platform_impl::platform::drop_handler";

// Windows of the process holding the keyboard focus.
int g_focused_windows = 0;

// One key translator per window, under one lock taken before the layout table's.
struct KeyTranslators {
    std::mutex mutex;
    std::unordered_map<WindowId, KeyTranslator> translators;
};
KeyTranslators& key_translators() {
    static KeyTranslators table;
    return table;
}

enum class DropRequest : std::uint8_t { Idle, Hover, Drop };

struct WindowInput {
    GtkWidget* widget = nullptr;
    WindowId id = 0;
    std::shared_ptr<EventLoopRunner> runner;

    // Keys and focus.
    GtkIMContext* im = nullptr;
    std::bitset<256> held;
    std::uint32_t modifiers = 0;
    bool is_focused = false;
    // The input method's commits while a key event is filtered; else each goes out at once.
    bool collecting = false;
    std::vector<std::string> commits;

    // Pointer.
    std::optional<std::pair<double, double>> last_position;
    std::uint32_t capture_count = 0;
    CursorShape cursor = CursorShape::Default;
    std::uint8_t cursor_flags = 0;
    bool grabbed = false;

    // File drops.
    GdkDragContext* drag = nullptr;
    DropRequest request = DropRequest::Idle;
    bool hovered_is_valid = false;
    guint leave_source = 0;

    void send(WindowEvent event) const { runner->send_event(events::Window{id, std::move(event)}); }
    [[nodiscard]] double scale() const { return std::max(1, gtk_widget_get_scale_factor(widget)); }
};

WindowInput& input_of(gpointer data) { return *static_cast<WindowInput*>(data); }

// Runs one stage of an input event; a fatal error stays with the runner and later stages are skipped.
template <class F>
void stage(const WindowInput& in, F&& step) {
    (void)in.runner->guarded_step(std::forward<F>(step));
}

// ------------------------------------------------------------------ modifiers and focus

std::uint32_t read_modifiers(const std::bitset<256>& held) {
    // No key held, no modifier: the layout (a round trip to the server) is not needed.
    if (held.none()) return 0;
    auto& table = LayoutTable::instance();
    std::lock_guard lock(table.mutex());
    auto layout = table.current_layout();
    return layout ? current_modifier_keys(**layout, held) : 0;
}

void refresh_modifiers(WindowInput& in) {
    const std::uint32_t mods = read_modifiers(in.held);
    if (mods == in.modifiers) return;
    in.modifiers = mods;
    in.send(window_events::ModifierKeysChanged{mods});
}

std::bitset<256> query_held_keys(GtkWidget* widget) {
    std::bitset<256> held;
    char keys[32] = {};
    XQueryKeymap(gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget)), keys);
    for (std::size_t k = 0; k < held.size(); ++k)
        if ((static_cast<unsigned char>(keys[k / 8]) >> (k % 8)) & 1u) held.set(k);
    return held;
}

// The made-up key events of a focus change, in their order.
std::vector<KeyInputEvent> focus_keys(WindowInput& in, PressState state) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(in.widget));
    const bool caps = gdk_keymap_get_caps_lock_state(keymap);
    const bool num = gdk_keymap_get_num_lock_state(keymap);
    auto& translators = key_translators();
    std::lock_guard translators_lock(translators.mutex);
    auto found = translators.translators.find(in.id);
    if (found == translators.translators.end()) return {};
    auto& table = LayoutTable::instance();
    std::lock_guard layout_lock(table.mutex());
    auto layout = table.current_layout();
    if (!layout) return {};
    return found->second.focus_keys(**layout, state, in.held, caps, num);
}

void send_keys(WindowInput& in, std::vector<KeyInputEvent> keys, bool synthetic) {
    for (auto& key : keys) in.send(window_events::KeyInput{kPlaceholderDevice, std::move(key), synthetic});
}

std::expected<void, ExternalError> apply_grab(WindowInput& in, std::uint8_t flags);

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    WindowInput& in = input_of(data);
    if (in.is_focused) return FALSE;
    in.is_focused = true;
    ++g_focused_windows;
    gtk_im_context_focus_in(in.im);
    in.held = query_held_keys(in.widget);
    stage(in, [&] { send_keys(in, focus_keys(in, PressState::Pressed), true); });
    stage(in, [&] {
        refresh_modifiers(in);
        in.send(window_events::Focused{true});
    });
    (void)apply_grab(in, in.cursor_flags);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    WindowInput& in = input_of(data);
    if (!in.is_focused) return FALSE;
    in.is_focused = false;
    --g_focused_windows;
    gtk_im_context_focus_out(in.im);
    stage(in, [&] { send_keys(in, focus_keys(in, PressState::Released), true); });
    in.held.reset();
    stage(in, [&] {
        in.modifiers = 0;
        in.send(window_events::ModifierKeysChanged{0});
        in.send(window_events::Focused{false});
    });
    (void)apply_grab(in, in.cursor_flags);
    return FALSE;
}

// ------------------------------------------------------------------ keys and the input method

std::optional<std::string> valid_text(const char* text) {
    if (text == nullptr || *text == '\0' || !g_utf8_validate(text, -1, nullptr)) return std::nullopt;
    return std::string(text);
}

void on_commit(GtkIMContext*, const char* text, gpointer data) {
    WindowInput& in = input_of(data);
    auto valid = valid_text(text);
    if (!valid) return;
    if (in.collecting) {
        in.commits.push_back(std::move(*valid));
        return;
    }
    stage(in, [&] { in.send(window_events::ImeTextReceived{std::move(*valid)}); });
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    WindowInput& in = input_of(data);
    const bool press = event->type == GDK_KEY_PRESS;
    const std::uint32_t keycode = event->hardware_keycode;
    if (keycode < in.held.size()) in.held.set(keycode, press);
    // Alt+F4 asks for the close and gives no key event (a window manager takes it first).
    const bool close = press && event->keyval == GDK_KEY_F4 && (event->state & GDK_MOD1_MASK) != 0;

    stage(in, [&] { refresh_modifiers(in); });

    in.collecting = true;
    in.commits.clear();
    const bool filtered = gtk_im_context_filter_keypress(in.im, event) != FALSE;
    in.collecting = false;
    std::vector<std::string> commits = std::exchange(in.commits, {});

    if (!close) {
        stage(in, [&] {
            std::optional<std::string> committed;
            if (filtered || !commits.empty()) {
                committed.emplace();
                for (const auto& text : commits) *committed += text;
            }
            const NativeKeyEvent native{keycode, event->keyval, event->state,
                                        press ? PressState::Pressed : PressState::Released, std::move(committed)};
            std::optional<KeyInputEvent> key;
            {
                auto& translators = key_translators();
                std::lock_guard translators_lock(translators.mutex);
                auto found = translators.translators.find(in.id);
                if (found != translators.translators.end()) {
                    auto& table = LayoutTable::instance();
                    std::lock_guard layout_lock(table.mutex());
                    if (auto layout = table.current_layout()) key = found->second.translate(**layout, native);
                }
            }
            if (key) in.send(window_events::KeyInput{kPlaceholderDevice, std::move(*key), false});
        });
    }
    stage(in, [&] {
        for (auto& text : commits) in.send(window_events::ImeTextReceived{std::move(text)});
    });
    if (close) stage(in, [&] { in.send(window_events::CloseRequested{}); });
    return filtered ? TRUE : FALSE;
}

// ------------------------------------------------------------------ pointer

bool is_pen(const GdkEvent* event) {
    GdkDevice* source = gdk_event_get_source_device(event);
    if (source == nullptr) return false;
    const GdkInputSource kind = gdk_device_get_source(source);
    return kind == GDK_SOURCE_PEN || kind == GDK_SOURCE_ERASER;
}

std::optional<double> pressure_of(const GdkEvent* event) {
    gdouble pressure = 0;
    if (!gdk_event_get_axis(event, GDK_AXIS_PRESSURE, &pressure)) return std::nullopt;
    return pressure;
}

// A pen reports its strokes as touches too, with its pressure.
void pen_touch(WindowInput& in, const GdkEvent* event, TouchPhase phase, double x, double y) {
    if (!is_pen(event)) return;
    GdkDevice* source = gdk_event_get_source_device(event);
    const auto id = std::uint64_t(reinterpret_cast<std::uintptr_t>(source));
    in.send(window_events::Touch{kPlaceholderDevice, phase, x * in.scale(), y * in.scale(),
                                 force_from_pressure(pressure_of(event)), id});
}

void enter_window(WindowInput& in) {
    if (in.cursor_flags & CursorFlags::IN_WINDOW) return;
    (void)detail::set_cursor_flags(in.widget, [](std::uint8_t f) { return std::uint8_t(f | CursorFlags::IN_WINDOW); });
    in.send(window_events::MouseEntered{kPlaceholderDevice});
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    WindowInput& in = input_of(data);
    stage(in, [&] {
        enter_window(in);
        const std::pair<double, double> position{event->x * in.scale(), event->y * in.scale()};
        const bool moved = !in.last_position || *in.last_position != position;
        in.last_position = position;
        if (moved) {
            refresh_modifiers(in);
            in.send(window_events::MouseMoved{kPlaceholderDevice, position.first, position.second, in.modifiers});
        }
        if (event->state & GDK_BUTTON1_MASK)
            pen_touch(in, reinterpret_cast<GdkEvent*>(event), TouchPhase::Moved, event->x, event->y);
    });
    return TRUE;
}

gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    WindowInput& in = input_of(data);
    if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    stage(in, [&] {
        if (event->type == GDK_ENTER_NOTIFY) {
            enter_window(in);
        } else if (in.cursor_flags & CursorFlags::IN_WINDOW) {
            (void)detail::set_cursor_flags(in.widget,
                                   [](std::uint8_t f) { return std::uint8_t(f & ~CursorFlags::IN_WINDOW); });
            in.send(window_events::MouseLeft{kPlaceholderDevice});
        }
    });
    return FALSE;
}

MouseButton button_of(guint button) {
    switch (button) {
        case 1: return {MouseButton::Left{}};
        case 2: return {MouseButton::Middle{}};
        case 3: return {MouseButton::Right{}};
        default: return {MouseButton::Other{std::uint16_t(button)}};
    }
}

// Pointer events stop here: GTK would hand an unhandled one to the toplevel, this same
// window, a second time.
gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    WindowInput& in = input_of(data);
    // Double and triple clicks come as presses of their own already.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
    const bool press = event->type == GDK_BUTTON_PRESS;
    stage(in, [&] {
        // The server holds the pointer for the window while any button is down; the count
        // says when the last one is up.
        if (press) ++in.capture_count;
        else if (in.capture_count > 0) --in.capture_count;
        refresh_modifiers(in);
        in.send(window_events::MouseButtonChanged{kPlaceholderDevice, press ? PressState::Pressed : PressState::Released,
                                                  button_of(event->button), in.modifiers});
        if (event->button == 1)
            pen_touch(in, reinterpret_cast<GdkEvent*>(event), press ? TouchPhase::Started : TouchPhase::Ended,
                      event->x, event->y);
    });
    return TRUE;
}

// Another window took the pointer: no button of ours holds it any more.
gboolean on_grab_broken(GtkWidget*, GdkEventGrabBroken*, gpointer data) {
    input_of(data).capture_count = 0;
    return FALSE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    WindowInput& in = input_of(data);
    LineDelta delta;
    switch (event->direction) {
        case GDK_SCROLL_UP: delta = {0, 1}; break;
        case GDK_SCROLL_DOWN: delta = {0, -1}; break;
        case GDK_SCROLL_LEFT: delta = {-1, 0}; break;
        case GDK_SCROLL_RIGHT: delta = {1, 0}; break;
        case GDK_SCROLL_SMOOTH: delta = {float(event->delta_x), float(-event->delta_y)}; break;
    }
    if (delta.x == 0 && delta.y == 0) return FALSE;
    stage(in, [&] {
        refresh_modifiers(in);
        in.send(window_events::WheelScrolled{kPlaceholderDevice, delta, TouchPhase::Moved, in.modifiers});
    });
    return TRUE;
}

gboolean on_touch(GtkWidget*, GdkEvent* event, gpointer data) {
    WindowInput& in = input_of(data);
    TouchPhase phase = TouchPhase::Moved;
    switch (event->type) {
        case GDK_TOUCH_BEGIN: phase = TouchPhase::Started; break;
        case GDK_TOUCH_UPDATE: phase = TouchPhase::Moved; break;
        // A cancelled contact ends like a lifted one; no touch reports Cancelled.
        case GDK_TOUCH_END:
        case GDK_TOUCH_CANCEL: phase = TouchPhase::Ended; break;
        default: return FALSE;
    }
    const GdkEventTouch& touch = event->touch;
    const auto id = std::uint64_t(reinterpret_cast<std::uintptr_t>(touch.sequence));
    stage(in, [&] {
        in.send(window_events::Touch{kPlaceholderDevice, phase, touch.x * in.scale(), touch.y * in.scale(),
                                     force_from_pressure(pressure_of(event)), id});
    });
    return TRUE;
}

// ------------------------------------------------------------------ cursor

// The pointer confined to the client area while GRAB is set and the window has the focus.
std::expected<void, ExternalError> apply_grab(WindowInput& in, std::uint8_t flags) {
    GdkWindow* gdk = gtk_widget_get_window(in.widget);
    if (gdk == nullptr) return std::unexpected(ExternalError(os_error(CreationError{"the window is not realized"})));
    Display* x = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
    // Confined to the client area only while the window has the focus.
    const bool want_grab = (flags & CursorFlags::GRAB) != 0 && in.is_focused;
    if (want_grab != in.grabbed) {
        if (want_grab) {
            const ::Window xid = gdk_x11_window_get_xid(gdk);
            const int status = XGrabPointer(x, xid, True,
                                            ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask |
                                                LeaveWindowMask,
                                            GrabModeAsync, GrabModeAsync, xid, None, CurrentTime);
            if (status != GrabSuccess)
                return std::unexpected(
                    ExternalError(os_error(CreationError{"the pointer could not be confined to the window"})));
        } else {
            XUngrabPointer(x, CurrentTime);
        }
        in.grabbed = want_grab;
    }
    return {};
}

// The cursor over the window: blank while HIDDEN is set, else the shape's.
void apply_cursor(WindowInput& in, std::uint8_t flags) {
    GdkWindow* gdk = gtk_widget_get_window(in.widget);
    if (gdk == nullptr) return;
    GdkDisplay* display = gdk_window_get_display(gdk);
    GdkCursor* cursor = (flags & CursorFlags::HIDDEN) != 0 ? gdk_cursor_new_for_display(display, GDK_BLANK_CURSOR)
                                                          : gdk_cursor_new_from_name(display, cursor_name(in.cursor));
    gdk_window_set_cursor(gdk, cursor);
    if (cursor != nullptr) g_object_unref(cursor);
}

// ------------------------------------------------------------------ file drops

constexpr const char* kUriList = "text/uri-list";

bool offers_file_list(GtkWidget* widget, GdkDragContext* context) {
    return gtk_drag_dest_find_target(widget, context, nullptr) != GDK_NONE;
}

void log_not_a_file() {
    QLOG_DEBUG(kDropTarget, "Error occured while processing dropped/hovered item: item is not a file.");
}

// The local paths of a URI list, whole whatever their length; other URIs are no files.
std::vector<std::string> paths_of(GtkSelectionData* selection) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) return paths;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

void begin_drag(WindowInput& in, GdkDragContext* context, guint time) {
    in.drag = context;
    in.hovered_is_valid = false;
    if (!offers_file_list(in.widget, context)) {
        log_not_a_file();
        return;
    }
    in.request = DropRequest::Hover;
    gtk_drag_get_data(in.widget, context, gdk_atom_intern_static_string(kUriList), time);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    WindowInput& in = input_of(data);
    if (in.drag != context) begin_drag(in, context, time);
    gdk_drag_status(context, in.hovered_is_valid ? GDK_ACTION_COPY : GdkDragAction(0), time);
    return TRUE;
}

// GTK tells of a leave just before every drop: the leave counts once the current turn of the
// loop has passed without a drop.
gboolean finish_leave(gpointer data) {
    WindowInput& in = input_of(data);
    in.leave_source = 0;
    const bool ended = in.hovered_is_valid;
    in.drag = nullptr;
    in.hovered_is_valid = false;
    if (ended) stage(in, [&] { in.send(window_events::FileHoverEnded{}); });
    return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    WindowInput& in = input_of(data);
    if (in.leave_source == 0) in.leave_source = g_idle_add_full(G_PRIORITY_HIGH, &finish_leave, &in, nullptr);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    WindowInput& in = input_of(data);
    if (in.leave_source != 0) g_source_remove(std::exchange(in.leave_source, 0));
    in.drag = nullptr;
    in.hovered_is_valid = false;
    if (!offers_file_list(in.widget, context)) {
        log_not_a_file();
        gtk_drag_finish(context, FALSE, FALSE, time);
        return TRUE;
    }
    in.request = DropRequest::Drop;
    gtk_drag_get_data(in.widget, context, gdk_atom_intern_static_string(kUriList), time);
    return TRUE;
}

void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
                  gpointer data) {
    WindowInput& in = input_of(data);
    const DropRequest request = std::exchange(in.request, DropRequest::Idle);
    const bool readable = gtk_selection_data_get_length(selection) >= 0 &&
                          gtk_selection_data_get_target(selection) == gdk_atom_intern_static_string(kUriList);
    if (!readable) QLOG_DEBUG(kDropTarget, "Unexpected error occured while processing dropped/hovered item.");
    const std::vector<std::string> paths = readable ? paths_of(selection) : std::vector<std::string>{};
    if (request == DropRequest::Hover && context == in.drag) {
        in.hovered_is_valid = readable;
        gdk_drag_status(context, readable ? GDK_ACTION_COPY : GdkDragAction(0), time);
        stage(in, [&] {
            for (const auto& path : paths) in.send(window_events::FileHovered{path});
        });
    } else if (request == DropRequest::Drop) {
        stage(in, [&] {
            for (const auto& path : paths) in.send(window_events::FileDropped{path});
        });
        gtk_drag_finish(context, readable, FALSE, time);
    }
}

// ------------------------------------------------------------------ life

void on_realize_im(GtkWidget* widget, gpointer data) {
    gtk_im_context_set_client_window(input_of(data).im, gtk_widget_get_window(widget));
}

void on_input_destroy(GtkWidget*, gpointer data) {
    WindowInput& in = input_of(data);
    if (in.is_focused) --g_focused_windows;
    in.is_focused = false;
    if (in.leave_source != 0) g_source_remove(std::exchange(in.leave_source, 0));
    auto& translators = key_translators();
    std::lock_guard lock(translators.mutex);
    translators.translators.erase(in.id);
}

void free_input(gpointer data) {
    auto* in = static_cast<WindowInput*>(data);
    if (in->im != nullptr) {
        gtk_im_context_set_client_window(in->im, nullptr);
        g_object_unref(in->im);
    }
    delete in;
}

}  // namespace

std::optional<Force> force_from_pressure(std::optional<double> pressure) {
    if (!pressure || !(*pressure > 0)) return std::nullopt;
    return Force{Force::Normalized{std::min(*pressure, 1.0)}};
}

const char* cursor_name(CursorShape shape) {
    using C = CursorShape;
    switch (shape) {
        case C::Crosshair: return "crosshair";
        case C::Hand: return "pointer";
        case C::Move:
        case C::Grab:
        case C::Grabbing:
        case C::AllScroll: return "move";
        case C::Text:
        case C::VerticalText: return "text";
        case C::Wait: return "wait";
        case C::Help: return "help";
        case C::Progress: return "progress";
        case C::NotAllowed:
        case C::NoDrop: return "not-allowed";
        case C::EResize:
        case C::WResize:
        case C::EwResize:
        case C::ColResize: return "ew-resize";
        case C::NResize:
        case C::SResize:
        case C::NsResize:
        case C::RowResize: return "ns-resize";
        case C::NeResize:
        case C::SwResize:
        case C::NeswResize: return "nesw-resize";
        case C::NwResize:
        case C::SeResize:
        case C::NwseResize: return "nwse-resize";
        default: return "default";
    }
}

namespace detail {

bool any_window_focused() { return g_focused_windows > 0; }

void attach_input(GtkWidget* widget, WindowId id, std::shared_ptr<EventLoopRunner> runner, bool drag_and_drop) {
    auto* in = new WindowInput;
    in->widget = widget;
    in->id = id;
    in->runner = std::move(runner);
    in->im = gtk_im_multicontext_new();
    g_object_set_data_full(G_OBJECT(widget), "quenda-input", in, &free_input);
    {
        auto& translators = key_translators();
        std::lock_guard lock(translators.mutex);
        translators.translators.insert_or_assign(id, KeyTranslator{});
    }
    gtk_widget_add_events(widget, GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                                      GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                      GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK |
                                      GDK_SMOOTH_SCROLL_MASK | GDK_TOUCH_MASK);
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) gtk_im_context_set_client_window(in->im, gdk);
    g_signal_connect(widget, "realize", G_CALLBACK(&on_realize_im), in);
    g_signal_connect(in->im, "commit", G_CALLBACK(&on_commit), in);
    g_signal_connect(widget, "key-press-event", G_CALLBACK(&on_key), in);
    g_signal_connect(widget, "key-release-event", G_CALLBACK(&on_key), in);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(&on_focus_in), in);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(&on_focus_out), in);
    g_signal_connect(widget, "motion-notify-event", G_CALLBACK(&on_motion), in);
    g_signal_connect(widget, "enter-notify-event", G_CALLBACK(&on_crossing), in);
    g_signal_connect(widget, "leave-notify-event", G_CALLBACK(&on_crossing), in);
    g_signal_connect(widget, "button-press-event", G_CALLBACK(&on_button), in);
    g_signal_connect(widget, "button-release-event", G_CALLBACK(&on_button), in);
    g_signal_connect(widget, "scroll-event", G_CALLBACK(&on_scroll), in);
    g_signal_connect(widget, "grab-broken-event", G_CALLBACK(&on_grab_broken), in);
    g_signal_connect(widget, "touch-event", G_CALLBACK(&on_touch), in);
    g_signal_connect(widget, "destroy", G_CALLBACK(&on_input_destroy), in);
    if (drag_and_drop) {
        // Only file lists are taken; every answer to the drag is ours.
        GtkTargetEntry entry{const_cast<gchar*>(kUriList), 0, 0};
        gtk_drag_dest_set(widget, GtkDestDefaults(0), &entry, 1, GDK_ACTION_COPY);
        g_signal_connect(widget, "drag-motion", G_CALLBACK(&on_drag_motion), in);
        g_signal_connect(widget, "drag-leave", G_CALLBACK(&on_drag_leave), in);
        g_signal_connect(widget, "drag-drop", G_CALLBACK(&on_drag_drop), in);
        g_signal_connect(widget, "drag-data-received", G_CALLBACK(&on_drag_data), in);
    }
}

void set_cursor_shape(GtkWidget* widget, CursorShape shape) {
    auto* in = static_cast<WindowInput*>(g_object_get_data(G_OBJECT(widget), "quenda-input"));
    if (in == nullptr) return;
    in->cursor = shape;
    apply_cursor(*in, in->cursor_flags);
}

std::expected<void, ExternalError> set_cursor_flags(GtkWidget* widget,
                                                    const std::function<std::uint8_t(std::uint8_t)>& change) {
    auto* in = static_cast<WindowInput*>(g_object_get_data(G_OBJECT(widget), "quenda-input"));
    if (in == nullptr) return std::unexpected(ExternalError(NotSupportedError{}));
    const std::uint8_t old_flags = in->cursor_flags;
    const std::uint8_t new_flags = change(old_flags);
    in->cursor_flags = new_flags;
    if (auto applied = apply_grab(*in, new_flags); !applied) {
        in->cursor_flags = old_flags;
        return applied;
    }
    if ((old_flags ^ new_flags) & CursorFlags::HIDDEN) apply_cursor(*in, new_flags);
    return {};
}

}  // namespace detail

}  // namespace quenda::window_system
