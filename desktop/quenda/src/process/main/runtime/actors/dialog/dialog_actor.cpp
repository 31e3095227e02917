/*
 * Turns each dialog request into a builder from the dialog library, shows it through the shared
 * backend and translates the answer into the actor's own types. Message boxes pass through one
 * coroutine that takes the actor's lock before the box opens and keeps it until the answer is in;
 * file dialogs take no lock, so several may be open together. The actor's methods are plain
 * functions: they copy the shared pointers into a task and return it, so a task holds no reference
 * to the actor that made it.
 */
#include "process/main/runtime/actors/dialog/dialog_actor.hpp"

#include <quenda/dialog/file_dialog.hpp>
#include <quenda/dialog/message_dialog.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::dialog {
namespace {

namespace qd = quenda::dialog;
using Backend = std::shared_ptr<qd::DialogBackend>;
using OptionalPath = std::optional<std::filesystem::path>;

// Ok has no case of its own: it takes the default, as would an enumerator added later, which would
// then show a lone OK button without a compile error.
qd::DialogButtons buttons_of(MessageDialogButtons buttons) {
    switch (buttons) {
        case MessageDialogButtons::OkCancel: return qd::DialogButtons::ok_cancel();
        case MessageDialogButtons::YesNo: return qd::DialogButtons::yes_no();
        case MessageDialogButtons::YesNoCancel: return qd::DialogButtons::yes_no_cancel();
        default: return qd::DialogButtons::ok();
    }
}

qd::DialogLevel level_of(MessageDialogLevel level) {
    switch (level) {
        case MessageDialogLevel::Warning: return qd::DialogLevel::Warning;
        case MessageDialogLevel::Error: return qd::DialogLevel::Error;
        default: return qd::DialogLevel::Info;
    }
}

// A choice other than Yes, No or Ok becomes Cancel, so a caller that offered only YesNo must still
// handle Cancel.
MessageDialogResult result_of(const qd::DialogChoice& choice) {
    switch (choice.kind) {
        case qd::DialogChoice::Kind::Yes: return MessageDialogResult::Yes;
        case qd::DialogChoice::Kind::No: return MessageDialogResult::No;
        case qd::DialogChoice::Kind::Ok: return MessageDialogResult::Ok;
        default: return MessageDialogResult::Cancel;
    }
}

// The parameters are taken by value because they must outlive the suspensions below. The frame's
// own pointer to the mutex also keeps it alive until the guard, a local destroyed before the
// parameters, has released it.
rt::Task<MessageDialogResult> show_message(std::shared_ptr<rt::Mutex<>> lock, Backend backend,
                                           MessageDialogParams params) {
    const std::string debug = json::debug_text(params);
    QLOG_INFO(kLogTarget, "Requested to show message dialog: {}", debug);
    // Trying first serves only to log that a wait is coming; waiting on the lock alone would
    // exclude just as well. With box A open, a request for box B gets no guard here, logs the
    // warning and suspends; when A's coroutine finishes, its guard is released and B can go on.
    std::optional<rt::MutexGuard<std::monostate>> guard = lock->try_lock();
    if (!guard) {
        QLOG_WARN(kLogTarget, "Message dialog mutex is locked, waiting for it to be unlocked");
        auto locking = lock->lock();
        rt::MutexGuard<std::monostate> acquired = co_await std::move(locking);
        guard.emplace(std::move(acquired));
    }
    QLOG_INFO(kLogTarget, "Showing message dialog: {}", debug);
    qd::MessageDialog message;
    // `critical` affects modality alone and leaves the level as the caller gave it.
    message.set_title(params.title)
        .set_description(params.description)
        .set_buttons(buttons_of(params.buttons))
        .set_level(level_of(params.level))
        .set_system_modal(params.critical);
    auto showing = std::move(message).show(std::move(backend));
    // The guard is still held across this await, which keeps a second box from opening before this
    // one is answered.
    const qd::DialogChoice choice = co_await std::move(showing);
    co_return result_of(choice);
}

// A missing directory or title is left unset on the builder, not set to an empty value, so the
// library's own default applies.
qd::FileDialog file_dialog(const std::vector<FileDialogFilter>& filters, const OptionalPath& directory,
                           const std::optional<std::string>& title) {
    qd::FileDialog dialog;
    for (const FileDialogFilter& filter : filters) dialog.add_filter(filter.name, filter.extensions);
    if (directory) dialog.set_directory(*directory);
    if (title) dialog.set_title(*title);
    return dialog;
}

OptionalPath path_of(const qd::FileAnswer& answer) {
    if (!answer) return std::nullopt;
    return answer->path();
}

// The builder is consumed by whichever call is made. PickFile takes the default; picking several
// files has its own coroutine because its answer is of another type.
qd::ThreadFuture<qd::FileAnswer> start(qd::FileDialog dialog, qd::FileDialogMode mode, Backend backend) {
    switch (mode) {
        case qd::FileDialogMode::SaveFile: return std::move(dialog).save_file(std::move(backend));
        case qd::FileDialogMode::PickFolder: return std::move(dialog).pick_folder(std::move(backend));
        default: return std::move(dialog).pick_file(std::move(backend));
    }
}

// The dialog opens when the task first runs, not when it is made.
rt::Task<OptionalPath> run_file_dialog(qd::FileDialog dialog, qd::FileDialogMode mode, Backend backend) {
    auto showing = start(std::move(dialog), mode, std::move(backend));
    const qd::FileAnswer answer = co_await std::move(showing);
    co_return path_of(answer);
}

rt::Task<std::optional<std::vector<std::filesystem::path>>> run_files_dialog(qd::FileDialog dialog, Backend backend) {
    auto showing = std::move(dialog).pick_files(std::move(backend));
    const qd::FilesAnswer answer = co_await std::move(showing);
    // None means there was no answer; an answer always gives a list, in the order the dialog
    // reported the files.
    if (!answer) co_return std::nullopt;
    std::vector<std::filesystem::path> paths;
    for (const qd::FileHandle& file : *answer) paths.push_back(file.path());
    co_return paths;
}

}  // namespace

// The mutex is made once here and copies of the actor share it through the pointer. An actor
// constructed separately gets its own mutex, so boxes exclude each other only among copies of one
// actor.
DialogActor::DialogActor(store::StoreManager store_manager, std::shared_ptr<quenda::dialog::DialogBackend> backend)
    : store_manager_(std::move(store_manager)),
      message_lock_(std::make_shared<rt::Mutex<>>()),
      backend_(std::move(backend)) {}

rt::Task<MessageDialogResult> DialogActor::show_message_dialog(MessageDialogParams params) const {
    return show_message(message_lock_, backend_, std::move(params));
}

rt::Task<OptionalPath> DialogActor::pick_file(std::vector<FileDialogFilter> filters, OptionalPath directory,
                                              std::optional<std::string> title) const {
    // The builder is filled during this call, while the arguments it reads by reference are alive;
    // only opening the dialog is left to the task.
    return run_file_dialog(file_dialog(filters, directory, title), qd::FileDialogMode::PickFile, backend_);
}

rt::Task<std::optional<std::vector<std::filesystem::path>>> DialogActor::pick_files(std::vector<FileDialogFilter> filters,
                                                                                 OptionalPath directory,
                                                                                 std::optional<std::string> title) const {
    return run_files_dialog(file_dialog(filters, directory, title), backend_);
}

rt::Task<OptionalPath> DialogActor::save_file(std::vector<FileDialogFilter> filters, OptionalPath directory,
                                              std::optional<std::string> title,
                                              std::optional<std::string> file_name) const {
    qd::FileDialog dialog = file_dialog(filters, directory, title);
    // The shared helper does not cover the file name, so it has to be set before the builder is
    // moved into the task.
    if (file_name) dialog.set_file_name(*file_name);
    return run_file_dialog(std::move(dialog), qd::FileDialogMode::SaveFile, backend_);
}

// The title comes before the directory here, the reverse of the other file dialogs. A string
// converts to a path, so swapped arguments may still compile.
rt::Task<OptionalPath> DialogActor::pick_folder(std::optional<std::string> title, OptionalPath directory) const {
    return run_file_dialog(file_dialog({}, directory, title), qd::FileDialogMode::PickFolder, backend_);
}

}  // namespace quenda::process::main::runtime::actors::dialog
