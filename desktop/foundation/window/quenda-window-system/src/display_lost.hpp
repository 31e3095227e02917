#pragma once

struct _GdkDisplay;

namespace quenda::window_system::detail {

// Once, on the loop's thread, after GTK has opened its display: its loss goes to the handler
// set with set_display_lost_handler.
void watch_display_loss(_GdkDisplay* display);

}  // namespace quenda::window_system::detail
