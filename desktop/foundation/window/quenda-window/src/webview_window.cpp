#include "webview_window.hpp"

#include <quenda/log/log.hpp>
#include <quenda/window_system/monitor.hpp>

#include "window_icon_png.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace quenda::window::native {

namespace ws = window_system;

std::int32_t physical_position(double value) {
    if (std::isnan(value)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(value, lo, hi));
}

std::uint8_t transparency_alpha(double transparency) {
    const double alpha = (1.0 - transparency) * 255.0;
    // Not a number leaves the window opaque.
    if (std::isnan(alpha)) return 255;
    return static_cast<std::uint8_t>(std::clamp(alpha, 0.0, 255.0));
}

namespace {

std::string external_error_text(const ws::ExternalError& error) {
    if (auto* os = std::get_if<ws::OsError>(&error)) return os->to_string();
    return ws::NotSupportedError::to_string();
}

// The program's own 256 x 256 picture; "Failed to load icon: " or "Failed to open icon: "
// when it cannot be one.
std::optional<ws::Icon> default_window_icon() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (loader && gdk_pixbuf_loader_write(loader, kWindowIconPng, sizeof kWindowIconPng, &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    }
    if (!pixbuf) {
        QLOG_ERROR(kWindowTarget, "Failed to load icon: {}", error ? error->message : "no image");
        g_clear_error(&error);
        if (loader) g_object_unref(loader);
        return std::nullopt;
    }
    // Eight-bit RGBA rows without their padding.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(loader);
    const int width = gdk_pixbuf_get_width(rgba);
    const int height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) bytes.insert(bytes.end(), pixels + y * stride, pixels + y * stride + width * 4);
    g_object_unref(rgba);
    auto icon = ws::Icon::from_rgba(std::move(bytes), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    if (!icon) {
        QLOG_ERROR(kWindowTarget, "Failed to open icon: {}", icon.error().debug_text());
        return std::nullopt;
    }
    return std::move(*icon);
}

// The overlay that holds the content: the framebuffer drawing area as its base layer.
void lay_out_content(const ws::Window& window) {
    GtkWidget* top = window.gtk_widget();
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* framebuffer = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(overlay), framebuffer);
    gtk_container_add(GTK_CONTAINER(top), overlay);
    gtk_widget_show(framebuffer);
    gtk_widget_show(overlay);
}

double logical_of(const ws::PixelUnit& unit, double scale) {
    if (auto* physical = std::get_if<ws::PhysicalPixels>(&unit)) return physical->value / scale;
    return std::get<ws::LogicalPixels>(unit).value;
}

}  // namespace

base::Result<WebviewWindow> WebviewWindow::create(const WindowOptions& options, const ws::LoopWindowTarget& target) {
    ws::WindowAttributes a;
    a.title = options.title.value_or(std::string(kDefaultTitle));
    if (options.min_size) {
        a.size_constraints.min_width = ws::LogicalPixels{options.min_size->width};
        a.size_constraints.min_height = ws::LogicalPixels{options.min_size->height};
    }
    if (options.size) a.inner_size = ws::LogicalSize{options.size->width, options.size->height};
    a.resizable = options.resizable;
    a.maximizable = options.maximizable;
    a.visible = options.visible;
    // A window without a title draws its own title bar in its page.
    a.decorations = options.title.has_value();
    if (options.floating) {
        a.always_on_top = true;
        a.always_on_bottom = false;
    }
    // Marked for capture tools; an X11 screen grab still shows it.
    a.content_protection = options.exclude_from_capture;
    a.window_icon = default_window_icon();
    auto created = ws::Window::create(target, std::move(a));
    if (!created) return base::fail(created.error().to_string());
    WebviewWindow record(std::move(*created));
    lay_out_content(record.window_);
    if (!(record.window_.flags() & ws::DECORATIONS)) attach_undecorated_resizing(record.window_);
    if (options.position) {
        if (auto placed = record.set_position(*options.position); !placed)
            QLOG_ERROR(kWindowTarget, "Failed to set initial position: {}", placed.error().message());
    }
    if (options.transparency) record.set_transparency(*options.transparency);
    return record;
}

base::Status WebviewWindow::resize() const {
    if (!window_.gtk_widget()) return base::fail("the window has no client area");
    return {};
}

WebviewWindow::OuterRect WebviewWindow::outer_rect() const {
    const ws::PhysicalPosition position = window_.outer_position();
    const ws::PhysicalSize inner = window_.inner_size();
    double width = inner.width;
    double height = inner.height;
    // The frame a window manager adds around the client area.
    if (GtkWidget* widget = window_.gtk_widget()) {
        if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
            const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            width += std::max(0, frame.width - gdk_window_get_width(gdk)) * scale;
            height += std::max(0, frame.height - gdk_window_get_height(gdk)) * scale;
        }
    }
    return {double(position.x), double(position.y), width, height};
}

std::pair<double, double> WebviewWindow::outer_position() const {
    const OuterRect r = outer_rect();
    return {r.x, r.y};
}

LogicalSize WebviewWindow::outer_size_logical() const {
    const OuterRect r = outer_rect();
    const double scale = window_.scale_factor();
    return {r.width / scale, r.height / scale};
}

void WebviewWindow::toggle_maximize() const {
    const std::uint32_t flags = window_.flags();
    if (flags & ws::MAXIMIZABLE) window_.set_maximized(!(flags & ws::MAXIMIZED));
}

void WebviewWindow::minimize() const { window_.set_minimized(true); }

base::Status WebviewWindow::start_dragging() const {
    // The press that asked for the drag holds the pointer for the window: released first, so
    // the move takes it over.
    if (GtkWidget* widget = window_.gtk_widget())
        if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget))) gdk_seat_ungrab(seat);
    if (auto dragging = window_.drag_window(); !dragging) return base::fail(external_error_text(dragging.error()));
    return {};
}

void WebviewWindow::show() const { window_.set_visible(true); }
void WebviewWindow::hide() const { window_.set_visible(false); }
bool WebviewWindow::is_visible() const { return (window_.flags() & ws::VISIBLE) != 0; }

void WebviewWindow::activate() const {
    const std::uint32_t flags = window_.flags();
    if (!(flags & ws::VISIBLE) || (flags & ws::MINIMIZED)) return;
    GtkWidget* widget = window_.gtk_widget();
    if (!widget || gtk_window_is_active(GTK_WINDOW(widget))) return;
    (void)window_.force_foreground();
}

void WebviewWindow::set_min_size(std::int32_t width, std::int32_t height) const {
    ws::WindowSizeConstraints constraints = window_.size_constraints();
    const double scale = window_.scale_factor();
    std::optional<std::pair<double, double>> current;
    if (constraints.min_width && constraints.min_height) {
        current = {std::trunc(std::clamp(logical_of(*constraints.min_width, scale), 0.0, 4294967295.0)),
                   std::trunc(std::clamp(logical_of(*constraints.min_height, scale), 0.0, 4294967295.0))};
    }
    constexpr double kUnset = 10;
    const double min_width = width >= 0 ? width : (current ? current->first : kUnset);
    const double min_height = height >= 0 ? height : (current ? current->second : kUnset);
    constraints.min_width = ws::LogicalPixels{min_width};
    constraints.min_height = ws::LogicalPixels{min_height};
    window_.set_size_constraints(constraints);
    // The window takes the new minimum at once.
    window_.set_inner_size(window_.inner_size());
}

void WebviewWindow::set_size(std::int32_t width, std::int32_t height) const {
    const ws::PhysicalSize client = window_.inner_size();
    const double scale = window_.scale_factor();
    const double logical_width = width >= 0 ? width : std::round(client.width / scale);
    const double logical_height = height >= 0 ? height : std::round(client.height / scale);
    window_.set_inner_size(ws::LogicalSize{logical_width, logical_height});
}

void WebviewWindow::set_outer_position(double x, double y) const {
    window_.set_outer_position(ws::PhysicalPosition{physical_position(x), physical_position(y)});
    if (GtkWidget* widget = window_.gtk_widget()) gtk_widget_queue_draw(widget);
}

base::Status WebviewWindow::set_position(const WindowPosition& position) const {
    const ws::MonitorHandle primary = ws::primary_monitor();
    const auto info = ws::get_monitor_info(primary);
    if (!info) return base::fail("Failed to get primary monitor");
    const double left = info->monitor.left;
    const double top = info->monitor.top;
    const double mw = info->monitor.right - info->monitor.left;
    const double mh = info->monitor.bottom - info->monitor.top;
    double x = 0;
    double y = 0;
    if (auto* absolute = std::get_if<WindowPosition::Absolute>(&position.value)) {
        x = absolute->x;
        y = absolute->y;
    } else {
        // From the monitor's corner, where the window gets the monitor's scale.
        set_outer_position(left, top);
        const OuterRect w = outer_rect();
        double dx = 0;
        double dy = 0;
        if (auto* corner = std::get_if<WindowPosition::Corner>(&position.value)) {
            constexpr double kMargin = 40;
            switch (corner->corner) {
                case WindowCorner::TopLeft: dx = kMargin, dy = kMargin; break;
                case WindowCorner::TopRight: dx = mw - w.width - kMargin, dy = kMargin; break;
                case WindowCorner::BottomLeft: dx = kMargin, dy = mh - w.height - kMargin; break;
                case WindowCorner::BottomRight: dx = mw - w.width - kMargin, dy = mh - w.height - kMargin; break;
                case WindowCorner::Center: dx = (mw - w.width) / 2, dy = (mh - w.height) / 2; break;
            }
        } else {
            dx = mw / 2 - w.width / 2;
        }
        x = left + dx;
        y = top + dy;
    }
    set_outer_position(x, y);

    const OuterRect w = outer_rect();
    for (const auto& monitor : ws::available_monitors()) {
        const auto r = ws::get_monitor_info(monitor);
        if (r && x >= r->monitor.left && y >= r->monitor.top && x + w.width <= r->monitor.right &&
            y + w.height <= r->monitor.bottom)
            return {};
    }
    QLOG_WARN(kWindowTarget, "Window position is outside of any display, repositioning it...");
    if (auto* absolute = std::get_if<WindowPosition::Absolute>(&position.value); absolute && absolute->fallback)
        return set_position(*absolute->fallback);
    set_outer_position(left + mw / 2 - w.width / 2, top + mh / 2 - w.height / 2);
    return {};
}

void WebviewWindow::set_transparency(double transparency) const {
    GtkWidget* widget = window_.gtk_widget();
    GdkWindow* gdk = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!gdk) {
        QLOG_ERROR(kWindowTarget, "Failed to set window transparency: the window has no X window");
        return;
    }
    // The opacity a compositing manager applies: 0 to 0xffffffff. Xlib takes 32-bit
    // properties as longs.
    const long opacity[1] = {static_cast<long>(transparency_alpha(transparency) * 0x01010101UL)};
    gdk_property_change(gdk, gdk_atom_intern_static_string("_NET_WM_WINDOW_OPACITY"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(opacity), 1);
}

}  // namespace quenda::window::native
