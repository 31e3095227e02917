#pragma once

// Native windows on GTK 3 (X11). A window's state lives in one record shared by the Window,
// its GTK signal handlers and the operations posted to the loop thread; every visibility,
// z-order, maximized, minimized and style change goes through its flag word and apply_diff.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <quenda/window_system/dpi.hpp>
#include <quenda/window_system/error.hpp>
#include <quenda/window_system/event_loop.hpp>
#include <quenda/window_system/icon.hpp>
#include <quenda/window_system/monitor.hpp>

// GTK's widget and button-press types, for the owners that lay out a window's content.
struct _GtkWidget;
struct _GdkEventButton;

namespace quenda::window_system {

inline constexpr const char* kWindowTarget = "quenda_window_system::platform_impl::platform::window";

// The flag word's bits.
enum WindowFlags : std::uint32_t {
    RESIZABLE = 0x1,
    VISIBLE = 0x2,
    ON_TASKBAR = 0x4,
    ALWAYS_ON_TOP = 0x8,
    NO_BACK_BUFFER = 0x10,
    TRANSPARENT = 0x20,
    CHILD = 0x40,
    MAXIMIZED = 0x80,
    POPUP = 0x100,
    ALWAYS_ON_BOTTOM = 0x200,
    MINIMIZABLE = 0x400,
    MAXIMIZABLE = 0x800,
    CLOSABLE = 0x1000,
    MINIMIZED = 0x2000,
    IGNORE_CURSOR_EVENT = 0x4000,
    EXCLUSIVE_FULLSCREEN = 0x8000,
    BORDERLESS_FULLSCREEN = 0x10000,
    RETAIN_STATE_ON_SIZE = 0x20000,
    IN_SIZE_MOVE = 0x40000,
    DONT_FOCUS = 0x80000,
    DECORATIONS = 0x100000,
    UNDECORATED_SHADOW = 0x200000,
    RIGHT_TO_LEFT_LAYOUT = 0x400000,
};
// ALWAYS_ON_TOP added whenever EXCLUSIVE_FULLSCREEN is set.
std::uint32_t masked_flags(std::uint32_t flags);

struct VideoMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bit_depth = 24;
    std::uint16_t refresh_rate = 60;
    MonitorHandle monitor;
    friend bool operator==(const VideoMode&, const VideoMode&) = default;
};

namespace fullscreen {
struct Exclusive {
    VideoMode mode;
    friend bool operator==(const Exclusive&, const Exclusive&) = default;
};
struct Borderless {
    std::optional<MonitorHandle> monitor;
    friend bool operator==(const Borderless&, const Borderless&) = default;
};
}  // namespace fullscreen
using Fullscreen = std::variant<fullscreen::Exclusive, fullscreen::Borderless>;

struct WindowAttributes {
    std::optional<Size> inner_size;  // 800 × 600 physical pixels when absent
    WindowSizeConstraints size_constraints;
    std::optional<Position> position;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    std::string title = "orvo window";
    bool maximized = false;
    std::optional<Fullscreen> fullscreen;
    bool visible = true;
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool focused = true;
    // Marks the window with _QUENDA_EXCLUDE_FROM_CAPTURE = 1; an X11 screen grab still shows it.
    bool content_protection = false;
    std::optional<Icon> window_icon;
    std::optional<Theme> preferred_theme;
};

namespace parent {
struct None {};
struct ChildOf {
    WindowId window = 0;
};
struct OwnedBy {
    WindowId window = 0;
};
}  // namespace parent
using Parent = std::variant<parent::None, parent::ChildOf, parent::OwnedBy>;

struct PlatformWindowAttributes {
    std::optional<std::uintptr_t> menu;
    Parent parent = parent::None{};
    std::string class_name = "Window Class";
    std::optional<Icon> taskbar_icon;
    bool skip_taskbar = false;
    bool no_redirection_bitmap = false;
    bool drag_and_drop = true;
    bool decoration_shadow = true;
    bool right_to_left = false;
};

// Saved on entering fullscreen, restored on leaving it.
struct SavedPlacement {
    PhysicalPosition position;
    PhysicalSize size;
    bool maximized = false;
};

struct PlatformWindowState {
    std::optional<Fullscreen> fullscreen;
    std::optional<SavedPlacement> saved_placement;
    WindowSizeConstraints size_constraints;
    std::optional<Icon> window_icon;
    std::optional<Icon> taskbar_icon;
    double scale_factor = 1;
    std::uint32_t window_flags = 0;
    bool skip_taskbar = false;
    Theme current_theme = Theme::Light;
    std::optional<Theme> preferred_theme;
    // Last reported client size and outer position, physical pixels.
    PhysicalSize inner_size;
    PhysicalPosition outer_position;
};

namespace detail {
struct WindowShared;
}  // namespace detail

class Window {
public:
    // On the loop thread of a loop on the main context. A window that cannot be made is an
    // OsError, and nothing is registered for it.
    static std::expected<Window, OsError> create(const LoopWindowTarget& target, WindowAttributes attributes,
                                                 PlatformWindowAttributes platform = {});
    Window(Window&&) noexcept;
    Window& operator=(Window&&) noexcept;
    // Leaves an exclusive fullscreen mode and destroys the window on the loop thread.
    ~Window();

    [[nodiscard]] WindowId id() const;
    [[nodiscard]] double scale_factor() const;
    [[nodiscard]] std::uint32_t flags() const;
    [[nodiscard]] PhysicalSize inner_size() const;
    [[nodiscard]] PhysicalPosition outer_position() const;
    [[nodiscard]] Theme theme() const;
    [[nodiscard]] std::optional<Fullscreen> fullscreen() const;

    void set_visible(bool visible) const;
    void set_closable(bool closable) const;
    void set_maximized(bool maximized) const;
    void set_minimized(bool minimized) const;
    void set_always_on_top(bool on_top) const;
    void set_inner_size(const Size& size) const;
    void set_outer_position(const Position& position) const;
    void set_fullscreen(std::optional<Fullscreen> fullscreen) const;
    void request_redraw() const;
    // The monitor holding most of the window, else the nearest one.
    [[nodiscard]] MonitorHandle current_monitor() const;
    // A move that follows the pointer until the button is released.
    [[nodiscard]] std::expected<void, ExternalError> drag_window() const;
    bool force_foreground() const;
    // The cursor over the client area.
    void set_cursor_icon(CursorShape shape) const;
    // Confines the pointer to the client area while the window has the focus. Off the loop
    // thread the change is posted and its failure only leaves the flags as they were.
    std::expected<void, ExternalError> set_cursor_grab(bool grab) const;
    void set_cursor_visible(bool visible) const;
    [[nodiscard]] WindowSizeConstraints size_constraints() const;
    // Stores the constraints and gives them to the window manager as its size hints.
    void set_size_constraints(const WindowSizeConstraints& constraints) const;
    // The toplevel's widget, for content laid out inside it (loop thread only).
    [[nodiscard]] _GtkWidget* gtk_widget() const;

private:
    explicit Window(std::shared_ptr<detail::WindowShared> shared);
    std::shared_ptr<detail::WindowShared> shared_;
};

// The edge band of an undecorated resizable window: 8 logical pixels (padded border 4 plus
// frame 4).
inline constexpr std::int32_t kResizeBorder = 8;

enum class ResizeEdge { Right, Top, TopRight, TopLeft, Bottom, BottomRight, BottomLeft, Left };
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};
std::optional<ResizeEdge> resize_edge_at(const Rect& rect, std::int32_t x, std::int32_t y, std::int32_t border_width,
                                         std::int32_t border_height);

// The edge a left-button press at (x, y) of an area `width` × `height` falls on, when it starts
// a resize: a plain single press inside the kResizeBorder band.
std::optional<ResizeEdge> press_resize_edge(const _GdkEventButton& press, std::int32_t width, std::int32_t height);
// Lets the window manager resize `toplevel` from `edge`, following the pointer of `press`.
void begin_resize_drag(_GtkWidget* toplevel, ResizeEdge edge, const _GdkEventButton& press);

// Starts GTK on the X display (once); false when no display opens.
bool open_display();

// Waits until the X server has handled every request of this process's windows so far.
void sync_display();

// The application-wide dark preference (GTK's prefer-dark setting).
void allow_dark_mode_for_app(std::optional<Theme> preferred);
// Dark when preferred, else when the desktop portal prefers dark, the GTK theme name ends in
// "-dark" or GTK's prefer-dark is on; light under a "HighContrast…" theme.
bool is_dark(std::optional<Theme> preferred);

}  // namespace quenda::window_system
