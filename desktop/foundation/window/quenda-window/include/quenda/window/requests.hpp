#pragma once

// The window manager's vocabulary: what other threads ask of it (WindowRequest, stamped as a
// TimedWindowRequest), what it announces (ManagerEvent) and what a page posts for the core
// (IPCWebEvent).

#include <quenda/base/error.hpp>
#include <quenda/json/value.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/window/framebuffer_view.hpp>
#include <quenda/window/menu_item.hpp>
#include <quenda/window/video_frame.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::window {

inline constexpr std::string_view kManagerTarget = "quenda_window::manager";
inline constexpr std::string_view kHandleTarget = "quenda_window::handle";
inline constexpr std::string_view kResourceTarget = "quenda_window::resource";

// Given by the manager to each window it creates, counted from 1 and never reused.
using WindowId = std::uint32_t;

// One frame to show: the framebuffer channel and its newest frame.
using FramePacket = std::pair<std::string, VideoFrame>;

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// What a web view loads: page text, the user interface's folder served through the "app"
// location of the custom protocol, or an address.
struct WindowContent {
    struct Html {
        std::string text;
        friend bool operator==(const Html&, const Html&) = default;
    };
    struct UiDirectory {
        std::filesystem::path path;
        friend bool operator==(const UiDirectory&, const UiDirectory&) = default;
    };
    struct Url {
        std::string url;
        friend bool operator==(const Url&, const Url&) = default;
    };
    std::variant<Html, UiDirectory, Url> value{Html{"content"}};
    friend bool operator==(const WindowContent&, const WindowContent&) = default;
};

enum class WindowCorner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight, Center };

// Where to put a window, in physical pixels.
struct WindowPosition {
    struct Corner {
        WindowCorner corner = WindowCorner::Center;
        friend bool operator==(const Corner&, const Corner&) = default;
    };
    struct TopCenter {
        friend bool operator==(const TopCenter&, const TopCenter&) = default;
    };
    struct Absolute {
        double x = 0;
        double y = 0;
        std::shared_ptr<const WindowPosition> fallback;  // shared: positions are values
        friend bool operator==(const Absolute& a, const Absolute& b) {
            if (a.x != b.x || a.y != b.y || bool(a.fallback) != bool(b.fallback)) return false;
            return !a.fallback || *a.fallback == *b.fallback;
        }
    };
    std::variant<Corner, TopCenter, Absolute> value{TopCenter{}};
    friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

struct WindowOptions {
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> size;
    std::optional<double> transparency;
    std::optional<std::string> title = std::string("Window");
    std::optional<std::string> root;
    WindowContent content;
    std::optional<WindowPosition> position;
    bool floating = false;
    bool maximizable = true;
    bool resizable = true;
    bool exclude_from_capture = false;
    bool transparent = false;
    bool visible = true;
    friend bool operator==(const WindowOptions&, const WindowOptions&) = default;
};

using CreateWindowReply = rt::oneshot::Sender<base::Result<WindowId>>;

// A file drag over a window's web view; positions are physical pixels of the client area.
struct DragDropEvent {
    struct Enter {
        std::vector<std::filesystem::path> paths;
        std::int32_t x = 0;
        std::int32_t y = 0;
        friend bool operator==(const Enter&, const Enter&) = default;
    };
    struct Over {
        std::int32_t x = 0;
        std::int32_t y = 0;
        friend bool operator==(const Over&, const Over&) = default;
    };
    struct Drop {
        std::vector<std::filesystem::path> paths;
        std::int32_t x = 0;
        std::int32_t y = 0;
        friend bool operator==(const Drop&, const Drop&) = default;
    };
    struct Leave {
        friend bool operator==(const Leave&, const Leave&) = default;
    };
    std::variant<Enter, Over, Drop, Leave> value;
    friend bool operator==(const DragDropEvent&, const DragDropEvent&) = default;
};

// The requests, in their fixed order.
namespace requests {
struct CreateWindow {
    WindowOptions options;
    std::optional<CreateWindowReply> reply;
};
struct UpdateFramebufferViews {
    WindowId window = 0;
    std::vector<FramebufferView> views;
};
struct FramebuffersUpdated {
    std::vector<FramePacket> updates;
};
struct ToggleMaximize { WindowId window = 0; };
struct StartDragging { WindowId window = 0; };
struct OpenDevtools {};
struct Show { WindowId window = 0; };
struct Hide { WindowId window = 0; };
struct Close { WindowId window = 0; };
struct Minimize { WindowId window = 0; };
// The application menu tree: its primary items set up every window, its secondary ones make the
// pop-up ShowMenu opens.
struct UpdateAppMenu {
    WindowMenu menu;
};
// A one-off menu, opened at the pointer over the window.
struct ShowContextMenu {
    WindowMenu menu;
    WindowId window = 0;
};
struct ShowMenu { WindowId window = 0; };
struct SetMinSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    WindowId window = 0;
};
// A negative dimension keeps the window's current one.
struct SetSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    WindowId window = 0;
};
struct SetPosition {
    WindowPosition position;
    WindowId window = 0;
};
struct SetTransparency {
    WindowId window = 0;
    std::optional<double> transparency;
};
struct Shortcut {
    bool control = false;
    bool shift = false;
    bool meta = false;
    bool alt = false;
    std::string key;
};
struct Exit {};
struct Activate { WindowId window = 0; };
struct StaleSnapshot { WindowId window = 0; };
// Absent target: every window.
struct SendIpcMessage {
    std::optional<WindowId> target;
    json::Value message;
};
struct CheckWebviewScaling { WindowId window = 0; };
struct WebviewResizeWorkaround { WindowId window = 0; };
struct NotifyDragEvent {
    WindowId window = 0;
    DragDropEvent event;
};
}  // namespace requests

using WindowRequest =
    std::variant<requests::CreateWindow, requests::UpdateFramebufferViews, requests::FramebuffersUpdated,
                 requests::ToggleMaximize, requests::StartDragging, requests::OpenDevtools, requests::Show,
                 requests::Hide, requests::Close, requests::Minimize, requests::UpdateAppMenu,
                 requests::ShowContextMenu, requests::ShowMenu, requests::SetMinSize,
                 requests::SetSize, requests::SetPosition, requests::SetTransparency, requests::Shortcut,
                 requests::Exit, requests::Activate, requests::StaleSnapshot, requests::SendIpcMessage,
                 requests::CheckWebviewScaling, requests::WebviewResizeWorkaround, requests::NotifyDragEvent>;

// The variant's name ("CreateWindow").
std::string_view request_name(const WindowRequest& request);

inline constexpr rt::Duration kStaleFrameAge = std::chrono::milliseconds(100);

struct TimedWindowRequest {
    WindowRequest request;
    rt::Instant created;

    // Stamped with the clock's current instant.
    static TimedWindowRequest make(WindowRequest request, const rt::Clock& clock = rt::current_clock());
    // Only a FramebuffersUpdated older than 100 ms is stale; every other request never is.
    [[nodiscard]] bool is_stale(rt::Instant now) const;
};

namespace events {
struct OpenFileRequested {
    std::filesystem::path path;
    friend bool operator==(const OpenFileRequested&, const OpenFileRequested&) = default;
};
struct DeepLinkRequested {
    std::string url;
    friend bool operator==(const DeepLinkRequested&, const DeepLinkRequested&) = default;
};
struct CloseWindowRequested {
    WindowId window = 0;
    friend bool operator==(const CloseWindowRequested&, const CloseWindowRequested&) = default;
};
struct CriticalError {
    std::string message;
    friend bool operator==(const CriticalError&, const CriticalError&) = default;
};
struct MenuClicked {
    std::string id;
    friend bool operator==(const MenuClicked&, const MenuClicked&) = default;
};
struct WindowMoved {
    WindowId window = 0;
    double x = 0;
    double y = 0;
    friend bool operator==(const WindowMoved&, const WindowMoved&) = default;
};
struct WindowResized {
    WindowId window = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const WindowResized&, const WindowResized&) = default;
};
struct WindowVisibilityChanged {
    WindowId window = 0;
    bool visible = false;
    friend bool operator==(const WindowVisibilityChanged&, const WindowVisibilityChanged&) = default;
};
struct WindowClosed {
    WindowId window = 0;
    friend bool operator==(const WindowClosed&, const WindowClosed&) = default;
};
struct StaleSnapshot {
    WindowId window = 0;
    friend bool operator==(const StaleSnapshot&, const StaleSnapshot&) = default;
};
}  // namespace events

using ManagerEvent =
    std::variant<events::OpenFileRequested, events::DeepLinkRequested, events::CloseWindowRequested,
                 events::CriticalError, events::MenuClicked, events::WindowMoved, events::WindowResized,
                 events::WindowVisibilityChanged, events::WindowClosed, events::StaleSnapshot>;

// An event's text form: its bare variant name.
std::string_view event_name(const ManagerEvent& event);

inline constexpr std::size_t kManagerEventCapacity = 128;
inline constexpr std::size_t kPageMessageCapacity = 128;

// A page's command on its way to the window actor, with the window whose page posted it. The
// command is the page's JSON value as posted; the window actor reads it as a command.
struct IPCWebEvent {
    struct Payload {
        json::Value command;
        friend bool operator==(const Payload&, const Payload&) = default;
    };
    std::optional<WindowId> window;
    Payload payload;
    friend bool operator==(const IPCWebEvent&, const IPCWebEvent&) = default;
};

}  // namespace quenda::window
