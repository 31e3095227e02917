#pragma once

// Where dialogs are shown. Three backends answer the same calls: the GTK one (gtk.hpp) for a
// process with a display, the scripted one (scripted.hpp) for tests, and the no-display one
// for a process without a display, which answers every dialog at once with the empty answer
// or Cancel after the warning kNoDisplayText.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <quenda/dialog/file_dialog.hpp>
#include <quenda/dialog/message_dialog.hpp>

namespace quenda::dialog {

inline constexpr std::string_view kLogTarget = "quenda_dialog";
inline constexpr std::string_view kNoDisplayText = "No display available, dialog not shown";

// Both calls run on the dialog's own thread and block until the dialog is answered.
class DialogBackend {
public:
    virtual ~DialogBackend() = default;
    // The chosen paths, in the dialog's order; absent when nothing was chosen.
    virtual std::optional<std::vector<std::filesystem::path>> show_file_dialog(const FileDialogSetup& setup) = 0;
    virtual DialogChoice show_message_dialog(const MessageDialog& dialog) = 0;
};

[[nodiscard]] std::shared_ptr<DialogBackend> no_display_backend();

}  // namespace quenda::dialog
