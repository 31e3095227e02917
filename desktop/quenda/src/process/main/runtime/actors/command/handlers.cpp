/*
 * Turns requests such as "open this link" or "refresh the source bindings" into tasks that queue
 * state commands, call an actor or start the desktop's opener. Nothing is kept between calls: what
 * a task needs comes in as a parameter, and results go out as a Status. Tasks that look at the
 * state copy what they need under a read lock, release it, and then queue their commands through
 * send_command or send_all. Links pass through openable_url before the launcher gets them, and an
 * opener's failure goes through told_if_not_opened, which shows it and still returns it. Looks at
 * folders and files run through folder_calls, so that a slow drive does not hold up a runtime
 * worker.
 */
#include "process/main/runtime/actors/command/handlers.hpp"

#include "endpoints.hpp"
#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"
#include "process/main/runtime/actors/launcher/launcher.hpp"
#include "process/main/runtime/actors/notification/notification.hpp"
#include "process/main/runtime/actors/path/projects_directory.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/heuristics/source_binding.hpp"
#include "util/version.hpp"
#include "util/wait.hpp"

#include <quenda/base/percent.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::command::handlers {
namespace {

namespace K = store::variants::CommandKind;

// For commands about the whole application: scope and interaction stay at their defaults, so a
// project the command concerns has to travel inside the kind.
store::GenericCommand unscoped(store::CommandKind kind) { return store::GenericCommand{.kind = std::move(kind)}; }

// For commands about one project: the id goes into the scope and not into the kind. An empty id is
// not caught here.
store::GenericCommand project_scoped(store::CommandKind kind, std::string project_id) {
    return store::GenericCommand{.kind = std::move(kind), .scope = store::Scope(store::ProjectScope{std::move(project_id)})};
}

// Only A to Z change, whatever the locale. The bytes of a multi-byte UTF-8 character lie outside
// that range and pass through untouched.
std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// What a host name is made of.
bool is_host_name_char(char c) {
    // The ":" "@" "/" "?" and "#" that divide a URL must stay out of this set: decoding one of
    // them inside the host would move the place where the host ends.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A browser decodes the percent-encoded bytes of a web address's host before it looks the host
// up ("https://ex%61mple.com/" is example.com): the encoded letters, digits, "-" and "." of the
// host are written plainly, so that the host checked is the host the browser goes to. Any other
// encoded byte stays, and the URL reader refuses it.
std::string with_plain_web_host(std::string_view url) {
    // Text without a colon has no scheme to look at and goes back unchanged; refusing it is left
    // to the URL reader in openable_url.
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    const std::string scheme = ascii_lowered(url.substr(0, colon));
    // Other schemes have no web host to rewrite. The scheme is compared in lower case, so "HTTPS:"
    // is handled like "https:", while the returned text keeps its own spelling.
    if (scheme != "http" && scheme != "https") return std::string(url);
    // As the URL reader takes it: after the slashes, up to the path, the query or the fragment,
    // and after any user name.
    std::size_t begin = url.find_first_not_of("/\\", colon + 1);
    // Nothing but slashes after the scheme means that there is no host, and the text goes on as it
    // came.
    if (begin == std::string_view::npos) return std::string(url);
    // When no path, query or fragment follows, the search gives npos, and the minimum turns that
    // into the end of the text.
    const std::size_t end = std::min(url.find_first_of("/\\?#", begin), url.size());
    if (const std::size_t at = url.substr(begin, end - begin).rfind('@'); at != std::string_view::npos) begin += at + 1;
    // A bracketed IPv6 address is full of colons, and the port search below would cut it at the
    // last one.
    if (begin < end && url[begin] == '[') return std::string(url);
    const std::size_t port = url.substr(begin, end - begin).rfind(':');
    const std::size_t host_end = port == std::string_view::npos ? end : begin + port;
    return std::string(url.substr(0, begin)) + base::percent_decode(url.substr(begin, host_end - begin), is_host_name_char) +
           std::string(url.substr(host_end));
}

// Some mail clients make more of a mail address's fields than a draft ("attach" and
// "attachment" attach a local file): the address goes on with the fields of a plain draft only,
// named in any case or encoding. The fields are taken apart at every "&" after the first "?",
// a "#" included, so that no reader of the address finds another field in what is kept.
std::string with_draft_fields_only(std::string_view url) {
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos) return std::string(url);
    std::string kept(url.substr(0, question));
    // The first field kept follows "?", whichever position it had, and later ones follow "&". So
    // "mailto:x?attach=f&Subject=Hi&body=Yo" becomes "mailto:x?Subject=Hi&body=Yo", and if no
    // field is kept the "?" goes too.
    char separator = '?';
    std::string_view fields = url.substr(question + 1);
    for (;;) {
        const std::size_t amp = fields.find('&');
        const std::string_view field = fields.substr(0, amp);
        // Decoding and lowering serve the comparison only; a kept field is appended in its
        // original spelling. A field without "=" is all name, and the empty field between two "&"
        // matches nothing and is dropped.
        const std::string name = ascii_lowered(base::percent_decode(field.substr(0, field.find('='))));
        if (name == "to" || name == "cc" || name == "bcc" || name == "subject" || name == "body") {
            kept.push_back(separator);
            kept.append(field);
            separator = '&';
        }
        // The last field has no "&" after it. This test must come before the removal below,
        // because npos + 1 wraps to 0 and the same field would be read forever.
        if (amp == std::string_view::npos) break;
        fields.remove_prefix(amp + 1);
    }
    return kept;
}

// The desktop's opener is given web and mail addresses only: a file, a share or a scheme some
// other program registered is no place a page may send the user. The text goes to the opener
// as the URL reader read it: nothing it would trim or drop, the host of a web address as a
// browser reads it and a mail address with its draft's fields only.
base::Result<std::string> openable_url(std::string_view given) {
    // The cast matters where char is signed: the bytes of non-ASCII UTF-8 text would be negative
    // there, and so would count as below 0x20.
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    // The test for empty text comes first because front() and back() need at least one character.
    // Spaces inside the text are not judged here.
    if (given.empty() || given.front() == ' ' || given.back() == ' ' || std::any_of(given.begin(), given.end(), control))
        return base::fail("Refused to open URL: control characters or spaces around it");
    // The host is rewritten before parsing, so the text that is checked is the same text that is
    // later opened.
    std::string url = with_plain_web_host(given);
    auto parsed = deep_link::parse_url(url);
    if (!parsed) return base::fail("Refused to open URL: " + parsed.error().message());
    if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto")
        return base::fail("Refused to open URL with scheme: " + parsed->scheme);
    // The filter cuts at "?" and "&" without looking at the scheme, so it must run for mail
    // addresses only: a web address would lose its query fields.
    if (parsed->scheme == "mailto") url = with_draft_fields_only(url);
    return url;
}

// Sends the commands in order; the first failure ends the list.
rt::Task<base::Status> send_all(CommandSender commands, std::vector<store::GenericCommand> list) {
    // Commands queued before a failure stay queued, so a caller may see an error after part of its
    // list went out. The sender is not moved, as the next round needs it. An empty list succeeds
    // without sending anything.
    for (auto& command : list) {
        auto sending = send_command(commands, std::move(command));
        if (auto sent = co_await std::move(sending); !sent) co_return sent;
    }
    co_return base::Status{};
}

// Awaits a history step and reduces its outcome to success or failure; the patch records are
// dropped. The error is wrapped anew because a Result of records is not a Status.
rt::Task<base::Status> apply_history(rt::Task<base::Result<std::vector<store::GenericPatchRecord>>> step) {
    auto applied = co_await std::move(step);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return base::Status{};
}

// Success without an id means that another screen is showing, which lets update_active_tool keep
// waiting instead of failing. The id is copied out because the read lock ends with this task.
rt::Task<base::Result<std::optional<std::string>>> project_on_screen(store::StoreLock store) {
    auto state = co_await store->read();
    if (const auto* screen = state->root.app.active_screen.get_if<store::ActiveScreen::Project>())
        co_return std::optional<std::string>(screen->id);
    co_return std::optional<std::string>();
}

// An error of the file-system query counts as not a folder, and so does a drive that does not
// answer within the bound: the look is a call about the folder, on no runtime worker.
rt::Task<bool> is_folder(std::filesystem::path path) {
    // The path is captured by copy, so the look does not depend on this task's frame. The
    // error_code overload reports a failure as false instead of throwing.
    std::function<base::Result<bool>()> look = [path]() -> base::Result<bool> {
        std::error_code ec;
        return std::filesystem::is_directory(path, ec);
    };
    auto looking = folder_calls::call<bool>(path, std::move(look));
    auto looked = co_await std::move(looking);
    // Two levels are tested: first whether the call came back with an answer, then the answer
    // itself. Reading the value of a failed call would be invalid.
    co_return looked && *looked;
}

std::string projects_dir_not_found(const std::string& folder) {
    return "The projects folder could not be found in '" + folder +
           "'. If using a removable drive, make sure it's connected. Otherwise, try to change the location. Until "
           "then, new projects will be saved in the default location.";
}

// The size of a chosen file; none when its metadata cannot be read (or it has no size), nor when
// its drive does not answer within the bound: the look is a call about the file's folder.
rt::Task<std::optional<std::uintmax_t>> size_of(std::filesystem::path path) {
    std::function<base::Result<std::optional<std::uintmax_t>>()> look = [path] {
        std::error_code ec;
        // On failure file_size returns the largest uintmax_t, which would pass for a huge file, so
        // ec decides whether there is a size at all.
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        return base::Result<std::optional<std::uintmax_t>>(ec ? std::nullopt : std::optional(size));
    };
    auto looking = folder_calls::call<std::optional<std::uintmax_t>>(path.parent_path(), std::move(look));
    auto looked = co_await std::move(looking);
    // An answer without a size also leaves here and writes no log line; the warning below is for a
    // call that itself failed.
    if (looked) co_return *looked;
    QLOG_WARN(kLogTarget, "Attachment path could not be looked at, skipping it for feedback reporting: {}: {}",
              base::to_utf8_lossy(path.native()), looked.error().message());
    co_return std::nullopt;
}

}  // namespace

rt::Task<bool> confirm(dialog::DialogActor dialogs, std::string title, std::string description, bool critical) {
    dialog::MessageDialogParams params{.title = std::move(title),
                                       .description = std::move(description),
                                       .buttons = dialog::MessageDialogButtons::OkCancel,
                                       .level = dialog::MessageDialogLevel::Warning,
                                       .critical = critical};
    auto asking = dialogs.show_message_dialog(std::move(params));
    const dialog::MessageDialogResult answer = co_await std::move(asking);
    co_return answer == dialog::MessageDialogResult::Ok;
}

// A plain function, not a coroutine: it makes the history step's task and passes it to
// apply_history, whose task does the waiting.
rt::Task<base::Status> undo(store::StoreManager manager, std::string project_id) {
    return apply_history(store::handle_undo(std::move(manager), std::move(project_id)));
}

rt::Task<base::Status> redo(store::StoreManager manager, std::string project_id) {
    return apply_history(store::handle_redo(std::move(manager), std::move(project_id)));
}

// Scope and position are handed on as they came. The scope may be absent, and the position's range
// is not checked here.
rt::Task<base::Status> split_scene(CommandSender commands, std::optional<store::Scope> scope,
                                   std::optional<std::uint32_t> interaction, std::int32_t position) {
    store::GenericCommand command{.kind = K::ProjectSceneSplit{position}, .scope = std::move(scope), .interaction = interaction};
    return send_command(std::move(commands), std::move(command));
}

rt::Task<base::Status> merge_scene_with_previous(CommandSender commands, std::optional<store::Scope> scope,
                                                 std::optional<std::uint32_t> interaction) {
    store::GenericCommand command{.kind = K::ProjectSceneMergeWithPrevious{}, .scope = std::move(scope), .interaction = interaction};
    return send_command(std::move(commands), std::move(command));
}

// Options not named here keep the defaults of their type, so a default changed there also changes
// what this dialog opens with.
rt::Task<base::Status> open_export_timeline_dialog(CommandSender commands, std::string project_id) {
    store::ExportTimelineDialog options{.format = store::ExportTimelineFormat::DaVinciXML, .export_layouts = true};
    return send_command(std::move(commands),
                        project_scoped(K::ProjectExportTimelineDialogUpdate{std::move(options)}, std::move(project_id)));
}

rt::Task<base::Status> open_export_recordings_dialog(CommandSender commands, std::string project_id) {
    store::ExportRecordingsDialog dialog{.options = store::ExportRecordingsOptions{.merge_audio_and_video = true}};
    return send_command(std::move(commands),
                        project_scoped(K::ProjectExportRecordingsDialogUpdate{std::move(dialog)}, std::move(project_id)));
}

rt::Task<base::Status> open_changelog_dialog(CommandSender commands) {
    // kVersion is copied into a string that the command owns.
    store::ChangelogDialog dialog{.since_version = std::string(util::kVersion)};
    return send_command(std::move(commands), unscoped(K::ChangelogDialogUpdate{std::move(dialog)}));
}

rt::Task<base::Status> sources_updated(CommandSender commands) {
    // Only requests are queued here; nothing is computed. The bindings request goes first, and if
    // it cannot be queued the second one is not sent.
    std::vector<store::GenericCommand> list;
    list.push_back(unscoped(K::RequestSourcesRefreshAutoBindings{}));
    list.push_back(unscoped(K::RequestSourcesRefreshAvailableSourceKinds{}));
    return send_all(std::move(commands), std::move(list));
}

rt::Task<base::Status> refresh_auto_bindings(CommandSender commands, store::StoreLock store) {
    // Declared outside the block so that the result outlives the read lock. The lock is released
    // before send_all, which may wait for room in the queue: holding it there could keep a writer
    // of the state waiting too.
    heuristics::source_binding::AutoSourceBindings bindings;
    {
        auto state = co_await store->read();
        bindings = heuristics::source_binding::compute_auto_source_bindings(state->root);
    }
    std::vector<store::GenericCommand> list;
    // One batch per project, and no command for a project without slots. With two slots for one
    // project and none for another, a single command with two updates is sent.
    for (auto& [project_id, slots] : bindings) {
        if (slots.empty()) continue;
        std::vector<store::SourceBindingUpdate> updates;
        for (auto& [slot, source] : slots) updates.push_back(store::SourceBindingUpdate{slot, source});
        list.push_back(project_scoped(K::ProjectSourceBindingBatchUpdate{std::move(updates)}, project_id));
    }
    auto sending = send_all(std::move(commands), std::move(list));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> refresh_available_source_kinds(CommandSender commands, store::StoreLock store) {
    K::ProjectSourcesDisableInactive flags;
    {
        auto state = co_await store->read();
        for (const auto& [id, source] : state->root.app.sources) {
            // A source that is known but not connected does not make its kind available. The flags
            // are only ever raised here, so a kind without a connected source keeps its default
            // value.
            if (source.status != store::SourceStatus::Connected) continue;
            if (source.kind.is<store::SourceKind::Camera>()) flags.is_camera_available = true;
            if (source.kind.is<store::SourceKind::Microphone>()) flags.is_microphone_available = true;
            if (source.kind.is<store::SourceKind::Screen>()) flags.is_screen_available = true;
        }
    }
    // A second read: a project opened in between gets the flags of the first.
    std::vector<std::string> projects;
    {
        auto state = co_await store->read();
        for (const auto& [id, project] : state->root.projects) projects.push_back(id);
    }
    std::vector<store::GenericCommand> list;
    // The same flags are copied into one command per project, while the ids, already copies, are
    // moved. Without projects the list is empty and the task succeeds.
    for (auto& id : projects) list.push_back(project_scoped(flags, std::move(id)));
    auto sending = send_all(std::move(commands), std::move(list));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> source_binding_updated(CommandSender commands, std::string project_id) {
    // The project id is the command's content and not its scope: the record belongs to the
    // application's activity.
    return send_command(std::move(commands),
                        unscoped(K::AppActivityLatestProjectSourcesConfigsUpdate{std::move(project_id)}));
}

rt::Task<base::Status> update_active_tool(CommandSender commands, store::StoreLock store, store::ActiveProjectTool tool) {
    // The condition holds its own store handle and makes a new project_on_screen task whenever it
    // is called, so each check reads the current state.
    util::wait::Condition<std::string> on_screen = [store] { return project_on_screen(store); };
    auto waiting = util::wait::wait_for_condition(std::move(on_screen), kActiveToolTimeout);
    auto project_id = co_await std::move(waiting);
    // A wait that ends without a project returns its error, and no tool is selected.
    if (!project_id) co_return std::unexpected(std::move(project_id.error()));
    // The command is tied to the project the wait found, even if the user moves to another screen
    // before it is applied.
    auto sending = send_command(std::move(commands), project_scoped(K::SelectActiveProjectTool{tool}, std::move(*project_id)));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> active_tool_selected(window::WindowActorHandle window, store::ActiveProjectTool tool) {
    // Every tool other than Record passes false, so moving away from Record withdraws the request.
    return window.set_recorder_window_kept_alive(tool == store::ActiveProjectTool::Record);
}

namespace {

constexpr const char* kLinkNotOpened = "Could not open the link";
constexpr const char* kFolderNotOpened = "Could not open the folder";

// The opener's failure told where it was asked for: the window shows it, the log keeps it.
rt::Task<base::Status> told_if_not_opened(CommandSender commands, rt::Task<base::Status> opening, std::string title) {
    // The opening task was made by the caller and its result is awaited here. The command sender
    // is used only on failure.
    auto opened = co_await std::move(opening);
    if (opened) co_return opened;
    notification::NewNotification failed{
        .title = std::move(title),
        .description = opened.error().joined(),
        .kind = store::NotificationKind::Failure,
        .foreground = true,
        .closeable = true,
    };
    // The outcome of the notification is ignored on purpose: the caller must get the opener's
    // error, not one about telling the user.
    auto notifying = notification::create_notification(std::move(commands), std::move(failed));
    (void)co_await std::move(notifying);
    co_return opened;
}

}  // namespace

rt::Task<base::Status> open_url(CommandSender commands, std::string url) {
    // The launcher's own refusal of an option comes first.
    if (!url.starts_with("-")) {
        auto openable = openable_url(url);
        // A refused address returns its error without a notification, since no opener was asked to
        // start.
        if (!openable) co_return std::unexpected(std::move(openable.error()));
        url = std::move(*openable);
    }
    // Only text that skipped the check above gets here, as an accepted address begins with its
    // scheme. The launcher's answer is returned directly, without the notification of the usual
    // path.
    if (url.starts_with("-")) {
        auto refusing = launcher::open_url(std::move(url));
        co_return co_await std::move(refusing);
    }
    auto opening = told_if_not_opened(std::move(commands), launcher::open_url(std::move(url)), kLinkNotOpened);
    co_return co_await std::move(opening);
}

rt::Task<base::Status> open_login_url(CommandSender commands, account::AccountActorHandle account) {
    auto starting = account.login_started();
    // The page opens only after the account actor has accepted the start; otherwise its error ends
    // the task without a notification. If the page then fails to open, the start is not taken back
    // here.
    if (auto started = co_await std::move(starting); !started) co_return started;
    auto opening =
        told_if_not_opened(std::move(commands), launcher::open_url(endpoints::desktop_login_url()), kLinkNotOpened);
    co_return co_await std::move(opening);
}

rt::Task<base::Status> refresh_permissions(permission::PermissionActor actor) {
    // Being a coroutine, this keeps the actor parameter in its frame until the refresh is done;
    // returning the task directly would end the parameter's life first.
    auto refreshing = actor.refresh();
    co_return co_await std::move(refreshing);
}

rt::Task<base::Status> request_permission(permission::PermissionActor actor, store::RequestPermissionsTaskArgs kind) {
    auto requesting = actor.request_permissions(kind);
    co_return co_await std::move(requesting);
}

rt::Task<base::Status> open_file_in_folder(CommandSender commands, std::string path) {
    // The path is not looked at first, unlike in focus_project_folder, so a problem with it can
    // only surface as the launcher's error.
    return told_if_not_opened(std::move(commands), launcher::open_file_in_folder(std::move(path)), kFolderNotOpened);
}

rt::Task<base::Status> focus_project_folder(CommandSender commands, std::string project_path) {
    // The path is copied for the look, since it is still needed for the log line or for the
    // launcher.
    auto looking = is_folder(project_path);
    const bool folder = co_await std::move(looking);
    if (!folder) {
        QLOG_ERROR(kLogTarget, "Project path is not a directory: {}", log::loggable_link(project_path));
        // A path that is no folder, or whose drive did not answer, ends with success: the line
        // above is the only trace and the user is not notified.
        co_return base::Status{};
    }
    auto opening =
        told_if_not_opened(std::move(commands), launcher::open_file_in_folder(std::move(project_path)), kFolderNotOpened);
    co_return co_await std::move(opening);
}

rt::Task<base::Status> open_folder(CommandSender commands, std::string path) {
    return told_if_not_opened(std::move(commands), launcher::open_folder(std::move(path)), kFolderNotOpened);
}

rt::Task<base::Status> open_devtools(window::WindowActorHandle window) { return window.open_devtools(); }

rt::Task<base::Status> handle_show_menu(menu::MenuActorHandle menu, std::uint32_t window_id) {
    return menu.show_menu(window_id);
}

rt::Task<base::Status> handle_show_context_menu(menu::MenuActorHandle menu, store::Menu items, std::uint32_t window_id) {
    return menu.show_context_menu(std::move(items), window_id);
}

rt::Task<base::Status> open_teleprompter_window(window::WindowActorHandle window) {
    auto opening = window.create_teleprompter_window();
    auto opened = co_await std::move(opening);
    // Only the failure matters to the caller; the window that the actor answers with is dropped.
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return base::Status{};
}

rt::Task<base::Status> close_teleprompter_window(window::WindowActorHandle window) {
    return window.close_teleprompter_window();
}

rt::Task<base::Status> apply_teleprompter_transparency(window::WindowActorHandle window, CommandSender commands,
                                                       std::optional<double> transparency) {
    auto setting = window.set_teleprompter_transparency(transparency);
    auto set = co_await std::move(setting);
    // If the window does not take the value, the stored setting stays as it was, so the two do not
    // drift apart. An absent transparency goes through both steps like a number.
    if (!set) co_return set;
    auto sending = send_command(std::move(commands), unscoped(K::SettingsTeleprompterTransparencyUpdate{transparency}));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> choose_projects_dir_override(CommandSender commands, dialog::DialogActor dialog) {
    auto picking = dialog.pick_folder("Select projects folder", std::nullopt);
    const std::optional<std::filesystem::path> folder = co_await std::move(picking);
    // Closing the picker is no error: the override in force stays as it is.
    if (!folder) {
        QLOG_INFO(kLogTarget, "No folder selected for projects override, skipping update");
        co_return base::Status{};
    }
    auto looking = is_folder(*folder);
    const bool chosen = co_await std::move(looking);
    if (chosen) {
        auto sending = send_command(std::move(commands),
                                    unscoped(K::SettingsOverrideProjectsDirUpdate{base::to_utf8_lossy(folder->native())}));
        co_return co_await std::move(sending);
    }
    notification::NewNotification invalid{
        .title = "Invalid Projects Folder",
        .description = "The selected folder does not exist or is not a valid directory.",
        .kind = store::NotificationKind::Failure,
        .foreground = true,
        .closeable = true,
    };
    auto notifying = notification::create_notification(std::move(commands), std::move(invalid));
    // Here a failed notification is returned, unlike in told_if_not_opened, because there is no
    // earlier error it could hide. Once the user has been told, an invalid choice itself counts as
    // success.
    auto notified = co_await std::move(notifying);
    if (!notified) co_return std::unexpected(std::move(notified.error()));
    co_return base::Status{};
}

rt::Task<base::Status> reset_projects_dir_override(CommandSender commands) {
    // An empty optional removes the override, through the same command that sets one.
    return send_command(std::move(commands), unscoped(K::SettingsOverrideProjectsDirUpdate{std::nullopt}));
}

rt::Task<base::Status> validate_projects_dir_override(CommandSender commands, store::StoreLock store,
                                                      path::SettingsWait settings) {
    auto waiting = path::projects_dir_override_once_settings_loaded(std::move(store), std::move(settings));
    auto folder = co_await std::move(waiting);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    std::optional<std::string> error;
    // Two layers: the Result was checked above, and this asks whether an override is set at all.
    // Without one the drive is not looked at.
    if (*folder) {
        auto looking = is_folder(**folder);
        const bool found = co_await std::move(looking);
        if (!found) error = projects_dir_not_found(**folder);
    }
    // Sent in every case that gets this far: an empty error clears a message left by an earlier
    // check, for example once a removable drive is connected again.
    auto sending = send_command(std::move(commands), unscoped(K::AppOverrideProjectsDirValidationErrorUpdate{std::move(error)}));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> add_feedback_attachments(CommandSender commands, dialog::DialogActor dialogs) {
    auto picking = dialogs.pick_files({}, std::nullopt, "Select attachments");
    const std::optional<std::vector<std::filesystem::path>> files = co_await std::move(picking);
    // A cancelled picker sends nothing, whereas a selection in which no file qualifies still sends
    // an empty list.
    if (!files) co_return base::Status{};
    std::vector<std::string> paths;
    bool too_large = false;
    // The files are looked at one after another, so the attachments keep the order of the
    // selection.
    for (const std::filesystem::path& file : *files) {
        auto looking = size_of(file);
        const std::optional<std::uintmax_t> size = co_await std::move(looking);
        if (!size) continue;
        const std::string path = base::to_utf8_lossy(file.native());
        // The limit itself passes: 209715200 bytes are attached, 209715201 are not.
        if (*size > kMaxAttachmentSize) {
            QLOG_WARN(kLogTarget, "File {} is larger than 200MB, skipping attachment in feedback reporting", path);
            too_large = true;
            continue;
        }
        paths.push_back(path);
    }
    // Queued before the message box, which waits for the user: the accepted files need not wait
    // until it is closed. If queuing fails, the box is not shown either.
    auto sending = send_command(commands, unscoped(K::FeedbackReportingAttachmentAdd{std::move(paths)}));
    if (auto sent = co_await std::move(sending); !sent) co_return sent;
    if (!too_large) co_return base::Status{};
    dialog::MessageDialogParams warning{
        .title = "File too large",
        .description = "Some of the files you selected are too large to be attached to the feedback report (maximum "
                       "size is 200MB). These files will not be attached.",
        .buttons = dialog::MessageDialogButtons::Ok,
        .level = dialog::MessageDialogLevel::Warning,
        .critical = false,
    };
    auto showing = dialogs.show_message_dialog(std::move(warning));
    const dialog::MessageDialogResult closed = co_await std::move(showing);
    (void)closed;  // the box only informs
    co_return base::Status{};
}

rt::Task<base::Status> settings_updated(sound_effect::SoundEffectActorHandle sound_effect,
                                        std::optional<store::CountdownSound> sound) {
    // Passes the choice on without playing it, which is the difference from
    // countdown_sound_updated.
    auto updating = sound_effect.update_countdown_sound(sound);
    co_return co_await std::move(updating);
}

rt::Task<base::Status> countdown_sound_updated(sound_effect::SoundEffectActorHandle sound_effect,
                                               std::optional<store::CountdownSound> sound) {
    QLOG_INFO(kLogTarget, "Updating countdown sound to {}", sound_effect::describe_sound(sound));
    auto updating = sound_effect.update_countdown_sound(sound);
    // The new choice must be in place before the countdown starts; after a failed update nothing
    // is played, as it might be the previous sound.
    if (auto updated = co_await std::move(updating); !updated) co_return updated;
    auto starting = sound_effect.start_countdown_sound();
    auto ticks = co_await std::move(starting);
    if (!ticks) co_return std::unexpected(std::move(ticks.error()));
    // The tick sender goes with this task, which ends the countdown.
    auto ticking = sound_effect::send_countdown_tick(*ticks);
    co_return co_await std::move(ticking);
}

rt::Task<base::Status> unavailable(std::string command_name) {
    // The failure arrives as the task's result, so a caller handles it like any other handler's
    // error. The name is held by value in the coroutine's frame.
    co_return base::fail(command_name + " is not available in this build");
}

}  // namespace quenda::process::main::runtime::actors::command::handlers
