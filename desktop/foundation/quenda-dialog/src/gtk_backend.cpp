#include <quenda/dialog/backend.hpp>
#include <quenda/dialog/gtk.hpp>

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/rt/runtime.hpp>

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quenda::dialog {

namespace {

using Paths = std::optional<std::vector<std::filesystem::path>>;

// A glob that matches the pattern in any letter case: "*.mp4" gives "*.[mM][pP]4".
std::string case_insensitive(const std::string& pattern) {
    std::string out;
    for (const char c : pattern) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u) != 0) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

GtkFileChooserAction action_of(FileDialogMode mode) {
    switch (mode) {
        case FileDialogMode::PickFolder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        case FileDialogMode::SaveFile: return GTK_FILE_CHOOSER_ACTION_SAVE;
        default: return GTK_FILE_CHOOSER_ACTION_OPEN;
    }
}

// Lives as long as the dialog's signal handler; a dialog that goes without a response
// drops the promise, and the waiting thread gets the empty answer.
struct FileRequest {
    FileDialogMode mode;
    std::promise<Paths> answer;
    // The toolkit's own dialog that shows the chooser, watched for its destruction.
    GtkWidget* dialog = nullptr;
    gulong destroyed = 0;
};

Paths chosen_paths(GtkFileChooser* chooser, FileDialogMode mode) {
    Paths paths(std::in_place);
    if (mode == FileDialogMode::PickFiles) {
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* at = names; at != nullptr; at = at->next) {
            paths->emplace_back(static_cast<const char*>(at->data));
            g_free(at->data);
        }
        g_slist_free(names);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        paths->emplace_back(name);
        g_free(name);
    }
    // Chosen items that are not local files have no file-system path.
    if (paths->empty()) return std::nullopt;
    return paths;
}

void on_file_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* request = static_cast<FileRequest*>(data);
    if (request->destroyed != 0) g_signal_handler_disconnect(request->dialog, request->destroyed);
    request->destroyed = 0;
    Paths paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(native), request->mode);
    request->answer.set_value(std::move(paths));
    g_object_unref(native);
}

void delete_file_request(gpointer data, GClosure*) { delete static_cast<FileRequest*>(data); }

// The chooser's dialog destroyed without an answer (by another X client: the toolkit then
// destroys the widget and says no response): answered as closed.
void on_file_dialog_destroyed(GtkWidget*, gpointer native) {
    g_signal_emit_by_name(native, "response", GTK_RESPONSE_DELETE_EVENT);
}

// The toplevels that are file choosers' dialogs.
std::vector<GtkWidget*> chooser_dialogs() {
    std::vector<GtkWidget*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(at->data)) found.push_back(GTK_WIDGET(at->data));
    g_list_free(windows);
    return found;
}

// On the loop thread: GTK is normally up with the first window already; a loop without
// windows starts it here as the window system does.
bool ensure_gtk() {
    static bool started = false;
    if (started) return true;
    gdk_set_allowed_backends("x11");
    gtk_disable_setlocale();
    started = gtk_init_check(nullptr, nullptr) != FALSE;
    return started;
}

// On the loop thread, which makes no call about the user's folders: `folder` is the one the look
// on the dialog's thread chose (none: GTK chooses). Without GTK the promise goes unanswered: the
// empty answer.
void open_file_chooser(const FileDialogSetup& setup, const std::optional<std::filesystem::path>& folder,
                       std::promise<Paths> answer) {
    if (!ensure_gtk()) return;
    const char* title = setup.title ? setup.title->c_str() : nullptr;
    const std::vector<GtkWidget*> before = chooser_dialogs();
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title, nullptr, action_of(setup.mode), nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (setup.mode == FileDialogMode::PickFiles) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (setup.mode == FileDialogMode::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const FileTypeFilter& type : setup.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, type.name.c_str());
        for (const std::string& pattern : type.patterns) gtk_file_filter_add_pattern(filter, case_insensitive(pattern).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
    // Only a save dialog has a name box to fill.
    if (setup.file_name && setup.mode == FileDialogMode::SaveFile)
        gtk_file_chooser_set_current_name(chooser, setup.file_name->c_str());
    auto* request = new FileRequest{setup.mode, std::move(answer)};
    g_signal_connect_data(native, "response", G_CALLBACK(on_file_response), request, &delete_file_request,
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    // The dialog the native chooser made for itself (none where a portal shows it).
    for (GtkWidget* dialog : chooser_dialogs()) {
        if (std::find(before.begin(), before.end(), dialog) != before.end()) continue;
        request->dialog = dialog;
        request->destroyed = g_signal_connect(dialog, "destroy", G_CALLBACK(on_file_dialog_destroyed), native);
        break;
    }
}

struct MessageRequest {
    DialogButtons buttons;
    std::promise<DialogChoice> answer;
};

DialogChoice choice_of(gint response, const DialogButtons& buttons) {
    switch (response) {
        case GTK_RESPONSE_OK: return DialogChoice::ok();
        case GTK_RESPONSE_YES: return DialogChoice::yes();
        case GTK_RESPONSE_NO: return DialogChoice::no();
        case GTK_RESPONSE_DELETE_EVENT: return closed_answer(buttons);
        default: return DialogChoice::cancel();
    }
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<MessageRequest*>(data);
    request->answer.set_value(choice_of(response, request->buttons));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void delete_message_request(gpointer data, GClosure*) { delete static_cast<MessageRequest*>(data); }

GtkMessageType message_type(DialogLevel level) {
    switch (level) {
        case DialogLevel::Warning: return GTK_MESSAGE_WARNING;
        case DialogLevel::Error: return GTK_MESSAGE_ERROR;
        default: return GTK_MESSAGE_INFO;
    }
}

GtkButtonsType buttons_type(DialogButtons::Kind shown) {
    switch (shown) {
        case DialogButtons::Kind::OkCancel: return GTK_BUTTONS_OK_CANCEL;
        case DialogButtons::Kind::YesNo:
        case DialogButtons::Kind::YesNoCancel: return GTK_BUTTONS_YES_NO;
        default: return GTK_BUTTONS_OK;
    }
}

// The user's home folder: HOME, as the rest of the program reads it, now (GLib keeps the one it
// first read for the process's life); the account's when HOME names no absolute folder.
std::filesystem::path home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    return g_get_home_dir();
}

// The folder the dialog opens in, looked at on the dialog's own thread in a call about it, bounded
// as every call about a user's folder (on a runtime of this thread's own, which the call's bound
// runs on): the setup's folder when it is one; none, for GTK to choose, when it is not there; the
// home when the drive did not answer, so that the dialog still shows, within the bound.
std::optional<std::filesystem::path> opening_folder(const FileDialogSetup& setup) {
    if (!setup.directory) return std::nullopt;
    const std::filesystem::path folder = *setup.directory;
    std::function<base::Result<bool>()> look = [folder]() -> base::Result<bool> {
        std::error_code error;
        return std::filesystem::is_directory(folder, error);
    };
    auto runtime = rt::Runtime::current_thread();
    const base::Result<bool> is_folder =
        runtime ? runtime->block_on(folder_calls::call<bool>(folder, std::move(look)))
                : base::Result<bool>(std::unexpected(std::move(runtime.error())));
    if (is_folder) return *is_folder ? std::optional(folder) : std::nullopt;
    const std::filesystem::path home = home_folder();
    QLOG_WARN(kLogTarget, "A file dialog opens in the home folder {}: {}", log::loggable_link(home.native()),
              is_folder.error().message());
    return home;
}

// On the loop thread.
void open_message_box(const MessageDialog& message, std::promise<DialogChoice> answer) {
    if (!ensure_gtk()) return;
    const DialogButtons::Kind shown = message.buttons().shown();
    const auto flags = message.system_modal() ? GTK_DIALOG_MODAL : GtkDialogFlags{};
    GtkWidget* box = gtk_message_dialog_new(nullptr, flags, message_type(message.level()), buttons_type(shown), "%s",
                                            message.description().c_str());
    if (shown == DialogButtons::Kind::YesNoCancel) gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_window_set_title(GTK_WINDOW(box), message.title().c_str());
    if (message.system_modal()) gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    auto* request = new MessageRequest{message.buttons(), std::move(answer)};
    g_signal_connect_data(box, "response", G_CALLBACK(on_message_response), request, &delete_message_request,
                          GConnectFlags{});
    gtk_window_present(GTK_WINDOW(box));
}

class GtkBackend final : public DialogBackend {
public:
    explicit GtkBackend(window_system::LoopThreadDispatch loop) : loop_(std::move(loop)) {}

    Paths show_file_dialog(const FileDialogSetup& setup) override {
        // The look at the folder is made here, on the dialog's own thread: a drive that holds it
        // holds this dialog for the bound alone, not the loop that every window shares.
        std::optional<std::filesystem::path> folder = opening_folder(setup);
        std::promise<Paths> promise;
        std::future<Paths> answer = promise.get_future();
        loop_.run_on_loop_thread([setup, folder = std::move(folder), promise = std::move(promise)]() mutable {
            open_file_chooser(setup, folder, std::move(promise));
        });
        return answer.get();
    }

    DialogChoice show_message_dialog(const MessageDialog& message) override {
        std::promise<DialogChoice> promise;
        std::future<DialogChoice> answer = promise.get_future();
        loop_.run_on_loop_thread([message, promise = std::move(promise)]() mutable {
            open_message_box(message, std::move(promise));
        });
        return answer.get();
    }

private:
    window_system::LoopThreadDispatch loop_;
};

}  // namespace

std::shared_ptr<DialogBackend> gtk_backend(window_system::LoopThreadDispatch loop) {
    return std::make_shared<GtkBackend>(std::move(loop));
}

}  // namespace quenda::dialog
