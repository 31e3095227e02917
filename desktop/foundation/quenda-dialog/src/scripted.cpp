/*
 * Stands in for a real dialog backend: a show call records its set-up, then blocks until an answer
 * is queued or close_all has been called. File answers and message choices wait in separate
 * queues, each taken oldest first, and may be queued before or after the dialog opens. One mutex
 * guards the queues, the records and the closed flag; one condition variable serves both blocked
 * dialogs and wait_opened, which is why changes notify all waiters.
 */
#include <quenda/dialog/scripted.hpp>

namespace quenda::dialog {

void ScriptedDialogs::answer_files(std::vector<std::filesystem::path> paths) {
    {
        std::lock_guard lock(mutex_);
        file_answers_.emplace_back(std::move(paths));
    }
    changed_.notify_all();
}

void ScriptedDialogs::cancel_file() {
    {
        std::lock_guard lock(mutex_);
        file_answers_.emplace_back(std::nullopt);
    }
    changed_.notify_all();
}

void ScriptedDialogs::answer_choice(DialogChoice choice) {
    {
        std::lock_guard lock(mutex_);
        choices_.push_back(std::move(choice));
    }
    changed_.notify_all();
}

void ScriptedDialogs::close_all() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

std::vector<FileDialogSetup> ScriptedDialogs::file_setups() const {
    std::lock_guard lock(mutex_);
    return file_setups_;
}

std::vector<MessageDialog> ScriptedDialogs::message_setups() const {
    std::lock_guard lock(mutex_);
    return message_setups_;
}

std::size_t ScriptedDialogs::opened() const {
    std::lock_guard lock(mutex_);
    return file_setups_.size() + message_setups_.size();
}

// Counts dialogs opened since construction, answered ones included, so the total never drops.
void ScriptedDialogs::wait_opened(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return file_setups_.size() + message_setups_.size() >= count; });
}

std::optional<std::vector<std::filesystem::path>> ScriptedDialogs::show_file_dialog(const FileDialogSetup& setup) {
    std::unique_lock lock(mutex_);
    file_setups_.push_back(setup);
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || !file_answers_.empty(); });
    // Tests the queue, not closed_: answers still queued are given out even after close_all, and
    // only then does a dialog count as closed.
    if (file_answers_.empty()) return std::nullopt;
    auto answer = std::move(file_answers_.front());
    file_answers_.pop_front();
    return answer;
}

DialogChoice ScriptedDialogs::show_message_dialog(const MessageDialog& dialog) {
    std::unique_lock lock(mutex_);
    message_setups_.push_back(dialog);
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || !choices_.empty(); });
    if (choices_.empty()) return closed_answer(dialog.buttons());
    DialogChoice choice = std::move(choices_.front());
    choices_.pop_front();
    return choice;
}

}  // namespace quenda::dialog
