#pragma once

// The main runtime's door to native dialogs: message boxes, one at a time in the whole
// process, and file dialogs, which are not serialised. It has no queue and no task of its
// own: a cloneable value whose operations run in the caller's task and await the dialog's
// future. Every clone shares the one-permit FIFO lock of the message boxes.

#include <quenda/dialog/backend.hpp>
#include <quenda/json/describe.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::process::main::runtime::actors::dialog {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::dialog";

enum class MessageDialogButtons : std::uint8_t { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageDialogLevel : std::uint8_t { Info, Warning, Error };
enum class MessageDialogResult : std::uint8_t { Yes, No, Ok, Cancel };

struct MessageDialogParams {
    std::string title;
    std::string description;
    MessageDialogButtons buttons = MessageDialogButtons::Ok;
    MessageDialogLevel level = MessageDialogLevel::Info;
    bool critical = false;
    friend bool operator==(const MessageDialogParams&, const MessageDialogParams&) = default;
};

struct FileDialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

class DialogActor {
public:
    // Dialogs go to `backend`: the GTK one with a display, the no-display one without, a
    // scripted one in tests.
    DialogActor(store::StoreManager store_manager, std::shared_ptr<quenda::dialog::DialogBackend> backend);

    [[nodiscard]] rt::Task<MessageDialogResult> show_message_dialog(MessageDialogParams params) const;
    // An existing file, or none when the user cancelled or the dialog could not open.
    [[nodiscard]] rt::Task<std::optional<std::filesystem::path>> pick_file(std::vector<FileDialogFilter> filters,
                                                                           std::optional<std::filesystem::path> directory,
                                                                           std::optional<std::string> title) const;
    // Existing files in the dialog's order, or none when the user cancelled or the dialog
    // could not open.
    [[nodiscard]] rt::Task<std::optional<std::vector<std::filesystem::path>>> pick_files(
        std::vector<FileDialogFilter> filters, std::optional<std::filesystem::path> directory,
        std::optional<std::string> title) const;
    [[nodiscard]] rt::Task<std::optional<std::filesystem::path>> save_file(std::vector<FileDialogFilter> filters,
                                                                           std::optional<std::filesystem::path> directory,
                                                                           std::optional<std::string> title,
                                                                           std::optional<std::string> file_name) const;
    [[nodiscard]] rt::Task<std::optional<std::filesystem::path>> pick_folder(
        std::optional<std::string> title, std::optional<std::filesystem::path> directory) const;

private:
    store::StoreManager store_manager_;
    std::shared_ptr<rt::Mutex<>> message_lock_;
    std::shared_ptr<quenda::dialog::DialogBackend> backend_;
};

}  // namespace quenda::process::main::runtime::actors::dialog

template <>
struct quenda::json::Describe<quenda::process::main::runtime::actors::dialog::MessageDialogButtons> {
    static constexpr auto desc =
        enumeration<quenda::process::main::runtime::actors::dialog::MessageDialogButtons>(
            "MessageDialogButtons", external(), unit("Ok"), unit("OkCancel"), unit("YesNo"), unit("YesNoCancel"));
};
template <>
struct quenda::json::Describe<quenda::process::main::runtime::actors::dialog::MessageDialogLevel> {
    static constexpr auto desc = enumeration<quenda::process::main::runtime::actors::dialog::MessageDialogLevel>(
        "MessageDialogLevel", external(), unit("Info"), unit("Warning"), unit("Error"));
};
template <>
struct quenda::json::Describe<quenda::process::main::runtime::actors::dialog::MessageDialogParams> {
    using T = quenda::process::main::runtime::actors::dialog::MessageDialogParams;
    static constexpr auto desc = record<T>("MessageDialogParams", field<&T::title>("title"),
                                           field<&T::description>("description"), field<&T::buttons>("buttons"),
                                           field<&T::level>("level"), field<&T::critical>("critical"));
};
