// The effect dispatchers alone: every scope rule with its text, the answers, the rows whose
// actor does not exist yet, and the in-place work.

#include <quenda/app_testing/actor_fixture.hpp>

#include <quenda/store/commands.hpp>

namespace {

using namespace quenda::command_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
using quenda::log::Level;

struct RuleCase {
    const char* name;
    GenericCommand command;
    // The error text, or the answer (handled or not).
    std::variant<std::string, bool> expected;
};

store::Scope app() { return store::AppScope{}; }
store::Scope scene(std::string p, std::string s) { return store::SceneScope{std::move(p), std::move(s)}; }
store::Scope take(std::string p, std::string s, std::string t) { return store::TakeScope{std::move(p), std::move(s), std::move(t)}; }

GenericCommand with_window(GenericCommand c, std::uint32_t window) {
    c.source_window = window;
    return c;
}

class Dispatch : public ActorTest {};

TEST_F(Dispatch, ScopeRules) {
    const RuleCase cases[] = {
        {"undo, App", scoped(K::RequestUndo{}, app()), "No project scope in undo command"},
        {"undo, none", scoped(K::RequestUndo{}), "No project scope in undo command"},
        {"undo, Take", scoped(K::RequestUndo{}, take("p", "s1", "t1")), true},
        {"redo, App", scoped(K::RequestRedo{}, app()), "No project scope in redo command"},
        {"player register, Scene", scoped(K::RequestPlayerRegister{}, scene("p", "s1")),
         "Invalid scope for player register command, expected Project scope"},
        {"player register, none", scoped(K::RequestPlayerRegister{}), "No scope for player register command"},
        {"player register, Project", scoped(K::RequestPlayerRegister{}, project_scope("p")), true},
        {"playback unregister, Take", scoped(K::RequestPlaybackUnregister{}, take("p", "s1", "t1")),
         "Invalid scope for playback unregister command, expected Project scope"},
        {"menu show without window", scoped(K::RequestMenuShow{}, project_scope("p")), "No window scope in menu show command"},
        {"menu show with window", with_window(scoped(K::RequestMenuShow{}), 3), true},
        {"context menu without window", scoped(K::RequestContextMenuShow{}), "No window scope in context menu show command"},
        {"preview register without window", scoped(K::RequestSourcesPreviewRegister{}),
         "No window scope in sources preview register command"},
        {"scene delete, Project", scoped(K::RequestProjectSceneDelete{}, project_scope("p")), "No scene scope in scene delete command"},
        {"scene delete, App", scoped(K::RequestProjectSceneDelete{}, app()), "No project scope in scene delete command"},
        {"scene delete, Take", scoped(K::RequestProjectSceneDelete{}, take("p", "s1", "t1")), true},
        // Refused by its handler, with a notification the person sees.
        {"export video, fps -1", scoped(K::RequestProjectExportVideo{std::nullopt, -1}, project_scope("p")), true},
        {"export video, no fps", scoped(K::RequestProjectExportVideo{}, project_scope("p")), true},
        {"export video, Scene", scoped(K::RequestProjectExportVideo{}, scene("p", "s1")),
         "Invalid scope for project export video command, expected Project scope"},
        {"export timeline, none", scoped(K::RequestProjectExportTimeline{}), "No scope for project export timeline command"},
        {"export timeline, Scene", scoped(K::RequestProjectExportTimeline{}, scene("p", "s1")),
         "Invalid scope for project export timeline command, expected Project scope"},
        {"export recordings, none", scoped(K::RequestProjectExportRecordings{}), "No scope for project export recordings command"},
        {"export recordings dialog, App", scoped(K::RequestProjectExportRecordingsDialogOpen{}, app()),
         "No project scope in project export recordings dialog open command"},
        {"export timeline dialog, App", scoped(K::RequestProjectExportTimelineDialogOpen{}, app()),
         "No project scope in project export timeline dialog open command"},
        {"project close, Scene", scoped(K::RequestProjectClose{}, scene("p", "s1")), true},
        {"project close, none", scoped(K::RequestProjectClose{}), "No project scope in close project command"},
        {"region selection, Project", scoped(K::RequestProjectSourceSelectRegionWithScreenPicker{}, project_scope("p")),
         "No project source scope in select region with screen picker command"},
        {"zoom hints, App", scoped(K::RequestProjectTimelineScreenZoomHints{}, app()),
         "No project scope in project timeline screen zoom hints command"},
        {"media import, none", scoped(K::RequestMediaImport{}), "No project scope in media import command"},
        {"cancel transcriptions, none", scoped(K::RequestCancelTranscriptions{}),
         "No project scope in project cancel transcriptions command"},
        {"dev export, none", scoped(K::RequestDevExportRenderTimeline{}), "No project scope in dev export render timeline command"},
        {"split, no scope", scoped(K::RequestProjectSceneSplit{}), true},
        {"sources.update", scoped(K::SourcesUpdate{}), false},
        {"project.timeline.split", scoped(K::ProjectTimelineSplit{}, project_scope("p")), false},
    };
    for (const auto& c : cases) {
        logs.clear();
        auto answer = dispatch(c.command);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error().message(), *text) << c.name;
        } else {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
            EXPECT_EQ(*answer, std::get<bool>(c.expected)) << c.name;
        }
        settle();
        if (c.command.kind.is<K::ProjectTimelineSplit>()) {
            EXPECT_TRUE(logs.entries().empty());
        }
    }
    tapped();
}

TEST_F(Dispatch, UndoGetsTheProjectOfATakeScope) {
    ASSERT_TRUE(dispatch(scoped(K::RequestUndo{}, take("elsewhere", "s1", "t1"))));
    settle();
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, "Failed to dispatch command: Project not found"));
}

// The menu rows hand the command's window, and the page's menu, to the menu actor.
TEST_F(Dispatch, TheMenuRowsReachTheMenuActorWithTheCommandsWindow) {
    store::Menu page_menu;
    page_menu.items.push_back(store::MenuItem::Separator{true, false});
    ASSERT_TRUE(dispatch(with_window(scoped(K::RequestMenuShow{}), 3)));
    ASSERT_TRUE(dispatch(with_window(scoped(K::RequestContextMenuShow{page_menu}), 4)));
    settle();
    auto first = menu_queue.second.try_recv();
    auto second = menu_queue.second.try_recv();
    ASSERT_TRUE(first && second);
    const auto* shown = std::get_if<menu::requests::ShowMenu>(&*first);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->window_id, 3u);
    const auto* context_menu = std::get_if<menu::requests::ShowContextMenu>(&*second);
    ASSERT_TRUE(context_menu);
    EXPECT_EQ(context_menu->window_id, 4u);
    EXPECT_EQ(context_menu->menu, page_menu);
    EXPECT_TRUE(logs.matching("Failed to dispatch command").empty());
}

// A post-store row whose actor is missing: the store applies the command, then the row
// fails with its text.
TEST_F(Dispatch, APostStoreRowWithoutItsActorFailsAfterTheStoreAppliedTheCommand) {
    start();
    // No capture actor runs here, so the Bluetooth setting cannot restart the capture.
    logs.clear();
    const std::uint32_t before = sequence();
    send(scoped(K::SettingsPlaybackQualityUpdate{}));
    const bool bluetooth = state().root.settings.enable_bluetooth_microphone_sync_adjustment;
    send(scoped(K::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate{!bluetooth}));
    settle();
    EXPECT_EQ(sequence(), before + 2);
    // The quality change restarts the preview.
    const auto restart = playback_queue.second.try_recv();
    ASSERT_TRUE(restart);
    EXPECT_TRUE(std::holds_alternative<quenda::process::main::runtime::actors::playback::requests::Restart>(*restart));
    EXPECT_EQ(log_count("Failed to dispatch command: settings.enable_bluetooth_microphone_sync_adjustment.update is not "
                        "available in this build"),
              1u);
}

TEST_F(Dispatch, EventTrackSendsTheParametersInTheMapsOrder) {
    quenda::store_core::Map<std::string> params;
    params.insert_or_assign("zeta", "1");
    params.insert_or_assign("alpha", "2");
    drain_analytics();
    auto answer = dispatch(scoped(K::RequestEventTrack{"clicked", params}));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer);
    auto event = analytics_events().try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "desktop.clicked");
    EXPECT_EQ(event->properties, (std::vector<std::pair<std::string, std::string>>{{"zeta", "1"}, {"alpha", "2"}}));
}

TEST_F(Dispatch, BindingUpdateAfterTheStore) {
    runtime.block_on(post_store(context(tap.first), scoped(K::ProjectSourceBindingUpdate{}, take("p", "s1", "t1"))));
    runtime.block_on(post_store(context(tap.first), scoped(K::ProjectSourceBindingUpdate{}, app())));
    settle();
    auto sent = tapped();
    ASSERT_EQ(sent.size(), 1u);
    const auto* update = sent[0].kind.get_if<K::AppActivityLatestProjectSourcesConfigsUpdate>();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->latest_project_id, "p");
    EXPECT_FALSE(sent[0].scope);
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, "No project scope in project source binding update command"));
}

TEST_F(Dispatch, ChangelogAfterTheStore) {
    runtime.block_on(post_store(context(tap.first), scoped(K::RequestChangelogDialogOpen{})));
    settle();
    auto sent = tapped();
    ASSERT_EQ(sent.size(), 1u);
    const auto* update = sent[0].kind.get_if<K::ChangelogDialogUpdate>();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->dialog.since_version, std::optional<std::string>("0.16.0"));
}

TEST_F(Dispatch, ExportDialogsOpenWithTheirDefaultsInTheProject) {
    ASSERT_TRUE(dispatch(scoped(K::RequestProjectExportTimelineDialogOpen{}, take("p", "s1", "t1"))));
    ASSERT_TRUE(dispatch(scoped(K::RequestProjectExportRecordingsDialogOpen{}, scene("p", "s1"))));
    settle();
    auto sent = tapped();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& c : sent) EXPECT_EQ(c.scope, std::optional<store::Scope>(project_scope("p")));
    const auto* timeline = sent[0].kind.get_if<K::ProjectExportTimelineDialogUpdate>();
    ASSERT_TRUE(timeline);
    EXPECT_EQ(timeline->options.format, store::ExportTimelineFormat::DaVinciXML);
    EXPECT_TRUE(timeline->options.export_layouts);
    const auto* recordings = sent[1].kind.get_if<K::ProjectExportRecordingsDialogUpdate>();
    ASSERT_TRUE(recordings);
    EXPECT_EQ(recordings->dialog.options.merge_audio_and_video, std::optional<bool>(true));
}

TEST_F(Dispatch, AClosedQueueFailsTheHandler) {
    tap.second = rt::mpsc::channel<GenericCommand>(1).second;  // the tap's receiver goes
    ASSERT_TRUE(dispatch(scoped(K::RequestProjectSceneMergeWithPrevious{}, scene("p", "s1"))));
    settle();
    EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, "Failed to dispatch command: channel closed"));
}

}  // namespace
