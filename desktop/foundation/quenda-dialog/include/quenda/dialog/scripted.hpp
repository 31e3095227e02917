#pragma once

// The scripted backend: answers from queues, as a person would, and records every dialog's
// set-up. A file dialog takes the next file answer, a message box the next choice; one that
// finds its queue empty stays open until an answer is queued (or `close_all`).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <quenda/dialog/backend.hpp>

namespace quenda::dialog {

class ScriptedDialogs final : public DialogBackend {
public:
    // The next file dialog chooses these paths (one for the single-path operations).
    void answer_files(std::vector<std::filesystem::path> paths);
    void answer_file(std::filesystem::path path) { answer_files({std::move(path)}); }
    // The next file dialog is cancelled.
    void cancel_file();
    // The next message box is answered with this button.
    void answer_choice(DialogChoice choice);
    // Every open dialog, and every later one, is closed: the empty answer, or closed_answer.
    void close_all();

    [[nodiscard]] std::vector<FileDialogSetup> file_setups() const;
    [[nodiscard]] std::vector<MessageDialog> message_setups() const;
    // How many dialogs (of both kinds) have opened.
    [[nodiscard]] std::size_t opened() const;
    // Blocks the calling thread until `count` dialogs have opened.
    void wait_opened(std::size_t count) const;

    std::optional<std::vector<std::filesystem::path>> show_file_dialog(const FileDialogSetup& setup) override;
    DialogChoice show_message_dialog(const MessageDialog& dialog) override;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::optional<std::vector<std::filesystem::path>>> file_answers_;
    std::deque<DialogChoice> choices_;
    std::vector<FileDialogSetup> file_setups_;
    std::vector<MessageDialog> message_setups_;
    bool closed_ = false;
};

}  // namespace quenda::dialog
