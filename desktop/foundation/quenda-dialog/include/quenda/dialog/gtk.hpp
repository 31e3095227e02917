#pragma once

// The GTK backend: file choosers (GtkFileChooserNative: the desktop's portal where one runs,
// GTK's own dialog otherwise) and GtkMessageDialog boxes, created on the window system's loop
// thread. The dialog's thread asks the loop thread to create the dialog and waits for its
// response; no nested main loop runs.

#include <memory>

#include <quenda/dialog/backend.hpp>
#include <quenda/window_system/event_loop.hpp>

namespace quenda::dialog {

[[nodiscard]] std::shared_ptr<DialogBackend> gtk_backend(window_system::LoopThreadDispatch loop);

}  // namespace quenda::dialog
