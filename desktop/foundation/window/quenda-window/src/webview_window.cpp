/*
 * Builds and drives a GTK window that shows a web page over a picture painted by the program.
 * Creation makes the native window, stacks a framebuffer area and a web view in one overlay, then
 * applies position, transparency and theme. The canvas is shared state: the window record owns it,
 * while the overlay's draw handler and the theme callback hold it weakly and do nothing with it
 * once it is gone. Page messages, links, drags and reloads leave through callbacks as handler
 * calls or posted events, and script results come back later through callbacks that log failures.
 * Window positions and the surface are measured in physical pixels, the web view's bounds in
 * logical ones.
 */
#include "webview_window.hpp"

#include <quenda/base/parse_int.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/menu/menu.hpp>
#include <quenda/window/bridge.hpp>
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

// Converting a double outside the range of the integer type is undefined, so the value is clamped
// first. Not a number has to go before that, because std::clamp would hand it back unchanged. The
// fraction is cut towards zero: 12.9 gives 12, -12.9 gives -12, and 3e9 gives 2147483647.
std::int32_t physical_position(double value) {
    if (std::isnan(value)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(value, lo, hi));
}

// Maps 0 (opaque) to 255 and 1 (fully clear) to 0, cutting the fraction: 0.25 gives 191.25 and so
// 191. Input outside 0 to 1 ends at the nearer bound: 2 gives -255 and so 0, -1 gives 510 and so
// 255.
std::uint8_t transparency_alpha(double transparency) {
    const double alpha = (1.0 - transparency) * 255.0;
    // Not a number leaves the window opaque.
    if (std::isnan(alpha)) return 255;
    return static_cast<std::uint8_t>(std::clamp(alpha, 0.0, 255.0));
}

namespace {

// An error that carries no operating system error is reported with the fixed text for an
// unsupported operation.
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
    // The loader is closed only after a successful write. The picture is fetched after closing,
    // since closing is what ends the decoding and reports truncated data.
    if (loader && gdk_pixbuf_loader_write(loader, kWindowIconPng, sizeof kWindowIconPng, &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    }
    if (!pixbuf) {
        // The error can still be null here, for instance when no loader could be made, hence the
        // substitute text.
        QLOG_ERROR(kWindowTarget, "Failed to load icon: {}", error ? error->message : "no image");
        g_clear_error(&error);
        if (loader) g_object_unref(loader);
        return std::nullopt;
    }
    // Eight-bit RGBA rows without their padding.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    // The decoded picture belongs to the loader, but adding alpha made a separate copy with its
    // own reference, so the loader can be released before the pixels are read.
    g_object_unref(loader);
    const int width = gdk_pixbuf_get_width(rgba);
    const int height = gdk_pixbuf_get_height(rgba);
    // The row stride may be larger than width * 4, so the rows cannot be copied as one block.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(width) * height * 4);
    // Takes width * 4 bytes from the start of each row and skips the rest of the stride. A picture
    // 256 pixels wide gives 1024 bytes a row, and 262144 bytes for 256 rows.
    for (int y = 0; y < height; ++y) bytes.insert(bytes.end(), pixels + y * stride, pixels + y * stride + width * 4);
    g_object_unref(rgba);
    auto icon = ws::Icon::from_rgba(std::move(bytes), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    if (!icon) {
        QLOG_ERROR(kWindowTarget, "Failed to open icon: {}", icon.error().debug_text());
        return std::nullopt;
    }
    return std::move(*icon);
}

// Paints the surface's last picture under what the overlay drew: the web view fills its clear
// parts with clear pixels instead of letting the base layer show, so the picture goes beneath
// them afterwards (premultiplied with its alpha over a visual that has one, opaque otherwise).
gboolean draw_canvas(GtkWidget* widget, cairo_t* cr, gpointer data) {
    // The lock keeps the canvas, and with it the picture's memory, alive for the whole paint.
    // Every path returns FALSE so that the draw signal goes on to other handlers.
    const auto canvas = static_cast<std::weak_ptr<Canvas>*>(data)->lock();
    if (!canvas || !canvas->surface) return FALSE;
    const gpu::WindowSurface& surface = *canvas->surface;
    const auto width = static_cast<int>(surface.picture_width());
    const auto height = static_cast<int>(surface.picture_height());
    if (width == 0 || height == 0) return FALSE;
    // Cairo only reads the pixels here; it takes them as mutable.
    auto* pixels = const_cast<unsigned char*>(surface.picture().data());
    // Cairo borrows the pixels instead of copying them. The stride of width * 4 requires picture
    // rows packed without padding.
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        pixels, surface.has_alpha() ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height, width * 4);
    // The picture is in physical pixels while the widget draws in logical units. With a scale
    // factor of 2, a picture 1600 pixels wide covers 800 units; without the device scale it would
    // be painted at twice its size.
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    cairo_surface_set_device_scale(image, scale, scale);
    // With Cairo's default operator the picture would cover the page. This one fills in only where
    // the destination is not yet opaque.
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(image);
    return FALSE;
}

// The overlay that holds the content: the framebuffer drawing area as its base layer.
GtkWidget* lay_out_content(const ws::Window& window, const std::shared_ptr<Canvas>& canvas) {
    GtkWidget* top = window.gtk_widget();
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* framebuffer = gtk_drawing_area_new();
    // Connected after the default handler, so the children have already drawn when draw_canvas
    // paints beneath them. The heap-allocated weak pointer belongs to the connection: the notifier
    // below deletes it when the signal goes away, and being weak it does not keep the canvas
    // alive.
    g_signal_connect_data(overlay, "draw", G_CALLBACK(draw_canvas), new std::weak_ptr<Canvas>(canvas),
                          [](gpointer data, GClosure*) {
                              // The area is going: a later redraw only renders.
                              auto* weak = static_cast<std::weak_ptr<Canvas>*>(data);
                              if (const auto held = weak->lock()) held->area = nullptr;
                              delete weak;
                          },
                          G_CONNECT_AFTER);
    // A plain pointer without a reference: the widget is owned by its container, and the notifier
    // above sets the pointer back to null.
    canvas->area = framebuffer;
    gtk_container_add(GTK_CONTAINER(overlay), framebuffer);
    gtk_container_add(GTK_CONTAINER(top), overlay);
    gtk_widget_show(framebuffer);
    gtk_widget_show(overlay);
    return overlay;
}

// Whether the window was given a visual with an alpha channel.
bool has_alpha_visual(const ws::Window& window) {
    GtkWidget* top = window.gtk_widget();
    GdkVisual* visual = top ? gtk_widget_get_visual(top) : nullptr;
    // A depth of 32 is taken as 24 bits of colour plus 8 of alpha. A missing widget or visual
    // counts as having no alpha.
    return visual && gdk_visual_get_depth(visual) == 32;
}

// What the view loads: HTML, an address, or the user interface's folder through the "app"
// location of the scheme, which is then the folder every request of the view carries.
std::variant<WebView::HtmlText, WebView::Address> view_content(const WindowContent& content, BundleDir& bundle) {
    // HTML and address content leave the bundle null; the folder is stored only in the last case,
    // where std::get relies on no other alternative being left.
    if (const auto* html = std::get_if<WindowContent::Html>(&content.value)) return WebView::HtmlText{html->text};
    if (const auto* url = std::get_if<WindowContent::Url>(&content.value)) return WebView::Address{url->url};
    bundle = std::make_shared<const std::filesystem::path>(std::get<WindowContent::UiDirectory>(content.value).path);
    return WebView::Address{std::string(kAppOrigin) + "/index.html"};
}

// A link the user followed out of the page takes the road of the page's own
// "request.open_url": the command queue, then the desktop's opener.
std::string open_url_message(std::string_view url) {
    // Builds the nesting that a page message has: an outer object with "type" set to "ipc" and a
    // "message", whose "kind" is itself an object holding "kind" and "url". The address goes in as
    // a JSON value, so quotes in it are escaped by the writer.
    json::Object kind;
    kind.insert("kind", json::Value(std::string_view("request.open_url")));
    kind.insert("url", json::Value(url));
    json::Object command;
    command.insert("kind", json::Value(std::move(kind)));
    json::Object message;
    message.insert("type", json::Value(std::string_view("ipc")));
    message.insert("message", json::Value(std::move(command)));
    return json::to_text(json::Value(std::move(message)));
}

// The callbacks capture copies of the handler, proxy, resources and id, not references to the
// context, because they run long after this call has returned.
base::Result<WebView> build_webview(const WindowOptions& options, const ws::Window& window, const WebviewContext& context) {
    BundleDir bundle;
    WebView::Options view;
    // Must come before the scheme handler is set up: this call may fill the bundle, and the
    // handler captures the bundle by value. In the other order it would carry a null folder.
    view.content = view_content(options.content, bundle);
    view.initialization_scripts = {initialization_script(window.theme() == ws::Theme::Dark, options.root, context.version)};
    view.on_message = [handler = context.page_messages, id = context.id](std::string text) {
        if (handler) handler(id, std::move(text));
    };
    // Wrapped as a page message and given to the same handler as the page's own messages, so both
    // kinds of request are treated alike from there on.
    view.on_external_link = [handler = context.page_messages, id = context.id](std::string url) {
        if (handler) handler(id, open_url_message(url));
    };
    view.on_scheme_request = [resources = context.resources, bundle](HttpRequest request, Responder responder) {
        resources.handle_request(std::move(request), bundle, std::move(responder));
    };
    view.on_drag = [proxy = context.proxy, id = context.id](DragDropEvent event) {
        // A failed send is logged and the drag event is dropped; there is no second attempt.
        auto sent = proxy.send_event(TimedWindowRequest::make(requests::NotifyDragEvent{id, std::move(event)}));
        if (!sent) QLOG_ERROR(kWindowTarget, "Unable to send drag event to manager: {}", sent.error().to_error().message());
    };
    // The new page starts with nothing of the state: it is sent again, as when the page asks.
    view.on_loaded_again = [proxy = context.proxy, id = context.id] {
        auto sent = proxy.send_event(TimedWindowRequest::make(requests::StaleSnapshot{id}));
        if (!sent) QLOG_ERROR(kWindowTarget, "Unable to ask for a page's state again: {}", sent.error().to_error().message());
    };
    return WebView::create(std::move(view));
}

// Physical lengths are divided by the scale, so 600 at a scale of 1.5 gives 400. Logical lengths
// pass through unchanged.
double logical_of(const ws::PixelUnit& unit, double scale) {
    if (auto* physical = std::get_if<ws::PhysicalPixels>(&unit)) return physical->value / scale;
    return std::get<ws::LogicalPixels>(unit).value;
}

}  // namespace

// The order matters: the native window comes first, then the overlay, the surface and the web
// view, and last the settings that need them. A failure to make the window, surface or web view
// ends creation with an error, while a failed initial position is logged and the window is kept.
base::Result<WebviewWindow> WebviewWindow::create(const WindowOptions& options, const ws::LoopWindowTarget& target,
                                                  const WebviewContext& context) {
    ws::WindowAttributes a;
    // A missing title still gets the default text here, even though the same absence removes the
    // decorations below.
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
    // A visual with an alpha channel for every window: the web view is clear only over one,
    // and its clear parts show the framebuffer views. Whether the window itself shows what
    // lies behind it is the surface's choice (opaque unless `transparent`).
    a.transparent = true;
    a.window_icon = default_window_icon();
    auto created = ws::Window::create(target, std::move(a));
    if (!created) return base::fail(created.error().to_string());
    WebviewWindow record(std::move(*created));
    GtkWidget* overlay = lay_out_content(record.window_, record.canvas_);
    // Without a GPU context the canvas has no surface, so draw_canvas paints nothing and redraws
    // succeed without doing anything.
    if (context.gpu) {
        const ws::PhysicalSize client = record.window_.inner_size();
        auto surface = gpu::WindowSurface::create(context.gpu, client.width, client.height, options.transparent,
                                                  record.window_.theme() == ws::Theme::Dark,
                                                  gpu::window_capabilities(has_alpha_visual(record.window_)));
        if (!surface) return std::unexpected(std::move(surface.error()));
        record.canvas_->surface = std::move(*surface);
    }
    auto view = build_webview(options, record.window_, context);
    if (!view) return std::unexpected(std::move(view.error()));
    // Overlay children are drawn above the base child, which puts the page over the framebuffer
    // area.
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view->widget());
    gtk_widget_grab_focus(view->widget());
    record.webview_.emplace(std::move(*view));
    // The resize edges lie above the page; file drags over them are the page's.
    if (!(record.window_.flags() & ws::DECORATIONS)) {
        if (GtkWidget* ring = attach_undecorated_resizing(record.window_)) record.webview_->take_drags_of(ring);
    }
    if (options.position) {
        if (auto placed = record.set_position(*options.position); !placed)
            QLOG_ERROR(kWindowTarget, "Failed to set initial position: {}", placed.error().message());
    }
    // Needs the window's X window, which set_transparency looks up through the widget.
    if (options.transparency) record.set_transparency(*options.transparency);
    // Comes last because it returns at once without a web view, and its callback also sets the
    // surface's background.
    record.refresh_theme("Failed to refresh theme: ", kWindowTarget);
    return record;
}

// The web view gets logical bounds by integer division, while the surface keeps the physical size:
// a client width of 1601 at scale 2 gives 800 for the view and 1601 for the surface.
base::Status WebviewWindow::resize() const {
    GtkWidget* widget = window_.gtk_widget();
    if (!widget || !webview_) return base::fail("the window has no client area");
    const ws::PhysicalSize client = window_.inner_size();
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    webview_->set_bounds(0, 0, static_cast<int>(client.width) / scale, static_cast<int>(client.height) / scale);
    if (canvas_->surface) {
        // Held as a copy so that the old size is still there to compare after configure. The
        // comparison uses the surface's own configuration before and after, not the requested
        // size, so a call that changes nothing asks for no redraw.
        const gpu::SurfaceConfiguration before = canvas_->surface->configuration();
        canvas_->surface->configure(client.width, client.height);
        // The picture of the old size would leave part of the area unpainted.
        const gpu::SurfaceConfiguration& after = canvas_->surface->configuration();
        if (after.width != before.width || after.height != before.height) request_redraw();
    }
    return {};
}

// Makes the view one unit wider and then restores it, because setting bounds it already has would
// be no change. At scale 2 a client width of 1600 gives 801 and then 800. The surface is left
// alone.
base::Status WebviewWindow::resize_workaround() const {
    GtkWidget* widget = window_.gtk_widget();
    if (!widget || !webview_) return base::fail("the window has no client area");
    const ws::PhysicalSize client = window_.inner_size();
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    const int width = static_cast<int>(client.width) / scale;
    const int height = static_cast<int>(client.height) / scale;
    webview_->set_bounds(0, 0, width + 1, height);
    webview_->set_bounds(0, 0, width, height);
    return {};
}

// The failure text and context are copied into strings, since the views may point to memory that
// is gone when the answer comes. A view destroyed in the meantime is not reported. With failure
// "A: " and context "B" the log reads "A: B: " and the message; with an empty context, "A: " and
// the message.
void WebviewWindow::evaluate(std::string_view script, std::string_view failure, std::string_view context) const {
    if (!webview_) return;
    webview_->evaluate(script, [failure = std::string(failure), context = std::string(context)](base::Result<std::string> done) {
        if (done || done.error().is(kViewDestroyed)) return;
        if (context.empty()) QLOG_ERROR(kManagerTarget, "{}{}", failure, done.error().message());
        else QLOG_ERROR(kManagerTarget, "{}{}: {}", failure, context, done.error().message());
    });
}

void WebviewWindow::forward_to_page(std::string_view forward_script, std::string_view failure) const {
    evaluate(forward_script, failure, "Failed to send IPC message");
}

// The page is switched first, and the stored flag and the surface follow in the callback, only
// when the script succeeded. A failed script therefore leaves both at the old theme. The menus are
// switched at once, without waiting for the page.
void WebviewWindow::refresh_theme(std::string_view failure, std::string_view target) const {
    if (!webview_) return;
    const bool dark = window_.theme() == ws::Theme::Dark;
    // The window's menus of theme Auto follow it.
    menu::allow_dark_for_window(window_.gtk_widget(), dark);
    // The theme is captured as it was when asked, so the flag records what the page was told even
    // if the system theme changes before the answer. The weak canvas lets a late answer arrive
    // after the window is gone.
    webview_->evaluate(theme_script(dark), [failure = std::string(failure), target = std::string(target), dark,
                                            flag = dark_, canvas = std::weak_ptr<Canvas>(canvas_)](base::Result<std::string> done) {
        if (!done) {
            if (!done.error().is(kViewDestroyed)) QLOG_ERROR(target, "{}{}", failure, done.error().message());
            return;
        }
        *flag = dark;
        // The views' background follows the page's theme.
        if (const auto shown = canvas.lock(); shown && shown->surface) {
            shown->surface->set_dark_mode(dark);
            if (auto drawn = shown->redraw(); !drawn)
                QLOG_ERROR(kManagerTarget, "Unable to redraw window: {}", drawn.error().message());
        }
    });
    // Queued right away, independent of the script's answer.
    if (GtkWidget* widget = window_.gtk_widget()) gtk_widget_queue_draw(widget);
}

void WebviewWindow::update_fullscreen_status(bool fullscreen) const {
    if (!webview_) return;
    webview_->evaluate(fullscreen_script(fullscreen), [](base::Result<std::string> done) {
        if (!done && !done.error().is(kViewDestroyed))
            QLOG_ERROR(kWindowTarget, "Failed to update fullscreen status: {}", done.error().message());
    });
}

// Two kinds of failure: a script that cannot be built is returned to the caller, while one that
// fails in the page is logged later by evaluate. OK therefore means handed over, not delivered.
base::Status WebviewWindow::notify_drag_event(const DragDropEvent& event, std::string_view failure) const {
    const ws::PhysicalSize client = window_.inner_size();
    auto script = drag_event_script(event, client.width, client.height);
    if (!script) return std::unexpected(std::move(script.error()));
    evaluate(*script, failure, "Failed to notify drag event");
    return {};
}

// Compares the page's idea of its width with the window's. Without a reply target the script is
// still run, but its answer is ignored.
base::Status WebviewWindow::check_webview_scaling(std::optional<ScalingReplyTo> reply) const {
    if (!webview_) return base::fail("the window has no web view");
    const double scale = window_.scale_factor();
    const std::int32_t expected = expected_page_width(window_.inner_size().width, scale);
    if (!reply) {
        webview_->evaluate("window.innerWidth");
        return {};
    }
    // Scale and expected width are captured now, so the answer is judged against the window as it
    // was when asked. A failed evaluation is passed on as an empty answer.
    webview_->evaluate("window.innerWidth", [check = ScalingCheck{std::move(*reply), scale, expected}](base::Result<std::string> answer) {
        finish_scaling_check(answer ? *answer : std::string(), check);
    });
    return {};
}

// The result is in physical pixels. Before the widget has a GDK window, no frame is added and the
// size is that of the client area.
WebviewWindow::OuterRect WebviewWindow::outer_rect() const {
    const ws::PhysicalPosition position = window_.outer_position();
    const ws::PhysicalSize inner = window_.inner_size();
    double width = inner.width;
    double height = inner.height;
    // The frame a window manager adds around the client area: the frame and the client window
    // both as the server has them now. GDK's own idea of the client's size changes only once
    // its configure event has come, so a window resized a moment ago would seem to have a
    // frame as wide as the change.
    if (GtkWidget* widget = window_.gtk_widget()) {
        if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
            const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            int client_width = 0;
            int client_height = 0;
            gdk_window_get_geometry(gdk, nullptr, nullptr, &client_width, &client_height);
            // GDK reports logical units, so the difference is scaled up. A frame of 810 x 640
            // around a client of 800 x 600 at scale 2 adds 20 and 80, turning 1600 x 1200 into
            // 1620 x 1280. The lower bound of 0 keeps a frame reported smaller than the client
            // from shrinking the result.
            width += std::max(0, frame.width - client_width) * scale;
            height += std::max(0, frame.height - client_height) * scale;
        }
    }
    return {double(position.x), double(position.y), width, height};
}

std::pair<double, double> WebviewWindow::outer_position() const {
    const OuterRect r = outer_rect();
    return {r.x, r.y};
}

// Divides the physical outer size, frame included, by the scale: 1620 x 1280 at 2 gives 810 x 640.
LogicalSize WebviewWindow::outer_size_logical() const {
    const OuterRect r = outer_rect();
    const double scale = window_.scale_factor();
    return {r.width / scale, r.height / scale};
}

// A window that is not maximizable is left as it is, even if it is maximized now.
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
// Reads the visible flag alone; being minimized is a separate flag, which activate tests on its
// own.
bool WebviewWindow::is_visible() const { return (window_.flags() & ws::VISIBLE) != 0; }

// Leaves hidden and minimized windows as they are instead of showing or restoring them, and does
// nothing for a window that is already active.
void WebviewWindow::activate() const {
    const std::uint32_t flags = window_.flags();
    if (!(flags & ws::VISIBLE) || (flags & ws::MINIMIZED)) return;
    GtkWidget* widget = window_.gtk_widget();
    if (!widget || gtk_window_is_active(GTK_WINDOW(widget))) return;
    (void)window_.force_foreground();
}

// A negative argument keeps the current minimum of that dimension, while 0 counts as a given
// value. With a minimum of 400 x 300, passing -1 and 500 gives 400 x 500; with none set, it gives
// 10 x 500.
void WebviewWindow::set_min_size(std::int32_t width, std::int32_t height) const {
    ws::WindowSizeConstraints constraints = window_.size_constraints();
    const double scale = window_.scale_factor();
    std::optional<std::pair<double, double>> current;
    // The current minimum is used only when both dimensions have one. It is brought to logical
    // units and cut to a whole number within the unsigned 32-bit range, so 400.7 becomes 400.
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

// A negative argument keeps the current size of that dimension, rounded to whole logical units.
// With a client 1500 pixels wide at scale 1.5, passing -1 and 700 asks for 1000 x 700.
void WebviewWindow::set_size(std::int32_t width, std::int32_t height) const {
    const ws::PhysicalSize client = window_.inner_size();
    const double scale = window_.scale_factor();
    const double logical_width = width >= 0 ? width : std::round(client.width / scale);
    const double logical_height = height >= 0 ? height : std::round(client.height / scale);
    window_.set_inner_size(ws::LogicalSize{logical_width, logical_height});
}

// Takes physical pixels; physical_position turns out-of-range coordinates into ones the window
// system type can hold.
void WebviewWindow::set_outer_position(double x, double y) const {
    window_.set_outer_position(ws::PhysicalPosition{physical_position(x), physical_position(y)});
    if (GtkWidget* widget = window_.gtk_widget()) gtk_widget_queue_draw(widget);
}

// Works in physical pixels. Without information on the primary monitor it fails before moving
// anything. Otherwise the window is moved to the wanted place, checked against the monitors, and
// if it does not fit, sent to the fallback or the centre of the primary monitor.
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
        // Measured after the move, since a change of scale can change the outer size that the
        // offsets below depend on.
        const OuterRect w = outer_rect();
        double dx = 0;
        double dy = 0;
        if (auto* corner = std::get_if<WindowPosition::Corner>(&position.value)) {
            constexpr double kMargin = 40;
            // Offsets from the monitor's corner, with the frame counted in the window's size. For
            // a monitor of 1920 x 1080 and a window of 800 x 600, TopRight gives 1080 and 40,
            // BottomRight 1080 and 440, and Center 560 and 240.
            switch (corner->corner) {
                case WindowCorner::TopLeft: dx = kMargin, dy = kMargin; break;
                case WindowCorner::TopRight: dx = mw - w.width - kMargin, dy = kMargin; break;
                case WindowCorner::BottomLeft: dx = kMargin, dy = mh - w.height - kMargin; break;
                case WindowCorner::BottomRight: dx = mw - w.width - kMargin, dy = mh - w.height - kMargin; break;
                case WindowCorner::Center: dx = (mw - w.width) / 2, dy = (mh - w.height) / 2; break;
            }
        } else {
            // Centred horizontally at the top edge: dy stays 0, and the same sizes give dx = 560.
            dx = mw / 2 - w.width / 2;
        }
        x = left + dx;
        y = top + dy;
    }
    set_outer_position(x, y);

    // Only the size is used from here; the check below takes the requested x and y, not the
    // position the window reports.
    const OuterRect w = outer_rect();
    for (const auto& monitor : ws::available_monitors()) {
        const auto r = ws::get_monitor_info(monitor);
        // The whole window has to fit in a single monitor. One 1200 wide at x = 1000 on a 1920
        // wide monitor ends at 2200 and fails, even if a second monitor continues to the right.
        if (r && x >= r->monitor.left && y >= r->monitor.top && x + w.width <= r->monitor.right &&
            y + w.height <= r->monitor.bottom)
            return {};
    }
    QLOG_WARN(kWindowTarget, "Window position is outside of any display, repositioning it...");
    // The fallback goes through the same placing and checking, and may have a fallback of its own.
    // The chain ends at a position that fits or has none.
    if (auto* absolute = std::get_if<WindowPosition::Absolute>(&position.value); absolute && absolute->fallback)
        return set_position(*absolute->fallback);
    // The last resort is not checked again. A window larger than the monitor gets a negative
    // offset and overhangs equally on both sides: 2000 wide on 1920 starts at -40.
    set_outer_position(left + mw / 2 - w.width / 2, top + mh / 2 - w.height / 2);
    return {};
}

// Renders first and queues the paint after, so draw_canvas finds the new picture. A failed render
// is returned without queuing a paint. A missing surface counts as success, and a null area means
// the widget is gone.
base::Status Canvas::redraw() const {
    if (!surface) return {};
    if (auto rendered = surface->render(); !rendered) return rendered;
    if (area) gtk_widget_queue_draw(area);
    return {};
}

// Without a surface the views are not kept, though a redraw is still requested.
void WebviewWindow::update_framebuffer_views(const std::vector<FramebufferView>& views) const {
    if (canvas_->surface) canvas_->surface->update_views(views);
    request_redraw();
}

// Applies to the window as a whole, page included, unlike the alpha channel of the visual, which
// works pixel by pixel.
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

namespace quenda::window {

// The width the page should report: 1500 physical pixels at scale 1.5 give 1000. A zero width with
// a zero scale is not a number and gives 0; a positive width with a zero scale is infinite and
// ends at the upper bound.
std::int32_t expected_page_width(double client_width, double scale_factor) {
    const double width = std::round(client_width / scale_factor);
    if (std::isnan(width)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(width, lo, hi));
}

// Handles the page's answer to check_webview_scaling. An answer that is not an integer is logged
// and ends the check without asking for the workaround.
void finish_scaling_check(std::string_view answer, const ScalingCheck& check) {
    auto width = base::parse_int<std::int32_t>(answer);
    if (!width) {
        QLOG_ERROR(kWindowTarget, "Failed to parse inner width for webview resize workaround: {}", answer);
        return;
    }
    // Differences up to 10 are accepted: with 1000 expected, 990 passes and 989 does not. The
    // subtraction is done in 64 bits, because two 32-bit values far apart could overflow.
    if (std::abs(static_cast<std::int64_t>(*width) - check.expected_width) <= 10) return;
    QLOG_WARN(kWindowTarget,
              "Detected scaling issue with webview JS context. Window inner width: {}, JS inner width: {}, scale factor: {}",
              check.expected_width, *width, check.scale_factor);
    // The correction is posted as an event to the window named in the reply target, not carried
    // out here, as this function has no access to the window itself.
    auto sent = check.reply.proxy.send_event(TimedWindowRequest::make(requests::WebviewResizeWorkaround{check.reply.window}));
    if (!sent)
        QLOG_ERROR(kManagerTarget, "Unable to send event for webview resize workaround: {}", sent.error().to_error().message());
}

}  // namespace quenda::window
