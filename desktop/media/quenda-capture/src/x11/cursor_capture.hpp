#pragma once

// Cursor capture on X11: XInput2 raw events of every master device on the root window
// become press, release and (throttled) move events over the captured areas.

#include <cstdint>
#include <memory>
#include <string_view>

#include <quenda/base/error.hpp>
#include <quenda/capture/capture_handle.hpp>

namespace quenda::capture::x11 {

base::Result<std::unique_ptr<CursorCapture>> create_cursor_capture(const CaptureConfiguration& configuration,
                                                                   CursorSender sender);

// The shape code of an XFixes cursor name; 0 for an unknown or empty name.
std::uint8_t cursor_shape(std::string_view name);

}  // namespace quenda::capture::x11
