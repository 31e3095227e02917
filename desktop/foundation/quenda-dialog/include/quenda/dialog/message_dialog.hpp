#pragma once

// Message boxes: a caption, a text, an icon by severity and a set of buttons, shown on a
// thread of their own; the answer is the button the user pressed.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <quenda/dialog/thread_future.hpp>

namespace quenda::dialog {

class DialogBackend;

enum class DialogLevel : std::uint8_t { Info, Warning, Error };

// The labelled sets carry the caller's labels; the toolkit's message box shows the standard
// buttons of the matching plain set in their place.
struct DialogButtons {
    enum class Kind : std::uint8_t { Ok, OkCancel, YesNo, YesNoCancel, OkLabelled, OkCancelLabelled, YesNoCancelLabelled };

    Kind kind = Kind::Ok;
    std::vector<std::string> labels;

    static DialogButtons ok() { return {Kind::Ok, {}}; }
    static DialogButtons ok_cancel() { return {Kind::OkCancel, {}}; }
    static DialogButtons yes_no() { return {Kind::YesNo, {}}; }
    static DialogButtons yes_no_cancel() { return {Kind::YesNoCancel, {}}; }
    static DialogButtons ok_labelled(std::string ok) { return {Kind::OkLabelled, {std::move(ok)}}; }
    static DialogButtons ok_cancel_labelled(std::string ok, std::string cancel) {
        return {Kind::OkCancelLabelled, {std::move(ok), std::move(cancel)}};
    }
    static DialogButtons yes_no_cancel_labelled(std::string yes, std::string no, std::string cancel) {
        return {Kind::YesNoCancelLabelled, {std::move(yes), std::move(no), std::move(cancel)}};
    }

    // The plain set whose buttons are shown.
    [[nodiscard]] Kind shown() const;

    friend bool operator==(const DialogButtons&, const DialogButtons&) = default;
};

// The answer. A default-constructed choice is Cancel, the answer of a box that failed.
struct DialogChoice {
    enum class Kind : std::uint8_t { Yes, No, Ok, Cancel, Labelled };

    Kind kind = Kind::Cancel;
    std::string label;  // for Labelled

    static DialogChoice yes() { return {Kind::Yes, {}}; }
    static DialogChoice no() { return {Kind::No, {}}; }
    static DialogChoice ok() { return {Kind::Ok, {}}; }
    static DialogChoice cancel() { return {Kind::Cancel, {}}; }

    friend bool operator==(const DialogChoice&, const DialogChoice&) = default;
};

// What closing a box without a button (its close button, Escape) answers: Ok when Ok is
// its only button, Cancel otherwise.
[[nodiscard]] DialogChoice closed_answer(const DialogButtons& buttons);

// The builder: a plain value, moved onto the dialog's thread by `show`.
class MessageDialog {
public:
    MessageDialog& set_title(std::string title) {
        title_ = std::move(title);
        return *this;
    }
    MessageDialog& set_description(std::string description) {
        description_ = std::move(description);
        return *this;
    }
    MessageDialog& set_level(DialogLevel level) {
        level_ = level;
        return *this;
    }
    MessageDialog& set_buttons(DialogButtons buttons) {
        buttons_ = std::move(buttons);
        return *this;
    }
    // Modal and kept above every other window.
    MessageDialog& set_system_modal(bool system_modal) {
        system_modal_ = system_modal;
        return *this;
    }

    [[nodiscard]] const std::string& title() const { return title_; }
    [[nodiscard]] const std::string& description() const { return description_; }
    [[nodiscard]] DialogLevel level() const { return level_; }
    [[nodiscard]] const DialogButtons& buttons() const { return buttons_; }
    [[nodiscard]] bool system_modal() const { return system_modal_; }

    // Starts the box's thread and returns at once.
    [[nodiscard]] ThreadFuture<DialogChoice> show(std::shared_ptr<DialogBackend> backend) &&;

    friend bool operator==(const MessageDialog&, const MessageDialog&) = default;

private:
    std::string title_;
    std::string description_;
    DialogLevel level_ = DialogLevel::Info;
    DialogButtons buttons_;
    bool system_modal_ = false;
};

}  // namespace quenda::dialog
