/*
 * Gives requests and events their names as text, and stamps requests with their time of creation
 * so that old frames can be told apart.
 */
#include <quenda/window/requests.hpp>

#include <array>

namespace quenda::window {

std::string_view request_name(const WindowRequest& request) {
    // index() picks the name, so the order here has to follow the variant's alternatives. Too many
    // names fail to compile, but a missing one leaves an empty string at the end.
    static constexpr std::array<std::string_view, std::variant_size_v<WindowRequest>> kNames{
        "CreateWindow", "UpdateFramebufferViews", "FramebuffersUpdated", "ToggleMaximize", "StartDragging",
        "OpenDevtools", "Show",          "Hide",                   "Close",           "Minimize",
        "UpdateAppMenu", "ShowContextMenu", "ShowMenu",     "SetMinSize",    "SetSize",                "SetPosition",     "SetTransparency",
        "Shortcut",     "Exit",          "Activate",               "StaleSnapshot",   "SendIpcMessage",
        "CheckWebviewScaling", "WebviewResizeWorkaround", "NotifyDragEvent"};
    return kNames[request.index()];
}

std::string_view event_name(const ManagerEvent& event) {
    // The same rule of order holds here for ManagerEvent.
    static constexpr std::array<std::string_view, std::variant_size_v<ManagerEvent>> kNames{
        "OpenFileRequested", "DeepLinkRequested", "CloseWindowRequested",    "CriticalError", "MenuClicked",
        "WindowMoved",       "WindowResized",     "WindowVisibilityChanged", "WindowClosed",  "StaleSnapshot"};
    return kNames[event.index()];
}

TimedWindowRequest TimedWindowRequest::make(WindowRequest request, const rt::Clock& clock) {
    return TimedWindowRequest{std::move(request), clock.now()};
}

bool TimedWindowRequest::is_stale(rt::Instant now) const {
    if (!std::holds_alternative<requests::FramebuffersUpdated>(request)) return false;
    // A frame of exactly kStaleFrameAge still passes; only an older one is stale.
    return now - created > kStaleFrameAge;
}

}  // namespace quenda::window
