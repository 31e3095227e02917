// The application menu as the state makes it: the items of each state, their flags and
// accelerators, and the exact command behind every id.

#include "process/main/runtime/actors/menu/app_menu.hpp"
#include "process/main/runtime/actors/menu/menu_actor.hpp"

#include <quenda/store/defaults.hpp>
#include <quenda/store/store.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace store = quenda::store;
namespace menu = quenda::process::main::runtime::actors::menu;
namespace K = store::variants::CommandKind;
using store::GenericCommand;
using store::MenuItem;

// One line per entry under the path of its submenus: "Label/" opens a submenu, "---" is a
// separator, "Label #id" an item, "Label (builtin)" a predefined action.
void render(const std::vector<MenuItem>& items, const std::string& path, std::vector<std::string>& out) {
    // Walks depth first and in menu order: a submenu's own line comes before those of its entries.
    // Comparing two renderings therefore checks order and nesting as well as labels and ids.
    // Flags, accelerators and commands are not rendered; expect_uniform and the command tests look
    // at those.
    for (const MenuItem& entry : items) {
        if (const auto* item = entry.get_if<MenuItem::Item>()) {
            out.push_back(path + item->label + " #" + item->id);
        } else if (const auto* submenu = entry.get_if<MenuItem::Submenu>()) {
            out.push_back(path + submenu->label + "/");
            // The path grows by one label at each level, so an item two submenus deep reads
            // "File/Export/Video #export_video".
            render(submenu->items, path + submenu->label + "/", out);
        } else if (const auto* builtin = entry.get_if<MenuItem::Builtin>()) {
            out.push_back(path + builtin->label + " (builtin)");
        } else if (entry.is<MenuItem::Separator>()) {
            out.push_back(path + "---");
        } else {
            // Written without label or id. No expected list holds such a line, so a checkbox that
            // turns up in the menu makes the comparison fail.
            out.push_back(path + "checkbox");
        }
    }
}

// Starts from the empty path, so top-level entries have no prefix.
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    render(items, "", out);
    return out;
}

std::vector<MenuItem> built(const store::Store& state) {
    // The local variable may share the namespace's name: a lookup before `::` skips variables, so
    // `menu::` still means the namespace.
    auto menu = menu::build_app_menu(state);
    EXPECT_TRUE(menu) << menu.error().message();
    // A failed build is recorded by the expectation above and then yields an empty menu, so the
    // calling test goes on instead of reading a result that isn't there.
    return menu ? std::move(*menu) : std::vector<MenuItem>{};
}

// Everything but the id, the tool and the panel flag comes from the default project, so two
// projects made with the same tool and flag differ in their id alone.
store::Project project(std::string id, store::ActiveProjectTool tool, bool transcript_panel) {
    store::Project p = store::default_project();
    p.id = std::move(id);
    p.active_tool = tool;
    p.is_transcript_panel_active = transcript_panel;
    return p;
}

// Projects "p" and "q" loaded, the screen as given.
store::Store state_with(store::ActiveScreen screen, store::ActiveProjectTool tool = store::ActiveProjectTool::Edit,
                        bool transcript_panel = false) {
    store::Store state = store::initial_store();
    state.root = store::default_root();
    state.root.projects.insert_or_assign("p", project("p", tool, transcript_panel));
    // "q" gets the same tool and panel flag as "p". A difference between the menus of the two can
    // then come only from the project's id.
    state.root.projects.insert_or_assign("q", project("q", tool, transcript_panel));
    state.root.app.active_screen = std::move(screen);
    return state;
}

// Ends the expected rows of each state, with or without a project, so it is written once and
// joined on.
const std::vector<std::string> kHelp = {
    "Help/",
    "Help/Send Feedback #send_feedback",
    "Help/Report Issue #report_issue",
    "Help/---",
    "Help/Export Diagnostics #export_diagnostics",
    "Help/View Logs #open_logs_dialog",
    "Help/---",
    "Help/Check for updates... #check_for_updates",
};

// The File and Edit rows of the project screen. They hold for a project that is not loaded too;
// only the View rows depend on the loaded project. Show All Projects is missing here, as it
// belongs to the screens without a project.
const std::vector<std::string> kProjectFileAndEdit = {
    "File/",
    "File/New Project #new_project",
    "File/---",
    "File/Duplicate Project #duplicate_project",
    "File/---",
    "File/Export/",
    "File/Export/Video #export_video",
    "File/Export/Recordings #export_recordings",
    "File/Export/Timeline #export_timeline",
    "File/---",
    "File/Delete Project #delete_project",
    "File/Close Project #close_project",
    "Edit/",
    "Edit/Undo #undo",
    "Edit/Redo #redo",
    "Edit/---",
    "Edit/Cut (builtin)",
    "Edit/Copy (builtin)",
    "Edit/Paste (builtin)",
    "Edit/---",
    "Edit/Delete all takes #delete_project_takes",
    "Edit/---",
    "Edit/Preferences... #preferences",
};

// Keeps the order of the parts, so they must be given as the submenus stand in the menu: File,
// Edit, View, Help.
std::vector<std::string> joined_rows(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct StateCase {
    const char* name;
    store::Store state;
    // The complete rendering, not a selection: an extra or missing row fails the case as much as a
    // wrong one.
    std::vector<std::string> expected;
};

TEST(AppMenu, ItemsFollowTheScreenTheProjectAndItsTranscriptPanel) {
    const std::vector<std::string> no_project = joined_rows({{
                                                            "File/",
                                                            "File/New Project #new_project",
                                                            "File/---",
                                                            "File/Show All Projects #show_all_projects",
                                                            "Edit/",
                                                            "Edit/Cut (builtin)",
                                                            "Edit/Copy (builtin)",
                                                            "Edit/Paste (builtin)",
                                                            "Edit/---",
                                                            "Edit/Preferences... #preferences",
                                                            "View/",
                                                            "View/Open Teleprompter #open_teleprompter_view",
                                                        },
                                                        kHelp});
    // The View submenu without the toggle also lacks the separator, which comes and goes with the
    // toggle.
    const std::vector<std::string> without_toggle =
        joined_rows({kProjectFileAndEdit, {"View/", "View/Open Teleprompter #open_teleprompter_view"}, kHelp});
    // The label names what a click will do, not the present state: a closed panel gives "Show
    // Transcript", an open one "Hide Transcript".
    const auto with_toggle = [&](const char* label) {
        return joined_rows({kProjectFileAndEdit,
                       {"View/", std::string("View/") + label + " #toggle_transcript", "View/---",
                        "View/Open Teleprompter #open_teleprompter_view"},
                       kHelp});
    };
    using Tool = store::ActiveProjectTool;
    // The toggle needs both a loaded project and the Edit tool. "elsewhere" is no key of the
    // project map, so that case has the project screen but no project to read a tool or panel flag
    // from. The Script and Record cases have the project but the wrong tool.
    const StateCase cases[] = {
        {"new project screen", state_with(store::ActiveScreen::NewProject{}), no_project},
        {"loading screen", state_with(store::ActiveScreen::ProjectLoading{"l1"}), no_project},
        {"settings screen", state_with(store::ActiveScreen::Settings{store::SettingsTab::General, "x"}), no_project},
        {"open, not loaded yet", state_with(store::ActiveScreen::Project{"elsewhere"}), without_toggle},
        {"Script tool", state_with(store::ActiveScreen::Project{"p"}, Tool::Script), without_toggle},
        {"Record tool", state_with(store::ActiveScreen::Project{"p"}, Tool::Record), without_toggle},
        {"Edit tool, panel closed", state_with(store::ActiveScreen::Project{"p"}, Tool::Edit, false),
         with_toggle("Show Transcript")},
        {"Edit tool, panel open", state_with(store::ActiveScreen::Project{"p"}, Tool::Edit, true),
         with_toggle("Hide Transcript")},
    };
    // An expectation rather than an assertion, so one failing state does not hide the others; the
    // name tells which one it was.
    for (const auto& c : cases) EXPECT_EQ(lines(built(c.state)), c.expected) << c.name;
}

// Every item, submenu and predefined action is enabled and in both menus; no checkbox; only
// Undo and Redo have accelerators.
void expect_uniform(const std::vector<MenuItem>& items) {
    for (const MenuItem& entry : items) {
        if (const auto* item = entry.get_if<MenuItem::Item>()) {
            EXPECT_TRUE(item->enabled && item->primary && item->secondary) << item->id;
            // Undo and Redo are only exempted here; EveryIdCarriesItsCommand compares their
            // accelerators exactly.
            if (item->id != "undo" && item->id != "redo") {
                EXPECT_FALSE(item->accelerator) << item->id;
            }
        } else if (const auto* submenu = entry.get_if<MenuItem::Submenu>()) {
            EXPECT_TRUE(submenu->enabled && submenu->primary && submenu->secondary) << submenu->label;
            // Flags are checked at each level, so a nested item such as export_video is held to
            // the same rule as a top-level one.
            expect_uniform(submenu->items);
        } else if (const auto* builtin = entry.get_if<MenuItem::Builtin>()) {
            EXPECT_TRUE(builtin->enabled && builtin->primary && builtin->secondary) << builtin->label;
        } else if (const auto* separator = entry.get_if<MenuItem::Separator>()) {
            EXPECT_TRUE(separator->primary && separator->secondary);
        } else {
            ADD_FAILURE() << "a checkbox";
        }
    }
}

// Searches depth first and gives the first match, or null if no item has the id. Checkboxes are
// not searched. The pointer leads into the given vector, which must outlive it and stay unchanged,
// so callers keep the built menu in a local variable.
const MenuItem::Item* find_item(const std::vector<MenuItem>& items, std::string_view id) {
    for (const MenuItem& entry : items) {
        if (const auto* item = entry.get_if<MenuItem::Item>(); item && item->id == id) return item;
        if (const auto* submenu = entry.get_if<MenuItem::Submenu>())
            if (const auto* found = find_item(submenu->items, id)) return found;
    }
    return nullptr;
}

// Without a scope the command belongs to no project, as for new_project or preferences.
GenericCommand command(store::CommandKind kind, std::optional<store::Scope> scope = std::nullopt) {
    return GenericCommand{.kind = std::move(kind), .scope = std::move(scope)};
}

store::Scope in_project(std::string id) { return store::ProjectScope{std::move(id)}; }

TEST(AppMenu, EveryIdCarriesItsCommand) {
    // The project's id travels in one of two places: duplicate_project and delete_project carry it
    // inside the command, the other project commands in their scope. toggle_transcript carries the
    // value to set, not a flip: the panel is open in the state built below, so it is false.
    const std::map<std::string, GenericCommand> expected = {
        {"new_project", command(K::AppActiveScreenUpdate{store::ActiveScreen::NewProject{}})},
        {"duplicate_project", command(K::RequestProjectDuplicate{std::nullopt, "p"})},
        {"export_video", command(K::ProjectExportVideoDialogOpen{}, in_project("p"))},
        {"export_recordings", command(K::RequestProjectExportRecordingsDialogOpen{}, in_project("p"))},
        {"export_timeline", command(K::RequestProjectExportTimelineDialogOpen{}, in_project("p"))},
        {"delete_project", command(K::RequestProjectDelete{"p", std::nullopt})},
        {"close_project", command(K::RequestProjectClose{}, in_project("p"))},
        {"undo", command(K::RequestUndo{}, in_project("p"))},
        {"redo", command(K::RequestRedo{}, in_project("p"))},
        {"delete_project_takes", command(K::RequestProjectContentsDelete{true, true}, in_project("p"))},
        {"preferences",
         command(K::AppActiveScreenUpdate{store::ActiveScreen::Settings{store::SettingsTab::Account, std::nullopt}})},
        {"toggle_transcript", command(K::ProjectIsTranscriptPanelActiveUpdate{false}, in_project("p"))},
        {"open_teleprompter_view", command(K::RequestTeleprompterWindowOpen{})},
        {"send_feedback", command(K::FeedbackReportingDialogOpen{store::FeedbackReportKind::Idea})},
        {"report_issue", command(K::FeedbackReportingDialogOpen{store::FeedbackReportKind::Bug})},
        {"export_diagnostics", command(K::RequestExportDiagnostics{std::nullopt, {}})},
        {"open_logs_dialog", command(K::LogsDialogOpen{std::nullopt})},
        {"check_for_updates", command(K::RequestCheckForUpdates{})},
    };
    const auto menu = built(state_with(store::ActiveScreen::Project{"p"}, store::ActiveProjectTool::Edit, true));
    expect_uniform(menu);
    // One command per id: 18 with a loaded project on the Edit tool.
    const menu::ConvertedMenu converted = menu::convert_menu(menu);
    // Seven ids in File, four in Edit, two in View and five in Help make 18.
    EXPECT_EQ(converted.commands.size(), 18u);
    // With equal counts, and each expected id found by the loop below, the menu can have no id
    // that the table lacks.
    EXPECT_EQ(converted.commands.size(), expected.size());
    for (const auto& [id, want] : expected) {
        const auto* item = find_item(menu, id);
        // An assertion, because the next line dereferences the pointer.
        ASSERT_TRUE(item) << id;
        EXPECT_EQ(*item->command, want) << id;
    }
    // Show Transcript turns the panel on.
    const auto closed = built(state_with(store::ActiveScreen::Project{"p"}, store::ActiveProjectTool::Edit, false));
    EXPECT_EQ(*find_item(closed, "toggle_transcript")->command,
              command(K::ProjectIsTranscriptPanelActiveUpdate{true}, in_project("p")));

    // Command-or-control with Z; Redo adds shift; every other modifier off.
    const store::MenuItemAccellerator undo{false, false, false, false, true, "KeyZ"};
    // The flags are positional: the first is shift and the fifth command-or-control, so Redo
    // differs from Undo in the first one alone.
    const store::MenuItemAccellerator redo{true, false, false, false, true, "KeyZ"};
    EXPECT_EQ(find_item(menu, "undo")->accelerator, undo);
    EXPECT_EQ(find_item(menu, "redo")->accelerator, redo);

    const auto none = built(state_with(store::ActiveScreen::NewProject{}));
    expect_uniform(none);
    // Two ids in File, one in Edit, one in View and the five of Help make 9.
    EXPECT_EQ(menu::convert_menu(none).commands.size(), 9u);
}

TEST(AppMenu, AnotherProjectChangesTheCommandsNotTheLabels) {
    // The default Edit tool puts the transcript toggle in both menus, so its command can be
    // compared too.
    const auto on_p = built(state_with(store::ActiveScreen::Project{"p"}));
    const auto on_q = built(state_with(store::ActiveScreen::Project{"q"}));
    EXPECT_EQ(lines(on_p), lines(on_q));
    // The rendered lines are equal, ids included, so the inequality shows that comparing menu
    // items also covers their commands.
    EXPECT_NE(on_p, on_q);
    EXPECT_EQ(*find_item(on_q, "close_project")->command, command(K::RequestProjectClose{}, in_project("q")));
    // The panel is closed by default in state_with, hence true here.
    EXPECT_EQ(*find_item(on_q, "toggle_transcript")->command,
              command(K::ProjectIsTranscriptPanelActiveUpdate{true}, in_project("q")));
    // What the menu does not read changes nothing.
    store::Store counted = state_with(store::ActiveScreen::Project{"p"});
    // Negated rather than set to a fixed value, so the setting really changes whatever its default
    // is.
    counted.root.settings.show_timeline_diagnostics = !counted.root.settings.show_timeline_diagnostics;
    // Compares whole menus, commands and flags included, not just the rendered lines.
    EXPECT_EQ(built(counted), on_p);
}

}  // namespace
