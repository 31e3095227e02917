// Reduction of commands, read as the page sends them, into patches: one table per reducer,
// each case the patches as JSON (in application order) or the error.

#include "reduce_fixture.hpp"

#include <quenda/rt/runtime.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/reducers.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;
using namespace quenda::store::testing;

// One row of a table. The command is what the page would put inside its envelope. The patches are
// compared as text and not as parsed JSON, so the order of keys, the lack of spaces and the form
// of numbers (1.0 for a floating value, 1 for an integer) are part of the expectation. The
// pointers refer to string literals, so a row owns nothing.
struct ReduceCase {
    const char* name;
    const char* command;
    const char* patches;  // the expected patches as JSON, or the expected error when it starts with '!'
};

// Reduces the commands of a table against one store that stays const. The patches are compared and
// not applied, so rows do not affect each other and can be added in any order. A failing ASSERT
// returns from this function alone: the remaining rows are skipped, but the calling test goes on,
// and a later run_table in it still runs.
void run_table(const Root& root, const std::vector<ReduceCase>& cases) {
    const Store store{root, 0};
    for (const auto& c : cases) {
        // All rows fail on the same source lines, so the name is what tells in the output which
        // row it was. It also covers the check inside command().
        SCOPED_TRACE(c.name);
        // Unreadable JSON is reported by command() itself, which then hands back a default
        // command. A mistyped row can therefore show a second failure from the comparison below.
        auto patches = command_to_patches(store, command(c.command));
        // A list of patches starts with '[', so the first character is enough to tell the two
        // kinds of expectation apart. The marker is not part of the message: "!Project not found"
        // demands an error that reads exactly "Project not found".
        if (c.patches[0] == '!') {
            // The streamed text is evaluated only when the assertion fails, that is when there is
            // a value to dereference. The same holds the other way round for the error message in
            // the branch below.
            ASSERT_FALSE(patches) << text(*patches);
            EXPECT_EQ(patches.error().message(), c.patches + 1);
        } else {
            ASSERT_TRUE(patches) << patches.error().message();
            EXPECT_EQ(text(*patches), c.patches);
        }
    }
}

// In the fixture "p" is on screen and "q" is the other open project. Closing "p" gives two
// patches, first the removal and then the switch to "q"; closing "q" gives the removal alone.
// Loading sessions follow the same idea: creating "l2" puts it on screen, while closing "l1"
// leaves the screen as it is, because that shows "p". A missing or wrong scope is an error for the
// close commands, but an unknown task, a request or a scope naming a project that is not open
// reduces to an empty list.
TEST(Reduce, RootLevel) {
    // Null and absent mean different things in a patch: "logs_dialog":null sets the field to
    // nothing, while a field the patch does not touch is left out of the text. This is why closing
    // a dialog that is already closed still expects one patch and not "[]".
    run_table(fixture_root(), {
        {"logs dialog opens", R"({"kind":{"kind":"logs_dialog.open","session_id":"x"}})",
         R"([{"kind":{"__patch_kind":"Root","logs_dialog":{"session_id":"x"}},"scope":{"kind":"Root"}}])"},
        {"closing a closed logs dialog still sets it absent", R"({"kind":{"kind":"logs_dialog.close"}})",
         R"([{"kind":{"__patch_kind":"Root","logs_dialog":null},"scope":{"kind":"Root"}}])"},
        {"loading session closed without a scope", R"({"kind":{"kind":"project_loading_session.close"}})",
         "!Expected a project loading session scope"},
        {"project closed with a scene scope", R"({"kind":{"kind":"project.close"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         "!Expected a project scope"},
        {"closing the project on screen shows the next open one",
         R"({"kind":{"kind":"project.close"},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Root","projects_mremove":["p"]},"scope":{"kind":"Root"}},)"
         R"({"kind":{"__patch_kind":"App","active_screen":{"kind":"Project","id":"q"}},"scope":{"kind":"App"}}])"},
        {"closing another project leaves the screen",
         R"({"kind":{"kind":"project.close"},"scope":{"kind":"Project","project_id":"q"}})",
         R"([{"kind":{"__patch_kind":"Root","projects_mremove":["q"]},"scope":{"kind":"Root"}}])"},
        {"running task", R"({"kind":{"kind":"running_task.create","task":{"id":"t","task_kind":"export"}}})",
         R"([{"kind":{"__patch_kind":"Root","running_tasks_minsert":{"t":{"id":"t","task_kind":"export"}}},"scope":{"kind":"Root"}}])"},
        {"removing a task that does not run", R"({"kind":{"kind":"running_task.remove","id":"t"}})", "[]"},
        {"changelog dialog closes", R"({"kind":{"kind":"changelog_dialog.close"}})",
         R"([{"kind":{"__patch_kind":"Root","changelog_dialog":null},"scope":{"kind":"Root"}}])"},
        {"rename dialog", R"({"kind":{"kind":"rename_project_dialog.open","dialog":{"old_name":"a","project_id":"p","project_path":null}}})",
         R"([{"kind":{"__patch_kind":"Root","rename_project_dialog":{"old_name":"a","project_id":"p","project_path":null}},"scope":{"kind":"Root"}}])"},
        {"loading session created", R"({"kind":{"kind":"project_loading_session.create","session":{"id":"l2","status":{"kind":"Loading","progress":null,"message":null}}}})",
         R"([{"kind":{"__patch_kind":"Root","project_loading_sessions_minsert":{"l2":{"id":"l2","status":{"kind":"Loading","progress":null,"message":null}}}},"scope":{"kind":"Root"}},)"
         R"({"kind":{"__patch_kind":"App","active_screen":{"kind":"ProjectLoading","session_id":"l2"}},"scope":{"kind":"App"}}])"},
        {"loading session other than the one on screen closes",
         R"({"kind":{"kind":"project_loading_session.close"},"scope":{"kind":"ProjectLoadingSession","project_loading_session_id":"l1"}})",
         R"([{"kind":{"__patch_kind":"Root","project_loading_sessions_mremove":["l1"]},"scope":{"kind":"Root"}}])"},
        {"requests reduce to nothing", R"({"kind":{"kind":"request.undo"},"scope":{"kind":"Project","project_id":"p"},"interaction":1})", "[]"},
        {"a scope naming no open project", R"({"kind":{"kind":"project.scene.name.update","name":"x"},"scope":{"kind":"Scene","project_id":"zz","scene_id":"s1"}})", "[]"},
    });
}

// Replacing the settings as a whole is a change of the root, unlike the single settings further
// down, whose patches have the scope "Settings".
TEST(Reduce, SettingsReplacedWholeComeFirst) {
    const Store store{fixture_root(), 0};
    GenericCommand c;
    Settings s = default_settings();
    s.loaded = true;
    // The command is built directly and not read from JSON, so this test does not depend on how
    // whole settings are written as text.
    c.kind = CommandKind::SettingsUpdate{s};
    auto patches = command_to_patches(store, c);
    ASSERT_TRUE(patches);
    // This has to be an ASSERT, because the next line reads the first element.
    ASSERT_EQ(patches->size(), 1u);
    // Just the position in the variant is checked, not the content of the patch. Alternative 0 is
    // the root patch, so reordering the alternatives of the patch kind would make this line test
    // for another type.
    EXPECT_TRUE((*patches)[0].kind.value.index() == 0) << text(*patches);  // a root patch
}

// The scope can decide where the same command lands: advice.create with a scene scope patches
// project "p", and without a scope it patches the app. What counts as an error also differs by
// command. An unknown advice or notification and an update that gives nothing reduce to "[]",
// while project.focus on an unknown project and notification.delete without a scope fail with a
// message.
TEST(Reduce, App) {
    // The sources.update rows start from the fixture's "cam1" and "scr1". An empty list with
    // hard_refresh removes both; without it, only removals that exist are kept, so ["scr1","zz"]
    // becomes ["scr1"]. A source that is both given and removed appears in the insert and in the
    // remove part of a single patch, so the reducer does not settle the conflict. In
    // notification.update a given description beats clear_description, while clear_progress
    // without a new progress turns into null.
    run_table(fixture_root(), {
        {"active screen", R"({"kind":{"kind":"app.active_screen.update","screen":{"kind":"NewProject"}}})",
         R"([{"kind":{"__patch_kind":"App","active_screen":{"kind":"NewProject"}},"scope":{"kind":"App"}}])"},
        {"no framebuffers", R"({"kind":{"kind":"app.framebuffer.metadata.update","metadatas":[]}})", "[]"},
        {"framebuffers added or replaced",
         R"({"kind":{"kind":"app.framebuffer.metadata.update","metadatas":[{"id":"f","width":1.0,"height":2.0}]}})",
         R"([{"kind":{"__patch_kind":"App","framebuffers_minsert":{"f":{"id":"f","width":1.0,"height":2.0}}},"scope":{"kind":"App"}}])"},
        {"wizard opened while open", R"({"kind":{"kind":"app.wizard_dialog.open","dialog":{}}})",
         R"([{"kind":{"__patch_kind":"App","wizard_dialog":{}},"scope":{"kind":"App"}}])"},
        {"advice of a scene is the project's",
         R"({"kind":{"kind":"advice.create","advice":{"id":"a","message":null,"element_tour_id":null}},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         R"([{"kind":{"__patch_kind":"Project","advices_minsert":{"a":{"id":"a","message":null,"element_tour_id":null}}},"scope":{"kind":"Project","project_id":"p"}}])"},
        {"advice without a scope", R"({"kind":{"kind":"advice.create","advice":{"id":"a","message":"m","element_tour_id":null}}})",
         R"([{"kind":{"__patch_kind":"App","advices_minsert":{"a":{"id":"a","message":"m","element_tour_id":null}}},"scope":{"kind":"App"}}])"},
        {"closing an advice that is not there", R"({"kind":{"kind":"advice.close","id":"zz"}})", "[]"},
        {"notification deleted without a scope", R"({"kind":{"kind":"notification.delete"}})",
         "!NotificationDelete command must have a scope"},
        {"notification deleted", R"({"kind":{"kind":"notification.delete"},"scope":{"kind":"Notification","notification_id":"n1"}})",
         R"([{"kind":{"__patch_kind":"App","notifications_mremove":["n1"]},"scope":{"kind":"App"}}])"},
        {"a given description wins over clearing it",
         R"({"kind":{"kind":"notification.update","update":{"description":"new","clear_description":true,"clear_progress":true,"foreground":false}},"scope":{"kind":"Notification","notification_id":"n1"}})",
         R"([{"kind":{"__patch_kind":"Notification","description":"new","progress":null,"foreground":false},"scope":{"kind":"Notification","notification_id":"n1"}}])"},
        {"an update with nothing given", R"({"kind":{"kind":"notification.update","update":{}},"scope":{"kind":"Notification","notification_id":"n1"}})",
         "[]"},
        {"an update of a missing notification", R"({"kind":{"kind":"notification.close"},"scope":{"kind":"Notification","notification_id":"zz"}})",
         "[]"},
        {"notification closed", R"({"kind":{"kind":"notification.close"},"scope":{"kind":"Notification","notification_id":"n1"}})",
         R"([{"kind":{"__patch_kind":"Notification","closed":true},"scope":{"kind":"Notification","notification_id":"n1"}}])"},
        {"hard refresh with no sources removes them all", R"({"kind":{"kind":"sources.update","sources":[],"removals":[],"hard_refresh":true}})",
         R"([{"kind":{"__patch_kind":"App","sources_mremove":["cam1","scr1"]},"scope":{"kind":"App"}}])"},
        {"without hard refresh only the removals go", R"({"kind":{"kind":"sources.update","sources":[],"removals":["scr1","zz"]}})",
         R"([{"kind":{"__patch_kind":"App","sources_mremove":["scr1"]},"scope":{"kind":"App"}}])"},
        {"inserted and removed in one patch",
         R"({"kind":{"kind":"sources.update","sources":[{"id":"cam1","name":"C","kind":{"kind":"Camera"},"status":{"kind":"Connected"},"authorized":true,"supported_configurations":[],"is_default":true,"transport":null}],"removals":["cam1"]}})",
         R"([{"kind":{"__patch_kind":"App","sources_minsert":{"cam1":{"id":"cam1","kind":{"kind":"Camera"},"name":"C","status":{"kind":"Connected"},"authorized":true,"supported_configurations":[],"is_default":true,"transport":null}},"sources_mremove":["cam1"]},"scope":{"kind":"App"}}])"},
        {"focus without a project scope", R"({"kind":{"kind":"project.focus"}})", "!Expected a project scope"},
        {"focus of a project that is not open", R"({"kind":{"kind":"project.focus"},"scope":{"kind":"Project","project_id":"zz"}})",
         "!Project not found"},
        {"focus", R"({"kind":{"kind":"project.focus"},"scope":{"kind":"Project","project_id":"q"}})",
         R"([{"kind":{"__patch_kind":"App","active_screen":{"kind":"Project","id":"q"}},"scope":{"kind":"App"}}])"},
    });
}

// Closing the project on screen has to leave the screen showing something that exists. With no
// other project open, that is the NewProject screen, again set by a second patch after the
// removal.
TEST(Reduce, ClosingTheOnlyOpenProjectShowsTheNewProjectScreen) {
    Root root = fixture_root();
    // With "q" still open the close would switch to it, as in the root table. The active screen
    // set by the fixture goes on naming "p", which is what makes this close change the screen at
    // all.
    root.projects.erase("q");
    run_table(root, {{"last project", R"({"kind":{"kind":"project.close"},"scope":{"kind":"Project","project_id":"p"}})",
                      R"([{"kind":{"__patch_kind":"Root","projects_mremove":["p"]},"scope":{"kind":"Root"}},)"
                      R"({"kind":{"__patch_kind":"App","active_screen":{"kind":"NewProject"}},"scope":{"kind":"App"}}])"}});
}

// The expected sources are the screen first and the camera second, because the seq "O0" of
// "src-screen" sorts before the "O1" of "src-cam". Ordered by id they would come out the other way
// round, so this row fails if the reducer simply walks the map by its keys.
TEST(Reduce, ActivityAndRecentProjects) {
    Root root = fixture_root();
    // No expected patch below mentions this flag. A reducer that sent back the whole activity, and
    // not just the fields it changes, would fail the text comparison.
    root.app.activity.has_clicked_get_started = true;
    // Choosing a wallpaper as background writes the same value to two fields, the latest
    // background and the latest wallpaper background. Resetting the skips names all four
    // permission flags with false in one patch.
    run_table(root, {
        {"sources of the latest project in key order",
         R"({"kind":{"kind":"app.activity.latest_project_sources_configs.update","latest_project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Activity","latest_project_sources_configs":[)"
         R"({"project_source_kind":{"kind":"Screen","is_window":false},"preferred_source_affinities":[]},)"
         R"({"project_source_kind":{"kind":"Camera"},"preferred_source_affinities":["cam1","Camera One"]}]},"scope":{"kind":"Activity"}}])"},
        {"a project without sources", R"({"kind":{"kind":"app.activity.latest_project_sources_configs.update","latest_project_id":"q"}})",
         R"([{"kind":{"__patch_kind":"Activity","latest_project_sources_configs":[]},"scope":{"kind":"Activity"}}])"},
        {"a wallpaper background", R"({"kind":{"kind":"app.activity.latest_background_kind.update","background_kind":{"kind":"Wallpaper","wallpaper_id":"w"}}})",
         R"([{"kind":{"__patch_kind":"Activity","latest_background_kind":{"kind":"Wallpaper","wallpaper_id":"w"},)"
         R"("latest_wallpaper_background_kind":{"kind":"Wallpaper","wallpaper_id":"w"}},"scope":{"kind":"Activity"}}])"},
        {"skips reset", R"({"kind":{"kind":"app.wizard_dialog.skips.reset"}})",
         R"([{"kind":{"__patch_kind":"Activity","has_skipped_screen_recording_permissions":false,"has_skipped_camera_permissions":false,)"
         R"("has_skipped_microphone_permissions":false,"has_skipped_accessibility_permissions":false},"scope":{"kind":"Activity"}}])"},
        {"recent projects with an error", R"({"kind":{"kind":"recent_projects.update","status":{"kind":"Error","error":"e"},"projects":[]}})",
         R"([{"kind":{"__patch_kind":"RecentProjects","status":{"kind":"Error","error":"e"},"projects":[]},"scope":{"kind":"RecentProjects"}}])"},
    });
}

// An unknown project is not an error to the caller here, unlike in project.focus: the command
// succeeds with an empty list, and the log entry is what tells this case from a command that had
// nothing to do.
TEST(Reduce, LatestSourcesOfAMissingProjectAreLoggedAndSkipped) {
    // Created before the table runs, so that it is in place when the reducer writes its message.
    quenda::testing::LogCapture log;
    run_table(fixture_root(), {{"missing", R"({"kind":{"kind":"app.activity.latest_project_sources_configs.update","latest_project_id":"zz"}})", "[]"}});
    EXPECT_TRUE(log.contains(quenda::log::Level::Error, "quenda_store::store::app::activity",
                             "Project not found in root for latest project sources configs update"));
}

// Two errors are the same when the category, including its message, and the source both match.
// SourceNotFound for "cam1" is stored already and gives "[]". The same category without a source
// is new, and so is Other with "b" next to the stored Other with "a". The patch carries the
// complete list with the new error at its end, not the addition alone, so the stored errors must
// appear in the expected text in their order.
TEST(Reduce, Capture) {
    Root root = fixture_root();
    // One error has a source and the other a message, so the rows can vary the source and the
    // message one at a time.
    root.capture.errors = {CaptureError{CaptureErrorCategory::SourceNotFound{}, "cam1"},
                           CaptureError{CaptureErrorCategory::Other{"a"}, std::nullopt}};
    // Ready sources hold no duplicates: adding "cam1" again gives no patch.
    root.capture.ready_sources = {"cam1"};
    run_table(root, {
        {"the same error for the same source", R"({"kind":{"kind":"capture.errors.add","error":{"category":{"kind":"SourceNotFound"},"source_id":"cam1"}}})", "[]"},
        {"the same error for no source",
         R"({"kind":{"kind":"capture.errors.add","error":{"category":{"kind":"SourceNotFound"},"source_id":null}}})",
         R"([{"kind":{"__patch_kind":"Capture","errors":[{"category":{"kind":"SourceNotFound"},"source_id":"cam1"},)"
         R"({"category":{"kind":"Other","message":"a"},"source_id":null},{"category":{"kind":"SourceNotFound"},"source_id":null}]},"scope":{"kind":"Capture"}}])"},
        {"another message of Other",
         R"({"kind":{"kind":"capture.errors.add","error":{"category":{"kind":"Other","message":"b"},"source_id":null}}})",
         R"([{"kind":{"__patch_kind":"Capture","errors":[{"category":{"kind":"SourceNotFound"},"source_id":"cam1"},)"
         R"({"category":{"kind":"Other","message":"a"},"source_id":null},{"category":{"kind":"Other","message":"b"},"source_id":null}]},"scope":{"kind":"Capture"}}])"},
        {"a source already ready", R"({"kind":{"kind":"capture.ready_sources.add","source":"cam1"}})", "[]"},
        {"reset", R"({"kind":{"kind":"capture.reset"}})",
         R"([{"kind":{"__patch_kind":"Capture","ready_sources":[],"errors":[],"sync_adjustments":[]},"scope":{"kind":"Capture"}}])"},
    });
    // A reset does not check whether there is anything to clear. It sends the same three empty
    // lists here as for the filled node above, so callers get a patch either way.
    run_table(default_root(), {{"reset of an empty node", R"({"kind":{"kind":"capture.reset"}})",
                                R"([{"kind":{"__patch_kind":"Capture","ready_sources":[],"errors":[],"sync_adjustments":[]},"scope":{"kind":"Capture"}}])"}});
}

// A change to the draft is sent as the complete draft, not as the one field that changed. If there
// is no draft yet, editing one creates it with the other fields null or empty, as the row that
// only sets the kind shows.
TEST(Reduce, FeedbackReporting) {
    // Two paths more than a draft takes. The first ten stay in the order given, "11" and "12" are
    // dropped, and the command still succeeds.
    const char* twelve = R"({"kind":{"kind":"feedback_reporting.attachment.add","paths":["1","2","3","4","5","6","7","8","9","10","11","12"]}})";
    run_table(default_root(), {
        {"twelve paths on no draft keep the first ten", twelve,
         R"([{"kind":{"__patch_kind":"FeedbackReporting","draft":{"kind":null,"description":null,"email":null,)"
         R"("attachment_paths":["1","2","3","4","5","6","7","8","9","10"]}},"scope":{"kind":"FeedbackReporting"}}])"},
        {"a kind without a draft", R"({"kind":{"kind":"feedback_reporting.draft.kind.update","report_kind":{"kind":"Bug"}}})",
         R"([{"kind":{"__patch_kind":"FeedbackReporting","draft":{"kind":{"kind":"Bug"},"description":null,"email":null,"attachment_paths":[]}},"scope":{"kind":"FeedbackReporting"}}])"},
        {"no status with no draft", R"({"kind":{"kind":"feedback_reporting.status.update","status":null}})",
         R"([{"kind":{"__patch_kind":"FeedbackReporting","draft":null,"status":null},"scope":{"kind":"FeedbackReporting"}}])"},
    });
    // The rows after this start from an existing draft and check which of its parts survive each
    // command.
    Root root = default_root();
    // The values are chosen so that a lost field shows in the text. Opening the dialog with
    // UrgentBug replaces Idea but keeps "d" and both paths. A status update sends the draft along
    // with the status: null after Success, unchanged after Failure. Closing the dialog does not
    // mention the draft at all.
    root.feedback_reporting.draft = FeedbackReportDraft{FeedbackReportKind::Idea, "d", std::nullopt, {"a", "b"}};
    root.feedback_reporting.is_dialog_open = true;
    // Paths are kept unique, so adding "a" leaves ["a","b"], yet a patch is still sent. Removing
    // ["a","zz"] leaves ["b"] and passes over the path that is not there. An empty description
    // stays "" and does not become null, which would mean that none was given.
    run_table(root, {
        {"success clears the draft", R"({"kind":{"kind":"feedback_reporting.status.update","status":{"kind":"Success"}}})",
         R"([{"kind":{"__patch_kind":"FeedbackReporting","draft":null,"status":{"kind":"Success"}},"scope":{"kind":"FeedbackReporting"}}])"},
        {"failure keeps it", R"({"kind":{"kind":"feedback_reporting.status.update","status":{"kind":"Failure","error":"e"}}})",
         R"([{"kind":{"__patch_kind":"FeedbackReporting","draft":{"kind":{"kind":"Idea"},"description":"d","email":null,"attachment_paths":["a","b"]},)"
         R"("status":{"kind":"Failure","error":"e"}},"scope":{"kind":"FeedbackReporting"}}])"},
        {"closing keeps the draft", R"({"kind":{"kind":"feedback_reporting.dialog.close"}})",
         R"([{"kind":{"__patch_kind":"FeedbackReporting","is_dialog_open":false},"scope":{"kind":"FeedbackReporting"}}])"},
        {"opening replaces only the kind", R"({"kind":{"kind":"feedback_reporting.dialog.open","initial_kind":{"kind":"UrgentBug"}}})",
         R"([{"kind":{"__patch_kind":"FeedbackReporting","is_dialog_open":true,"draft":{"kind":{"kind":"UrgentBug"},"description":"d","email":null,"attachment_paths":["a","b"]}},"scope":{"kind":"FeedbackReporting"}}])"},
        {"adding a path already there", R"({"kind":{"kind":"feedback_reporting.attachment.add","paths":["a"]}})",
         R"([{"kind":{"__patch_kind":"FeedbackReporting","draft":{"kind":{"kind":"Idea"},"description":"d","email":null,"attachment_paths":["a","b"]}},"scope":{"kind":"FeedbackReporting"}}])"},
        {"removing every occurrence", R"({"kind":{"kind":"feedback_reporting.attachment.remove","paths":["a","zz"]}})",
         R"([{"kind":{"__patch_kind":"FeedbackReporting","draft":{"kind":{"kind":"Idea"},"description":"d","email":null,"attachment_paths":["b"]}},"scope":{"kind":"FeedbackReporting"}}])"},
        {"an empty description is still given", R"({"kind":{"kind":"feedback_reporting.draft.description.update","description":""}})",
         R"([{"kind":{"__patch_kind":"FeedbackReporting","draft":{"kind":{"kind":"Idea"},"description":"","email":null,"attachment_paths":["a","b"]}},"scope":{"kind":"FeedbackReporting"}}])"},
    });
}

// List settings are sent as complete lists, like the capture errors. The toggle carries no value
// of its own: the expected true is the opposite of what the fixture's settings hold, so changing
// that default changes this row.
TEST(Reduce, Settings) {
    Root root = fixture_root();
    // A single favourite with Screen content on layer 0. The preset with a null content kind
    // differs from it in that one field and still counts as another preset, so it is appended,
    // while an exact match gives "[]".
    root.settings.favorite_layout_presets = {LayoutKind::Fullscreen{{VideoContentKind::Screen, 0}}};
    // Adjustments are matched by the source id alone. The row that adds one for "cam1" has another
    // name and -5 in place of 40, and still reduces to "[]": the stored adjustment wins and is not
    // overwritten.
    root.settings.source_sync_adjustments = {SettingsSourceSyncAdjustment{"cam1", "Camera One", 40}};
    run_table(root, {
        {"toggle", R"({"kind":{"kind":"settings.show_timeline_diagnostics.toggle"}})",
         R"([{"kind":{"__patch_kind":"Settings","show_timeline_diagnostics":true},"scope":{"kind":"Settings"}}])"},
        {"a favourite already there",
         R"({"kind":{"kind":"settings.favorite_layout_presets.add","preset":{"kind":"Fullscreen","source":{"content_kind":{"kind":"Screen"},"layer_index":0}}}})",
         "[]"},
        {"a new favourite goes at the end",
         R"({"kind":{"kind":"settings.favorite_layout_presets.add","preset":{"kind":"Fullscreen","source":{"content_kind":null,"layer_index":0}}}})",
         R"([{"kind":{"__patch_kind":"Settings","favorite_layout_presets":[{"kind":"Fullscreen","source":{"content_kind":{"kind":"Screen"},"layer_index":0}},)"
         R"({"kind":"Fullscreen","source":{"content_kind":null,"layer_index":0}}]},"scope":{"kind":"Settings"}}])"},
        {"removing a favourite that is not there still patches",
         R"({"kind":{"kind":"settings.favorite_layout_presets.remove","preset":{"kind":"Fullscreen","source":{"content_kind":null,"layer_index":0}}}})",
         R"([{"kind":{"__patch_kind":"Settings","favorite_layout_presets":[{"kind":"Fullscreen","source":{"content_kind":{"kind":"Screen"},"layer_index":0}}]},"scope":{"kind":"Settings"}}])"},
        {"an adjustment of a source already adjusted",
         R"({"kind":{"kind":"settings.source_sync_adjustments.add","source_sync_adjustment":{"source_id":"cam1","source_name":"x","adjustment_ms":-5}}})",
         "[]"},
        {"removing an adjustment", R"({"kind":{"kind":"settings.source_sync_adjustments.remove","source_id":"cam1"}})",
         R"([{"kind":{"__patch_kind":"Settings","source_sync_adjustments":[]},"scope":{"kind":"Settings"}}])"},
        {"the override cleared", R"({"kind":{"kind":"settings.audio_output_device_override.update","audio_output_device_override":null}})",
         R"([{"kind":{"__patch_kind":"Settings","audio_output_device_override":null},"scope":{"kind":"Settings"}}])"},
        {"a request changes nothing here", R"({"kind":{"kind":"request.settings.override_projects_dir.reset"}})", "[]"},
    });
    // With no adjustments to remove from, no patch is sent. Removing a favourite that is not there
    // behaves differently, since the table above expects a patch with the unchanged list. Sharing
    // one removal routine between the two lists would break one of these rows.
    run_table(default_root(), {{"removing from an empty list",
                                R"({"kind":{"kind":"settings.source_sync_adjustments.remove","source_id":"cam1"}})", "[]"}});
}

// These commands copy their values into a patch of one node, so the rows mainly pin down which
// fields and which scope come out. The player patch names time, duration, speed and status and
// leaves the session out, so the session is not touched. Clearing the countdown is an explicit
// null, and a request for the recorder gives no patch.
TEST(Reduce, SettersRecorderAndLoadingSessions) {
    // A status update with a project scope is passed over with "[]", whereas closing a loading
    // session without its scope is an error in the root table. The two commands do not treat a
    // scope that does not fit alike.
    run_table(fixture_root(), {
        {"teleprompter", R"({"kind":{"kind":"teleprompter.font_size.update","font_size":20.5}})",
         R"([{"kind":{"__patch_kind":"Teleprompter","font_size":20.5},"scope":{"kind":"Teleprompter"}}])"},
        {"player keeps its session", R"({"kind":{"kind":"player.update","time":1.5,"duration":3.0,"playback_speed":2.0,"status":{"kind":"Playing"}}})",
         R"([{"kind":{"__patch_kind":"Player","time":1.5,"duration":3.0,"playback_speed":2.0,"status":{"kind":"Playing"}},"scope":{"kind":"Player"}}])"},
        {"teleprompter window", R"({"kind":{"kind":"windows.teleprompter_window.update","window":{"id":3,"visible":true}}})",
         R"([{"kind":{"__patch_kind":"Windows","teleprompter_window":{"id":3,"visible":true}},"scope":{"kind":"Windows"}}])"},
        {"countdown cleared", R"({"kind":{"kind":"recorder.countdown.update","countdown":null}})",
         R"([{"kind":{"__patch_kind":"Recorder","countdown":null},"scope":{"kind":"Recorder"}}])"},
        {"recording", R"({"kind":{"kind":"recorder.status.update","status":{"kind":"Recording","time":12.5}}})",
         R"([{"kind":{"__patch_kind":"Recorder","status":{"kind":"Recording","time":12.5}},"scope":{"kind":"Recorder"}}])"},
        {"a recorder request", R"({"kind":{"kind":"request.recorder.countdown.skip"}})", "[]"},
        {"loading status by its session",
         R"({"kind":{"kind":"project_loading_session.status.update","status":{"kind":"Loading","progress":0.4,"message":null}},"scope":{"kind":"ProjectLoadingSession","project_loading_session_id":"l1"}})",
         R"([{"kind":{"__patch_kind":"ProjectLoadingSession","status":{"kind":"Loading","progress":0.4,"message":null}},"scope":{"kind":"ProjectLoadingSession","project_loading_session_id":"l1"}}])"},
        {"loading status with a project scope",
         R"({"kind":{"kind":"project_loading_session.status.update","status":{"kind":"Error","error":"e"}},"scope":{"kind":"Project","project_id":"p"}})",
         "[]"},
    });
}

TEST(Reduce, ProjectChildren) {
    // Binding looks the source up among those of the app to fill the affinities. The camera "cam1"
    // gives its id and its name, the screen "scr1" only its name, "Display 1". An id the app does
    // not list is bound all the same, with empty affinities, and null clears both the binding and
    // the affinities. The old affinities of "src-cam" are replaced in each of these cases, never
    // added to.
    run_table(fixture_root(), {
        {"scene name", R"({"kind":{"kind":"project.scene.name.update","name":"A"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         R"([{"kind":{"__patch_kind":"Scene","name":"A"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}}])"},
        {"scene name with a project scope", R"({"kind":{"kind":"project.scene.name.update","name":"A"},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
        {"scene that is not there", R"({"kind":{"kind":"project.scene.name.update","name":"A"},"scope":{"kind":"Scene","project_id":"p","scene_id":"zz"}})", "[]"},
        {"take created in its scene",
         R"({"kind":{"kind":"take.create","take":{"id":"t9","name":null,"started_at":1.0,"ended_at":null,"clips":{}},"medias":[]},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         R"([{"kind":{"__patch_kind":"Scene","takes_minsert":{"t9":{"id":"t9","name":null,"started_at":1.0,"ended_at":null,"clips":{}}}},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}}])"},
        {"take deleted through a clip scope",
         R"({"kind":{"kind":"take.delete"},"scope":{"kind":"Clip","scene_id":"s1","take_id":"t1","project_id":"p","clip_id":"c1"}})",
         R"([{"kind":{"__patch_kind":"Scene","takes_mremove":["t1"]},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}}])"},
        {"take deleted with a scene scope", R"({"kind":{"kind":"take.delete"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         "!No take id in scope for take delete command"},
        {"take name", R"({"kind":{"kind":"take.name.update","name":null},"scope":{"kind":"Take","project_id":"p","scene_id":"s1","take_id":"t2"}})",
         R"([{"kind":{"__patch_kind":"Take","name":null},"scope":{"kind":"Take","project_id":"p","scene_id":"s1","take_id":"t2"}}])"},
        {"take end", R"({"kind":{"kind":"take.ended_at.update","ended_at":9.0},"scope":{"kind":"Clip","scene_id":"s1","take_id":"t1","project_id":"p","clip_id":"c1"}})",
         R"([{"kind":{"__patch_kind":"Take","ended_at":9.0},"scope":{"kind":"Take","project_id":"p","scene_id":"s1","take_id":"t1"}}])"},
        {"media location", R"({"kind":{"kind":"media.location.update","location":"/a","cursor_tracking_location":null},"scope":{"kind":"Media","project_id":"p","media_id":"m1"}})",
         R"([{"kind":{"__patch_kind":"Media","location":"/a","cursor_tracking_location":null},"scope":{"kind":"Media","project_id":"p","media_id":"m1"}}])"},
        {"media status", R"({"kind":{"kind":"media.status.update","status":{"kind":"Ready"}},"scope":{"kind":"Media","project_id":"p","media_id":"m1"}})",
         R"([{"kind":{"__patch_kind":"Media","status":{"kind":"Ready"}},"scope":{"kind":"Media","project_id":"p","media_id":"m1"}}])"},
        {"playback", R"({"kind":{"kind":"playback.update","time":1.0,"duration":2.0,"playback_speed":1.0,"status":{"kind":"End"},"video_metadata":null},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Playback","time":1.0,"duration":2.0,"playback_speed":1.0,"status":{"kind":"End"},"video_metadata":null},"scope":{"kind":"Playback","project_id":"p"}}])"},
        {"binding a camera", R"({"kind":{"kind":"project.source.binding.update","source":"cam1","configuration":null},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"src-cam"}})",
         R"([{"kind":{"__patch_kind":"ProjectSource","preferred_source_affinities":["cam1","Camera One"],"preferred_source_configuration":null,"binded_source":"cam1"},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"src-cam"}}])"},
        {"binding a screen", R"({"kind":{"kind":"project.source.binding.update","source":"scr1","configuration":null},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"src-screen"}})",
         R"([{"kind":{"__patch_kind":"ProjectSource","preferred_source_affinities":["Display 1"],"preferred_source_configuration":null,"binded_source":"scr1"},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"src-screen"}}])"},
        {"binding a source the machine does not list", R"({"kind":{"kind":"project.source.binding.update","source":"gone","configuration":null},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"src-cam"}})",
         R"([{"kind":{"__patch_kind":"ProjectSource","preferred_source_affinities":[],"preferred_source_configuration":null,"binded_source":"gone"},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"src-cam"}}])"},
        {"unbinding", R"({"kind":{"kind":"project.source.binding.update","source":null,"configuration":null},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"src-cam"}})",
         R"([{"kind":{"__patch_kind":"ProjectSource","preferred_source_affinities":[],"preferred_source_configuration":null,"binded_source":null},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"src-cam"}}])"},
        {"background", R"({"kind":{"kind":"project.timeline.background.main_kind.update","main_kind":{"kind":"Solid","color":{"r":1,"g":2,"b":3}}},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"ProjectBackground","main_kind":{"kind":"Solid","color":{"r":1,"g":2,"b":3}}},"scope":{"kind":"ProjectBackground","project_id":"p"}}])"},
        {"wallpaper", R"({"kind":{"kind":"project.wallpaper.high_res_path.update","high_res_path":"/w.jpg"},"scope":{"kind":"Wallpaper","project_id":"p","wallpaper_id":"w1"}})",
         R"([{"kind":{"__patch_kind":"Wallpaper","high_res_path":"/w.jpg"},"scope":{"kind":"Wallpaper","project_id":"p","wallpaper_id":"w1"}}])"},
    });
}

// Without an environment argument the reducer stamps the current time, which no fixed text can
// match. The test therefore looks into the patch itself and checks that the stamp lies between two
// readings of the clock.
TEST(Reduce, ScriptUpdateStampsTheWallClock) {
    const Store store{fixture_root(), 0};
    const char* json_text =
        R"({"kind":{"kind":"project.scene.script.update","script":{"selection":null,"content":[]}},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})";
    // The two readings must enclose the reduction and use the same clock as the reducer. The
    // bounds below include equality, since all three readings can fall on the same tick.
    const double before = *wall_clock_seconds();
    auto patches = command_to_patches(store, command(json_text));
    const double after = *wall_clock_seconds();
    ASSERT_TRUE(patches);
    ASSERT_EQ(patches->size(), 1u);
    // If the patch is of another kind, std::get throws and the test fails there. The reference
    // points into patches, which has to outlive it.
    const ScenePatch& scene = *std::get<quenda::json::Boxed<ScenePatch>>((*patches)[0].kind.value);
    // Patch fields are optional on two levels: the outer one says whether the patch touches the
    // field, the inner one whether it sets a value or null. Both have to be checked before the
    // double star below may read the time.
    ASSERT_TRUE(scene.script && *scene.script);
    ASSERT_TRUE(scene.last_script_update && *scene.last_script_update);
    EXPECT_GE(**scene.last_script_update, before);
    EXPECT_LE(**scene.last_script_update, after);
}

// Under a fixed environment a command reduces to exactly the same patches every time, and
// the manager reduces under the environment it was made with.
TEST(Reduce, TheEnvironmentMakesPatchesExact) {
    const char* json_text =
        R"({"kind":{"kind":"project.scene.script.update","script":{"selection":null,"content":[]}},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})";
    // 42.5 has an exact binary form, so it prints as written here and can also be compared for
    // equality at the end of the test.
    const char* expected =
        R"([{"kind":{"__patch_kind":"Scene","script":{"selection":null,"content":[]},"last_script_update":42.5},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}}])";
    const Store store{fixture_root(), 0};
    // The store is the same in both rounds while the command and the environment are made anew.
    // Equal text shows that the first reduction left nothing behind that alters the second.
    for (int i = 0; i < 2; ++i) {
        auto patches = command_to_patches(store, command(json_text), fixed_environment(42.5));
        ASSERT_TRUE(patches) << patches.error().message();
        EXPECT_EQ(text(*patches), expected);
    }

    // handle_command takes no environment, so the time it stamps can come only from the one handed
    // over here.
    StoreManager manager(fixed_environment(42.5));
    // The lock is held by a temporary and is released at the end of this statement. Keeping it in
    // a variable would hold it across the calls below, which need the store themselves.
    manager.store()->blocking_write()->root = fixture_root();
    // The handler is asynchronous; block_on returns once it has finished, so the snapshot taken
    // next already contains its changes.
    auto records = quenda::rt::block_on(handle_command(manager, command(json_text)));
    ASSERT_TRUE(records) << records.error().message();
    // Reading the store back shows that the patches were applied, which checking the returned
    // records alone would not.
    const Store after = quenda::rt::block_on(view::snapshot(manager.store()));
    // Both lookups are dereferenced directly, which relies on the fixture holding "p" and "s1".
    // The stored time is optional, and an empty one does not equal 42.5, so a missing stamp fails
    // here too.
    EXPECT_EQ(after.root.projects.find("p")->second.scenes.find("s1")->second.last_script_update, 42.5);

    // The same command and store with a clock that fails: the whole reduction fails, and no patch
    // with the script but without its time comes back. The clock's message must reach the caller
    // unchanged, with nothing put in front of it.
    auto failed = command_to_patches(store, command(json_text), broken_clock_environment("no clock"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no clock");
}

}  // namespace
