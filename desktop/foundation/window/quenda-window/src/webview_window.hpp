#pragma once

// One managed window on the window system: a GTK toplevel holding an overlay whose base layer
// is the framebuffer drawing area, with the web view above it. Everything here runs on the
// loop thread.

#include <quenda/base/error.hpp>
#include <quenda/window/gpu.hpp>
#include <quenda/window/handle.hpp>
#include <quenda/window/requests.hpp>
#include <quenda/window/resource.hpp>
#include <quenda/window/scaling_check.hpp>
#include <quenda/window/webview.hpp>
#include <quenda/window_system/event_loop.hpp>
#include <quenda/window_system/window.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quenda::window::native {

inline constexpr std::string_view kDefaultTitle = "Quenda";

// Physical pixels from 64-bit floats: positions clamped to 32 bits and truncated toward zero
// (NaN 0); alphas as (1 - t) x 255 clamped and truncated.
std::int32_t physical_position(double value);
std::uint8_t transparency_alpha(double transparency);

// What the manager gives each new window besides its options.
struct WebviewContext {
    WindowId id = 0;
    std::string version;
    // Drag events go back into the loop through it.
    EventLoopProxy proxy;
    // The page's messages, with the window's id.
    std::function<void(WindowId, std::string)> page_messages;
    ResourceManager resources;
    // The windows' shared drawing context; a window without one draws no views.
    std::shared_ptr<gpu::GpuContext> gpu;
};

// The framebuffer drawing area under the web view and the surface it shows. Shared with the
// area's draw handler and the theme's answer, which may come after the window has gone.
struct Canvas {
    std::unique_ptr<gpu::WindowSurface> surface;
    _GtkWidget* area = nullptr;
    // Renders the views and has the area show the picture.
    base::Status redraw() const;
};

class WebviewWindow {
public:
    static base::Result<WebviewWindow> create(const WindowOptions& options, const window_system::LoopWindowTarget& target,
                                              const WebviewContext& context);

    [[nodiscard]] window_system::WindowId native_id() const { return window_.id(); }
    // The toplevel GtkWindow, which menus are set up for and open over.
    [[nodiscard]] _GtkWidget* menu_window() const { return window_.gtk_widget(); }

    // The web view over the whole client area, and the surface configured to its size.
    base::Status resize() const;
    // The web view one pixel wider, then over the client area again: the page lays itself
    // out anew.
    base::Status resize_workaround() const;

    // Page calls; an evaluation the page refuses is logged with `failure` before its error.
    void forward_to_page(std::string_view forward_script, std::string_view failure) const;
    void refresh_theme(std::string_view failure, std::string_view target = kManagerTarget) const;
    void update_fullscreen_status(bool fullscreen) const;
    // A drag whose paths cannot be written fails here and is not delivered.
    base::Status notify_drag_event(const DragDropEvent& event, std::string_view failure) const;
    // Asks the page for its width; the answer is judged by finish_scaling_check.
    base::Status check_webview_scaling(std::optional<ScalingReplyTo> reply) const;
    // The outer top-left corner, physical pixels.
    [[nodiscard]] std::pair<double, double> outer_position() const;
    // The outer size (frame included), logical pixels.
    [[nodiscard]] LogicalSize outer_size_logical() const;

    void toggle_maximize() const;
    void minimize() const;
    base::Status start_dragging() const;
    void show() const;
    void hide() const;
    [[nodiscard]] bool is_visible() const;
    // Brings a visible, not minimized window to the front when it is not there already.
    void activate() const;
    // Logical pixels; a negative value keeps the current one (10 for a minimum never set).
    void set_min_size(std::int32_t width, std::int32_t height) const;
    void set_size(std::int32_t width, std::int32_t height) const;
    base::Status set_position(const WindowPosition& position) const;
    void set_transparency(double transparency) const;

    // Framebuffer views: the page's views, then an internal repaint; the repaint draws them.
    void update_framebuffer_views(const std::vector<FramebufferView>& views) const;
    void request_redraw() const { window_.request_redraw(); }
    base::Status redraw() const { return canvas_->redraw(); }
    [[nodiscard]] const gpu::WindowSurface* surface() const { return canvas_->surface.get(); }

private:
    explicit WebviewWindow(window_system::Window window) : window_(std::move(window)) {}
    void evaluate(std::string_view script, std::string_view failure, std::string_view context) const;
    struct OuterRect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
    };
    [[nodiscard]] OuterRect outer_rect() const;
    void set_outer_position(double x, double y) const;

    window_system::Window window_;
    // Declared after the native window, so it goes first.
    std::optional<WebView> webview_;
    // The page's dark class as the last theme refresh left it.
    std::shared_ptr<bool> dark_ = std::make_shared<bool>(false);
    std::shared_ptr<Canvas> canvas_ = std::make_shared<Canvas>();
};

// Edges for a window without a system frame: a ring of kResizeBorder logical pixels over the
// content that starts the system's resize for its edge. Once per window; inert while the
// window is not resizable, absent while it is maximized. Gives the ring's widget.
_GtkWidget* attach_undecorated_resizing(const window_system::Window& window);

}  // namespace quenda::window::native
