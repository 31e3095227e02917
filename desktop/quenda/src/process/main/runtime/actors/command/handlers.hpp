#pragma once

// The effect handlers' tasks. Each one changes the state only by queuing commands (waiting
// for room), or works on the store manager's history (undo, redo), and ends with success or
// an error that its dispatch task logs.

#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/actors/path/projects_directory.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/tasks.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quenda::process::main::runtime::actors::command::handlers {

inline constexpr rt::Duration kActiveToolTimeout = std::chrono::seconds(3);
// The largest file a feedback report takes as an attachment (200 MiB, itself accepted).
inline constexpr std::uintmax_t kMaxAttachmentSize = 209'715'200;

// A warning message box with OK and Cancel: true only for OK.
[[nodiscard]] rt::Task<bool> confirm(dialog::DialogActor dialog, std::string title, std::string description,
                                     bool critical);

[[nodiscard]] rt::Task<base::Status> undo(store::StoreManager manager, std::string project_id);
[[nodiscard]] rt::Task<base::Status> redo(store::StoreManager manager, std::string project_id);

// The request becomes its state command with the request's scope and interaction.
[[nodiscard]] rt::Task<base::Status> split_scene(CommandSender commands, std::optional<store::Scope> scope,
                                                 std::optional<std::uint32_t> interaction, std::int32_t position);
[[nodiscard]] rt::Task<base::Status> merge_scene_with_previous(CommandSender commands, std::optional<store::Scope> scope,
                                                               std::optional<std::uint32_t> interaction);

// The export dialogs open with their default options, scoped to the project; the changelog
// dialog starts from the running version.
[[nodiscard]] rt::Task<base::Status> open_export_timeline_dialog(CommandSender commands, std::string project_id);
[[nodiscard]] rt::Task<base::Status> open_export_recordings_dialog(CommandSender commands, std::string project_id);
[[nodiscard]] rt::Task<base::Status> open_changelog_dialog(CommandSender commands);

// Capture sources: the two refresh requests after a new source list, the bindings and
// available kinds of every open project, and the activity record after a binding changed.
[[nodiscard]] rt::Task<base::Status> sources_updated(CommandSender commands);
[[nodiscard]] rt::Task<base::Status> refresh_auto_bindings(CommandSender commands, store::StoreLock store);
[[nodiscard]] rt::Task<base::Status> refresh_available_source_kinds(CommandSender commands, store::StoreLock store);
[[nodiscard]] rt::Task<base::Status> source_binding_updated(CommandSender commands, std::string project_id);

// Selects the tool in the project the main window shows, waiting up to 3 s for one.
[[nodiscard]] rt::Task<base::Status> update_active_tool(CommandSender commands, store::StoreLock store,
                                                        store::ActiveProjectTool tool);

// Tells the window actor whether the Record tool is the one now selected.
[[nodiscard]] rt::Task<base::Status> active_tool_selected(window::WindowActorHandle window, store::ActiveProjectTool tool);

// Opens http, https and mailto addresses only; anything else fails with
// "Refused to open URL with scheme: " and the scheme (or "Refused to open URL: " and why).
// The host of a web address is read with its encoded letters, digits, "-" and "." decoded, as
// a browser reads it, and opened so; a mail address keeps its "to", "cc", "bcc", "subject" and
// "body" fields only.
// An opener that was asked to start and did not open (it did not start, or it failed) is told
// in the window as a failure notification ("Could not open the link" or "... the folder"), as
// well as in the log.
[[nodiscard]] rt::Task<base::Status> open_url(CommandSender commands, std::string url);
// Opens the sign-in window of the account actor, then the login page.
[[nodiscard]] rt::Task<base::Status> open_login_url(CommandSender commands, account::AccountActorHandle account);
[[nodiscard]] rt::Task<base::Status> open_file_in_folder(CommandSender commands, std::string path);
// Opens nothing (and logs "Project path is not a directory: ") unless the path is a folder.
[[nodiscard]] rt::Task<base::Status> focus_project_folder(CommandSender commands, std::string project_path);
[[nodiscard]] rt::Task<base::Status> open_folder(CommandSender commands, std::string path);
[[nodiscard]] rt::Task<base::Status> open_devtools(window::WindowActorHandle window);

// The application menu's pop-up, or the page's own menu, over the window the command came
// from; done once the menu actor has the request.
[[nodiscard]] rt::Task<base::Status> handle_show_menu(menu::MenuActorHandle menu, std::uint32_t window_id);
[[nodiscard]] rt::Task<base::Status> handle_show_context_menu(menu::MenuActorHandle menu, store::Menu items,
                                                              std::uint32_t window_id);

// Capture permissions: an urgent check, or one request of the kind run to its end.
[[nodiscard]] rt::Task<base::Status> refresh_permissions(permission::PermissionActor actor);
[[nodiscard]] rt::Task<base::Status> request_permission(permission::PermissionActor actor,
                                                        store::RequestPermissionsTaskArgs kind);

// The teleprompter window: opening ends once the window actor answers with the window;
// closing once the request is queued.
[[nodiscard]] rt::Task<base::Status> open_teleprompter_window(window::WindowActorHandle window);
[[nodiscard]] rt::Task<base::Status> close_teleprompter_window(window::WindowActorHandle window);
// The window first, then the setting in the store through its own command.
[[nodiscard]] rt::Task<base::Status> apply_teleprompter_transparency(window::WindowActorHandle window,
                                                                     CommandSender commands,
                                                                     std::optional<double> transparency);

// The projects folder override: a folder the user picks (a path that is no folder only gets
// the "Invalid Projects Folder" notification), back to the default, or check the chosen folder once the
// settings are loaded (waited for as `settings` says) and set or clear the validation error.
[[nodiscard]] rt::Task<base::Status> choose_projects_dir_override(CommandSender commands, dialog::DialogActor dialog);
[[nodiscard]] rt::Task<base::Status> reset_projects_dir_override(CommandSender commands);
[[nodiscard]] rt::Task<base::Status> validate_projects_dir_override(CommandSender commands, store::StoreLock store,
                                                                    path::SettingsWait settings);

// Files the user picks for the feedback report's draft: the readable ones up to 200 MiB are
// added (the list is sent even when empty); larger ones are left out with a warning each and
// one message box after the list is queued.
[[nodiscard]] rt::Task<base::Status> add_feedback_attachments(CommandSender commands, dialog::DialogActor dialog);

// The countdown sound after the settings changed: the new choice reaches the sound effect
// actor; a newly chosen sound is also played once ("Updating countdown sound to " first).
[[nodiscard]] rt::Task<base::Status> settings_updated(sound_effect::SoundEffectActorHandle sound_effect,
                                                      std::optional<store::CountdownSound> sound);
[[nodiscard]] rt::Task<base::Status> countdown_sound_updated(sound_effect::SoundEffectActorHandle sound_effect,
                                                             std::optional<store::CountdownSound> sound);

// The task of a row whose actor does not exist yet: fails with "<name> is not available in
// this build".
[[nodiscard]] rt::Task<base::Status> unavailable(std::string command_name);

}  // namespace quenda::process::main::runtime::actors::command::handlers
