// Scopes, equality and the copy of state values.

#include <quenda/store/model/model.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;

TEST(Scope, ProjectAndSceneIds) {
    struct Case {
        Scope scope;
        const char* project_id;
        const char* scene_id;
    };
    const std::vector<Case> cases = {
        {RootScope{}, nullptr, nullptr},
        {SettingsScope{}, nullptr, nullptr},
        {NotificationScope{"n"}, nullptr, nullptr},
        {SourceScope{"src"}, nullptr, nullptr},
        {ProjectLoadingSessionScope{"l"}, nullptr, nullptr},
        {ProjectScope{"p"}, "p", nullptr},
        {SceneScope{"p", "s"}, "p", "s"},
        {TakeScope{"p", "s", "t"}, "p", "s"},
        {ClipScope{"s", "t", "p", "c"}, "p", "s"},
        {MediaScope{"p", "m"}, "p", nullptr},
        {SceneTimelineScope{"p", "s"}, "p", "s"},
        {SceneTimelineSegmentScope{"p", "s", "g"}, "p", "s"},
        {ProjectSourceScope{"p", "ps"}, "p", nullptr},
        {ProjectTimelineScope{"p"}, "p", nullptr},
        {ProjectBackgroundScope{"p"}, "p", nullptr},
        {PlaybackScope{"p"}, "p", nullptr},
        {RenderTargetScope{"p"}, "p", nullptr},
        {WallpaperScope{"p", "w"}, "p", nullptr},
        {AccountScope{}, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope.index());
        const std::string* project = c.scope.project_id();
        const std::string* scene = c.scope.scene_id();
        if (c.project_id) {
            ASSERT_NE(project, nullptr);
            EXPECT_EQ(*project, c.project_id);
        } else {
            EXPECT_EQ(project, nullptr);
        }
        if (c.scene_id) {
            ASSERT_NE(scene, nullptr);
            EXPECT_EQ(*scene, c.scene_id);
        } else {
            EXPECT_EQ(scene, nullptr);
        }
    }
}

TEST(Scope, Equality) {
    EXPECT_NE(Scope{(SceneScope{"p", "s"})}, Scope{(SceneTimelineScope{"p", "s"})});
    EXPECT_EQ(Scope{SettingsScope{}}, Scope{SettingsScope{}});
    EXPECT_NE(std::optional<Scope>(), std::optional<Scope>(Scope{RootScope{}}));
    EXPECT_EQ(std::optional<Scope>(), std::optional<Scope>());
    EXPECT_NE(Scope{ProjectScope{"P"}}, Scope{ProjectScope{"p"}});
    EXPECT_EQ(Scope{}, Scope{RootScope{}});
}

Notification notification_with_command() {
    Notification n{.id = "n1", .title = "Done"};
    NotificationAction with{.label = "Undo", .command = HeldCommand(GenericCommand{.transaction = 7u})};
    NotificationAction without{.label = "Close", .close = true};
    n.actions = {with, without};
    return n;
}

TEST(Copy, IsCompleteAndIndependent) {
    Project source;
    source.id = "p";
    for (const char* id : {"c", "a", "b", "d"}) source.scenes.insert(id, Scene{.id = id});
    source.scenes.erase("a");
    source.scenes.at("b").takes.insert("t", Take{.id = "t"});
    source.scenes.at("b").takes.at("t").clips.insert("c", Clip{.id = "c"});

    Project copy = source;
    EXPECT_EQ(copy, source);
    EXPECT_EQ(copy.scenes.keys(), (std::vector<std::string>{"c", "b", "d"}));
    copy.scenes.at("b").takes.at("t").clips.erase("c");
    EXPECT_TRUE(source.scenes.at("b").takes.at("t").clips.contains("c"));
    EXPECT_NE(copy, source);

    const Notification n = notification_with_command();
    Notification m = n;
    EXPECT_EQ(m, n);
    ASSERT_TRUE(m.actions[0].command.has_value());
    EXPECT_NE(&**m.actions[0].command, &**n.actions[0].command) << "a held command is never shared";
    EXPECT_FALSE(m.actions[1].command.has_value());
    (*m.actions[0].command)->transaction = 8u;
    EXPECT_EQ((*n.actions[0].command)->transaction, 7u);
    EXPECT_NE(m, n);
}

TEST(Copy, OptionalsKeepTheirPresence) {
    Project p;
    p.recovery_dialog = RecoveryDialog{};
    const Project q = p;
    ASSERT_TRUE(q.recovery_dialog.has_value());
    EXPECT_TRUE(q.recovery_dialog->medias.empty());
    EXPECT_FALSE(q.take_preview_dialog.has_value());
    EXPECT_FALSE(q.timeline_range.has_value());

    const TimelinePosition absolute = TimelinePosition::Absolute{2.0};
    const TimelinePosition relative = TimelinePosition::Relative{"s", 1.0};
    TimelinePosition a = absolute;
    TimelinePosition r = relative;
    EXPECT_TRUE(a.is<TimelinePosition::Absolute>());
    EXPECT_EQ(r.get_if<TimelinePosition::Relative>()->scene_id, "s");
}

}  // namespace

namespace {

TEST(PatchKind, HoldsItsPatchInAnAllocationOfItsOwn) {
    using namespace quenda::store;
    // A small patch does not pay for the largest one, and a copy shares nothing.
    static_assert(sizeof(GenericPatch) < 256);
    ClipPatch clip;
    clip.start_offset = 1.0;
    const PatchKind kind{clip};
    PatchKind copy = kind;
    ASSERT_TRUE(copy.is<ClipPatch>());
    EXPECT_FALSE(copy.is<TakePatch>());
    EXPECT_EQ(copy, kind);
    EXPECT_NE(copy.get_if<ClipPatch>(), kind.get_if<ClipPatch>());
    copy.get_if<ClipPatch>()->start_offset = 2.0;
    EXPECT_EQ(kind.get_if<ClipPatch>()->start_offset, 1.0);
    EXPECT_EQ(copy.get_if<TakePatch>(), nullptr);
}

}  // namespace
