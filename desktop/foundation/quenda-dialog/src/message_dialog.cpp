/*
 * Hands a message box and a share of its backend to a ThreadFuture job, whose answer is whatever
 * the backend's show_message_dialog returns. It also settles what closing a box without a button
 * means, and supplies a backend that shows nothing and only logs a warning.
 */
#include <quenda/dialog/backend.hpp>
#include <quenda/dialog/message_dialog.hpp>

#include <quenda/log/log.hpp>

namespace quenda::dialog {

DialogButtons::Kind DialogButtons::shown() const {
    switch (kind) {
        case Kind::OkLabelled: return Kind::Ok;
        case Kind::OkCancelLabelled: return Kind::OkCancel;
        case Kind::YesNoCancelLabelled: return Kind::YesNoCancel;
        default: return kind;
    }
}

// A lone OK button answers ok, custom label or not, because shown() folds OkLabelled into Ok.
// Everything else answers cancel, even a yes-no box.
DialogChoice closed_answer(const DialogButtons& buttons) {
    return buttons.shown() == DialogButtons::Kind::Ok ? DialogChoice::ok() : DialogChoice::cancel();
}

ThreadFuture<DialogChoice> MessageDialog::show(std::shared_ptr<DialogBackend> backend) && {
    return ThreadFuture<DialogChoice>::start(
        [backend = std::move(backend), dialog = std::move(*this)] { return backend->show_message_dialog(dialog); });
}

namespace {

class NoDisplay final : public DialogBackend {
public:
    std::optional<std::vector<std::filesystem::path>> show_file_dialog(const FileDialogSetup&) override {
        QLOG_WARN(kLogTarget, "{}", kNoDisplayText);
        return std::nullopt;
    }
    DialogChoice show_message_dialog(const MessageDialog&) override {
        QLOG_WARN(kLogTarget, "{}", kNoDisplayText);
        // Cancel even for a box with only an OK button, unlike closed_answer.
        return DialogChoice::cancel();
    }
};

}  // namespace

std::shared_ptr<DialogBackend> no_display_backend() { return std::make_shared<NoDisplay>(); }

}  // namespace quenda::dialog
