#pragma once

// One managed window on the window system: a GTK toplevel holding an overlay whose base layer
// is the framebuffer drawing area (the web view lies above it). Everything here runs on the
// loop thread.

#include <quenda/base/error.hpp>
#include <quenda/window/requests.hpp>
#include <quenda/window_system/event_loop.hpp>
#include <quenda/window_system/window.hpp>

#include <cstdint>
#include <utility>

namespace quenda::window::native {

inline constexpr std::string_view kWindowTarget = "quenda_window::window";
inline constexpr std::string_view kDefaultTitle = "Quenda";

// Physical pixels from 64-bit floats: positions clamped to 32 bits and truncated toward zero
// (NaN 0); alphas as (1 - t) x 255 clamped and truncated.
std::int32_t physical_position(double value);
std::uint8_t transparency_alpha(double transparency);

class WebviewWindow {
public:
    // The native half of web-view window creation.
    static base::Result<WebviewWindow> create(const WindowOptions& options, const window_system::LoopWindowTarget& target);

    [[nodiscard]] window_system::WindowId native_id() const { return window_.id(); }

    // Fits the content to the client area: the overlay lays its children out itself.
    base::Status resize() const;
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

private:
    explicit WebviewWindow(window_system::Window window) : window_(std::move(window)) {}
    struct OuterRect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
    };
    [[nodiscard]] OuterRect outer_rect() const;
    void set_outer_position(double x, double y) const;

    window_system::Window window_;
};

// Edges for a window without a system frame: a ring of kResizeBorder logical pixels over the
// content that starts the system's resize for its edge. Once per window; inert while the
// window is not resizable, absent while it is maximized.
void attach_undecorated_resizing(const window_system::Window& window);

}  // namespace quenda::window::native
