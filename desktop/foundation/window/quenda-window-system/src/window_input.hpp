#pragma once

// The input of one window: keys, modifiers and focus, pointer, wheel, touch and pen, the
// input method's text, file drops, and the cursor shown over the window.

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include <quenda/window_system/error.hpp>
#include <quenda/window_system/event_loop.hpp>

namespace quenda::window_system::detail {

// Connects the window's input to the runner; the state lives as long as the widget.
void attach_input(GtkWidget* widget, WindowId id, std::shared_ptr<EventLoopRunner> runner, bool drag_and_drop);

// Loop thread only.
void set_cursor_shape(GtkWidget* widget, CursorShape shape);
// Applies the changed flags to the pointer; on failure the old flags stay and the error comes back.
std::expected<void, ExternalError> set_cursor_flags(GtkWidget* widget,
                                                    const std::function<std::uint8_t(std::uint8_t)>& change);

}  // namespace quenda::window_system::detail
