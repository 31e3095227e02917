#pragma once

// The display's connection lost: the X server ended (a logout's), or another client closed
// this program's connection (`xkill -id` on one of its windows). Xlib ends the process once
// the handler it calls returns, and the toolkit's own handler ends it at once: whatever the
// program has not written is lost. The handler set here runs instead, on the thread that met
// the loss (the loop's, mostly) with the display locked: nothing of the windows works any
// more, and it must not return (it ends the process itself, once it has written what it can).
// A loss of another display of the process goes on to the handler that was in place.

#include <functional>
#include <string>

namespace quenda::window_system {

// `why` names the display and what ended its connection. Null puts the toolkit's own end back.
// A loss met by a second thread meanwhile waits for the first one's end of the process.
void set_display_lost_handler(std::function<void(const std::string& why)> handler);

}  // namespace quenda::window_system
