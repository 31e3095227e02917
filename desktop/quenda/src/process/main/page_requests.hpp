#pragma once

// How the window manager reads what a page posts: the text as an IPCMessage; a command as its
// JSON for the window actor, a control request as the window request of the same name for
// the page's own window. What cannot be read is logged under "quenda_window::ipc" and dropped.

#include <quenda/store/commands.hpp>
#include <quenda/window/manager.hpp>

#include <optional>
#include <string_view>

namespace quenda::process::main {

[[nodiscard]] quenda::window::WindowRequest window_request_of(quenda::window::WindowId window,
                                                              store::ControlRequest request);

[[nodiscard]] std::optional<quenda::window::PageRequest> read_page_request(quenda::window::WindowId window,
                                                                           std::string_view text);

}  // namespace quenda::process::main
