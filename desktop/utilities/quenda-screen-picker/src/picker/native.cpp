// The picker on the screen: its loop, one window per monitor with a still of that monitor
// under a web view holding the page, and the run to the end.

#include <quenda/screen_picker/picker.hpp>

#include <quenda/log/log.hpp>
#include <quenda/window/bridge.hpp>
#include <quenda/window/webview.hpp>
#include <quenda/window_system/monitor.hpp>
#include <quenda/window_system/window.hpp>
#include <quenda/store/model/services.hpp>

#include "picker_assets.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

namespace quenda::screen_picker {
namespace {

namespace ws = window_system;

// Puts the picker on the monitors and runs it to one outcome. `ScreenPicker::create` reads the
// monitors, takes their stills, opens a window for each through `open_window`, and registers the
// windows last, which sends the pages their first states. Messages from a page enter through its
// view's handler, and the user events they cause return to the loop through a proxy held by the
// shared context. `run` hands the loop's events to `handle_loop_event` and reads the cells once
// the loop has ended.
constexpr std::string_view kWindowIdPlaceholder = "###WINDOW_ID###";
constexpr std::string_view kUnitModePlaceholder = "###UNIT_MODE###";
constexpr const char* kStillKey = "quenda-picker-still";

// The length comes from the array type, so no terminator is needed and zero bytes are kept. The
// view is valid only as long as the array.
template <std::size_t N>
std::string_view text_of(const std::uint8_t (&bytes)[N]) {
    return {reinterpret_cast<const char*>(bytes), N};
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as it would match at every step without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The window's script: its id first, then the unit mode.
std::string initialization_script(std::int32_t window_id) {
    // Works on a copy, since the windows share one script text and differ only by the id put into
    // it.
    std::string script(text_of(kInitScript));
    replace_all(script, kWindowIdPlaceholder, std::to_string(window_id));
    replace_all(script, kUnitModePlaceholder, "physical");
    return script;
}

// A monitor as the start reads it, and its still: without a compositing manager a
// transparent window shows nothing of the desktop, so each window paints what its monitor
// showed before the windows appeared.
struct MonitorShot {
    std::string display_id;
    ws::MonitorRect rect;
    // A reference owned by whoever holds the shot; `create` drops it once the windows are open.
    // Null means there is no still.
    GdkPixbuf* still = nullptr;
};

GdkPixbuf* take_still(const ws::MonitorRect& rect) {
    GdkWindow* root = gdk_get_default_root_window();
    if (root == nullptr) return nullptr;
    // The rectangle is in physical pixels while GDK counts in scaled units, so the values are
    // divided: a width of 3840 at scale 2 asks for 1920. The lower limit of 1 rules out a division
    // by zero.
    const int scale = std::max(1, gdk_window_get_scale_factor(root));
    return gdk_pixbuf_get_from_window(root, rect.left / scale, rect.top / scale, (rect.right - rect.left) / scale,
                                      (rect.bottom - rect.top) / scale);
}

// The whole area every time, black without a still: the page above it is transparent.
gboolean draw_still(GtkWidget* widget, cairo_t* cr, gpointer) {
    // SOURCE replaces what the surface held instead of blending with it, which matters in a window
    // that is transparent.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    auto* still = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(widget), kStillKey));
    if (still == nullptr) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        return FALSE;
    }
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);
    const int still_width = gdk_pixbuf_get_width(still);
    const int still_height = gdk_pixbuf_get_height(still);
    // Stretches the still over the widget when the sizes differ: 1920 pixels on a widget 960 wide
    // gives a factor of 0.5. An empty still would divide by zero.
    if (still_width > 0 && still_height > 0) cairo_scale(cr, width / still_width, height / still_height);
    gdk_cairo_set_source_pixbuf(cr, still, 0, 0);
    cairo_paint(cr);
    // FALSE lets GTK go on with its own drawing of the widget.
    return FALSE;
}

// One window's native parts. The web view goes before the window.
struct NativeWindow {
    explicit NativeWindow(ws::Window w) : window(std::move(w)) {}
    ws::Window window;
    // Empty until the window exists and the view has been made. Members are destroyed in reverse
    // order, so it has to stay below `window`.
    std::optional<window::WebView> view;
};

base::Result<std::shared_ptr<PickerWindow>> open_window(const ws::LoopWindowTarget& target,
                                                        const std::shared_ptr<PickerContext>& context,
                                                        const MonitorShot& shot, std::int32_t id) {
    ws::WindowAttributes attributes;
    attributes.title = std::string(kWindowTitle);
    attributes.resizable = false;
    attributes.transparent = true;
    attributes.decorations = false;
    attributes.always_on_top = true;
    // Placed and sized before it maps: without a frame the client area covers the monitor.
    attributes.position = ws::PhysicalPosition{shot.rect.left, shot.rect.top};
    // The right and bottom edges must not lie before the left and top ones, or the unsigned casts
    // would give huge sizes.
    attributes.inner_size = ws::PhysicalSize{static_cast<std::uint32_t>(shot.rect.right - shot.rect.left),
                                             static_cast<std::uint32_t>(shot.rect.bottom - shot.rect.top)};
    ws::PlatformWindowAttributes platform;
    platform.class_name = std::string(kWindowTitle);
    platform.skip_taskbar = true;
    platform.decoration_shadow = false;
    auto created = ws::Window::create(target, std::move(attributes), std::move(platform));
    if (!created) return base::fail(created.error().to_string());
    auto native = std::make_shared<NativeWindow>(std::move(*created));
    native->window.request_redraw();

    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* area = gtk_drawing_area_new();
    // The widget gets a reference of its own, released with the widget, so the still outlives the
    // one that `create` gives up.
    if (shot.still != nullptr) g_object_set_data_full(G_OBJECT(area), kStillKey, g_object_ref(shot.still), g_object_unref);
    g_signal_connect(area, "draw", G_CALLBACK(&draw_still), nullptr);
    // The drawing area is the overlay's main child and sets the base layer; the web view is added
    // over it further down.
    gtk_container_add(GTK_CONTAINER(overlay), area);
    gtk_container_add(GTK_CONTAINER(native->window.gtk_widget()), overlay);
    // GTK 3 widgets start hidden, and adding them to a container does not show them.
    gtk_widget_show(area);
    gtk_widget_show(overlay);

    window::WebView::Options options;
    options.content = window::WebView::HtmlText{std::string(text_of(kPickerPage))};
    options.initialization_scripts = {initialization_script(id)};
    // The handler holds the shared context, so a message arriving through the view finds it alive.
    options.on_message = [context](std::string text) { handle_ipc_message(*context, text); };
    auto view = window::WebView::create(std::move(options));
    // The window goes with `native` when the view cannot be made.
    if (!view) return std::unexpected(std::move(view.error()));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view->widget());
    gtk_widget_grab_focus(view->widget());
    // The view must be in its final place before `evaluate` below takes its address.
    native->view.emplace(std::move(*view));

    auto picker_window = std::make_shared<PickerWindow>();
    picker_window->display_id = shot.display_id;
    picker_window->id = id;
    picker_window->x = shot.rect.left;
    picker_window->y = shot.rect.top;
    picker_window->width = static_cast<std::uint32_t>(shot.rect.right - shot.rect.left);
    picker_window->height = static_cast<std::uint32_t>(shot.rect.bottom - shot.rect.top);
    // The raw pointer stays good because the same `PickerWindow` keeps `native`, which contains
    // the view. Success is returned once the call is made, so an error inside the script does not
    // stop `push_state`.
    picker_window->evaluate = [view = &*native->view](std::string_view script) -> base::Status {
        view->evaluate(script);
        return {};
    };
    // The id is read before the next line moves `native` away.
    picker_window->native_id = native->window.id();
    picker_window->native = std::move(native);
    picker_window->context = context;
    return picker_window;
}

}  // namespace

struct ScreenPicker::Parts {
    ws::EventLoop<PickerUserEvent> loop;
    std::shared_ptr<PickerContext> context;
    // Declared after the loop, so the windows go first.
    std::vector<std::shared_ptr<PickerWindow>> windows;
};

ScreenPicker::ScreenPicker(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// The moves and the destructor are defined here because `unique_ptr` needs the complete `Parts` to
// destroy it.
ScreenPicker::ScreenPicker(ScreenPicker&&) noexcept = default;
ScreenPicker& ScreenPicker::operator=(ScreenPicker&&) noexcept = default;
ScreenPicker::~ScreenPicker() = default;

base::Result<ScreenPicker> ScreenPicker::create(store::ScreenPickerMode mode) {
    auto parts = std::make_unique<Parts>(Parts{ws::EventLoop<PickerUserEvent>(ws::LoopAttributes{}), nullptr, {}});
    parts->context = std::make_shared<PickerContext>();
    // Captures a proxy and not the loop, so the context's sender does not depend on where the loop
    // lives. A refused event comes back as a plain status with the loop's text.
    parts->context->send_event = [proxy = parts->loop.create_proxy()](PickerUserEvent event) -> base::Status {
        auto sent = proxy.send_event(std::move(event));
        if (!sent) return base::fail(sent.error().to_error().message());
        return {};
    };
    parts->context->state.mode = mode;

    const auto monitors = ws::available_monitors();
    if (monitors.empty()) return base::fail(std::string(kNoMonitorText));
    std::vector<MonitorShot> shots;
    for (const auto& monitor : monitors) {
        auto info = ws::get_monitor_info(monitor);
        // One monitor that cannot be read fails the whole start, before any window has been
        // opened.
        if (!info) return base::fail(std::string(kMonitorInfoText));
        shots.push_back({monitor.id(), info->monitor, nullptr});
    }
    // Every still before the first window shows (GTK's display first: the stills come
    // through it).
    if (ws::open_display()) {
        // If the display cannot be opened, the stills stay null and the windows are painted black
        // behind their pages.
        for (auto& shot : shots) shot.still = take_still(shot.rect);
    }
    base::Status opened;
    // The index becomes the window's id, which pages send back as `window_id`. The loop ends at
    // the first window that fails.
    for (std::size_t i = 0; i < shots.size() && opened; ++i) {
        auto window = open_window(parts->loop.window_target(), parts->context, shots[i], static_cast<std::int32_t>(i));
        if (window) parts->windows.push_back(std::move(*window));
        else opened = std::unexpected(std::move(window.error()));
    }
    // Comes before the error return, so the stills are released on both paths.
    for (auto& shot : shots) {
        if (shot.still != nullptr) g_object_unref(shot.still);
    }
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Registered only when all windows are open, so no page is sent a state while a later window
    // could still fail.
    if (auto registered = register_windows(*parts->context, parts->windows); !registered)
        return std::unexpected(std::move(registered.error()));
    return ScreenPicker(std::move(parts));
}

// Callable only on an rvalue, because the run uses the picker up: `parts_` is empty afterwards.
PickerOutcome ScreenPicker::run() && {
    Parts& parts = *parts_;
    PickerCells cells;
    // The handler refers to the local cells, which is sound only because `run` returns before they
    // are read and go away.
    parts.loop.run([&parts, &cells](ws::LoopEvent<PickerUserEvent>& event, const ws::LoopWindowTarget&,
                                    ws::ControlFlow& flow) {
        handle_loop_event(parts.windows, *parts.context, cells, event, flow);
    });
    auto outcome = outcome_of(std::move(cells));
    // Destroys the windows and then the loop, so the picker has left the screen before the caller
    // sees the outcome.
    parts_.reset();
    return outcome;
}

PickerOutcome run_screen_picker(store::ScreenPickerMode mode) {
    auto picker = ScreenPicker::create(mode);
    if (!picker) return std::unexpected(std::move(picker.error()));
    return std::move(*picker).run();
}

}  // namespace quenda::screen_picker
