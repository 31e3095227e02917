/*
 * Turns a snapshot of the store into the application menu, keeping nothing between calls. The
 * project on screen is looked up once and handed to the function for each submenu that depends on
 * it; each of these fills a Level and returns it by value. A Level records a failure instead of
 * returning it, so the menu functions add entries without checking. Submenus are folded into their
 * parent, which carries an inner error up to the single result the caller sees.
 */
#include "process/main/runtime/actors/menu/app_menu.hpp"

#include <quenda/store/model/builders.hpp>

#include <optional>
#include <string>
#include <utility>

namespace quenda::process::main::runtime::actors::menu {
namespace {

namespace K = store::variants::CommandKind;
using store::MenuItem;

// Items of one menu level, every one enabled and shown in both menus. The first command that
// cannot be assembled fails the level, and with it the whole menu.
class Level {
public:
    // A failure is only noted here and surfaces in finish(). Entries added after it are still
    // collected, but finish() then drops them along with the rest.
    void item(std::string id, std::string label, store::CommandKind kind, std::optional<store::Scope> scope = std::nullopt,
              std::optional<store::MenuItemAccellerator> accelerator = std::nullopt) {
        auto command = store::GenericCommandBuilder().set_kind(std::move(kind)).set_scope(std::move(scope)).build();
        if (!command) {
            // Only the first error is kept, so the one reported is the one met first in building
            // order.
            if (!error_) error_ = base::Error(command.error());
            return;
        }
        items_.emplace_back(MenuItem::Item{std::move(id), std::move(label), true, true, true, std::move(*command),
                                           std::move(accelerator)});
    }
    void separator() { items_.emplace_back(MenuItem::Separator{true, true}); }
    void builtin(store::BuiltinMenuItem which, std::string label) {
        items_.emplace_back(MenuItem::Builtin{std::move(label), true, true, true, which});
    }
    // Takes the child level by value and uses it up. An error in the child becomes this level's
    // own unless one is already noted: a failure in "export_video" passes from the Export level to
    // File, then to the top level.
    void submenu(std::string label, Level children) {
        auto items = std::move(children).finish();
        if (!items) {
            if (!error_) error_ = std::move(items.error());
            return;
        }
        items_.emplace_back(MenuItem::Submenu{std::move(label), true, true, true, std::move(*items)});
    }

    // Callable only on an rvalue, because it moves the list or the error out and leaves the level
    // spent.
    [[nodiscard]] base::Result<std::vector<MenuItem>> finish() && {
        if (error_) return base::fail(std::move(*error_));
        return std::move(items_);
    }

private:
    std::vector<MenuItem> items_;
    std::optional<base::Error> error_;
};

// Command-or-control with Z, and shift too when asked; every other modifier is off.
store::MenuItemAccellerator command_z(bool shift) {
    return store::MenuItemAccellerator{shift, false, false, false, true, "KeyZ"};
}

store::Scope project_scope(const std::string& id) { return store::ProjectScope{id}; }

// The project on screen, and its record when it is loaded.
struct OpenProject {
    // Copied from the active screen, so it is set even when `loaded` is null.
    std::string id;
    // Points into the store's own project map. It holds only while the store stays unchanged, so
    // nothing built from it may keep the pointer; the menu takes copies of what it needs.
    const store::Project* loaded = nullptr;
};

// Empty on every screen but the project one. A project that is shown but absent from the map still
// gives its id, so File and Edit offer their project items while View leaves out the transcript
// toggle.
std::optional<OpenProject> open_project(const store::Store& store) {
    const auto* shown = store.root.app.active_screen.get_if<store::ActiveScreen::Project>();
    if (!shown) return std::nullopt;
    OpenProject open{shown->id};
    const auto found = store.root.projects.find(shown->id);
    if (found != store.root.projects.end()) open.loaded = &found->second;
    return open;
}

Level file_menu(const std::optional<OpenProject>& project) {
    Level file;
    file.item("new_project", "New Project", K::AppActiveScreenUpdate{store::ActiveScreen::NewProject{}});
    file.separator();
    // Without a project the menu ends here with New Project, a separator and Show All Projects.
    if (!project) {
        file.item("show_all_projects", "Show All Projects", K::RequestOpenProjectsFolder{});
        return file;
    }
    const std::string& id = project->id;
    // Duplicate and Delete name the project inside the command and take no scope, unlike their
    // neighbours. The id is the second field here but the first in RequestProjectDelete.
    file.item("duplicate_project", "Duplicate Project", K::RequestProjectDuplicate{std::nullopt, id});
    file.separator();
    Level exports;
    exports.item("export_video", "Video", K::ProjectExportVideoDialogOpen{}, project_scope(id));
    exports.item("export_recordings", "Recordings", K::RequestProjectExportRecordingsDialogOpen{}, project_scope(id));
    exports.item("export_timeline", "Timeline", K::RequestProjectExportTimelineDialogOpen{}, project_scope(id));
    file.submenu("Export", std::move(exports));
    file.separator();
    file.item("delete_project", "Delete Project", K::RequestProjectDelete{id, std::nullopt});
    file.item("close_project", "Close Project", K::RequestProjectClose{}, project_scope(id));
    return file;
}

// Without a project this leaves Cut, Copy, Paste, a separator and Preferences. The separators
// after Redo and before "Delete all takes" are added with the project items, so none is left
// dangling.
Level edit_menu(const std::optional<OpenProject>& project) {
    Level edit;
    if (project) {
        edit.item("undo", "Undo", K::RequestUndo{}, project_scope(project->id), command_z(false));
        edit.item("redo", "Redo", K::RequestRedo{}, project_scope(project->id), command_z(true));
        edit.separator();
    }
    // Built-in entries carry neither id nor command, so choosing one queues nothing through the
    // menu's command table.
    edit.builtin(store::BuiltinMenuItem::Cut, "Cut");
    edit.builtin(store::BuiltinMenuItem::Copy, "Copy");
    edit.builtin(store::BuiltinMenuItem::Paste, "Paste");
    if (project) {
        edit.separator();
        edit.item("delete_project_takes", "Delete all takes", K::RequestProjectContentsDelete{true, true},
                  project_scope(project->id));
    }
    edit.separator();
    edit.item("preferences", "Preferences...",
              K::AppActiveScreenUpdate{store::ActiveScreen::Settings{store::SettingsTab::Account, std::nullopt}});
    return edit;
}

Level view_menu(const std::optional<OpenProject>& project) {
    Level view;
    const store::Project* loaded = project ? project->loaded : nullptr;
    // The toggle needs the loaded record, since its label and command are read from it; a project
    // that is shown but not loaded gets only the teleprompter entry.
    if (loaded && loaded->active_tool == store::ActiveProjectTool::Edit) {
        // Label and command come from the same flag, so they cannot disagree: with the panel open
        // the label is "Hide Transcript" and the command carries false. It carries the wanted
        // value, not a request to flip.
        const bool shown = loaded->is_transcript_panel_active;
        // Scoped by the loaded project's own id.
        view.item("toggle_transcript", shown ? "Hide Transcript" : "Show Transcript",
                  K::ProjectIsTranscriptPanelActiveUpdate{!shown}, project_scope(loaded->id));
        view.separator();
    }
    view.item("open_teleprompter_view", "Open Teleprompter", K::RequestTeleprompterWindowOpen{});
    return view;
}

// Takes no project because its entries are the same in every state.
Level help_menu() {
    Level help;
    help.item("send_feedback", "Send Feedback", K::FeedbackReportingDialogOpen{store::FeedbackReportKind::Idea});
    help.item("report_issue", "Report Issue", K::FeedbackReportingDialogOpen{store::FeedbackReportKind::Bug});
    help.separator();
    help.item("export_diagnostics", "Export Diagnostics", K::RequestExportDiagnostics{std::nullopt, {}});
    help.item("open_logs_dialog", "View Logs", K::LogsDialogOpen{std::nullopt});
    help.separator();
    help.item("check_for_updates", "Check for updates...", K::RequestCheckForUpdates{});
    return help;
}

}  // namespace

// The caller must keep the store from changing during the call, as the open project's record is
// read through a pointer into it.
base::Result<std::vector<MenuItem>> build_app_menu(const store::Store& store) {
    const std::optional<OpenProject> project = open_project(store);
    Level menu;
    menu.submenu("File", file_menu(project));
    menu.submenu("Edit", edit_menu(project));
    menu.submenu("View", view_menu(project));
    menu.submenu("Help", help_menu());
    return std::move(menu).finish();
}

}  // namespace quenda::process::main::runtime::actors::menu
