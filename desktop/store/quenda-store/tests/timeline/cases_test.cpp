// Edge cases of adding a take, of the layout and zoom commands and of the untrims and
// deletes, read from the patches a command reduces to.

#include "fixture.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/store.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace quenda::store;
using namespace quenda::store::timeline_testing;
using K = CommandKind;
using Level = quenda::log::Level;

constexpr std::string_view kTarget = "quenda_store::store::project";

TimelinePosition absolute_at(double t) { return TimelinePosition::Absolute{t}; }
TimelineRange absolute_range(double a, double b) { return TimelineRange{absolute_at(a), absolute_at(b), std::nullopt}; }

class Cases : public ::testing::Test {
protected:
    Project& p() { return store.root.projects.at("p"); }

    quenda::base::Result<PatchList> reduce(CommandKind kind, Scope scope = ProjectScope{"p"}) {
        return command_to_patches(store, GenericCommand{std::move(kind), std::move(scope), std::nullopt, 1, std::nullopt},
                                  quenda::store::testing::fixed_environment());
    }
    // The segments the patches of one scene insert.
    static std::vector<SceneTimelineSegment> inserted(const PatchList& patches, std::string_view scene) {
        std::vector<SceneTimelineSegment> out;
        for (const auto& patch : patches) {
            const auto* t = patch.kind.get_if<SceneTimelinePatch>();
            const auto* scope = patch.scope.get_if<SceneTimelineScope>();
            if (!t || !scope || scope->scene_id != scene) continue;
            for (const auto& [id, s] : t->segments_minsert) out.push_back(s);
        }
        return out;
    }
    static std::vector<std::string> removed(const PatchList& patches) {
        std::vector<std::string> out;
        for (const auto& patch : patches) {
            if (const auto* t = patch.kind.get_if<SceneTimelinePatch>()) {
                out.insert(out.end(), t->segments_mremove.begin(), t->segments_mremove.end());
            }
        }
        return out;
    }
    bool logged(Level level, std::string_view text) { return logs.contains(level, kTarget, text); }

    Store store{initial_store()};
    quenda::testing::LogCapture logs;
};

// ---------------------------------------------------------------- adding a take

class AddTake : public Cases {
protected:
    void SetUp() override {
        store.root = timeline_root();
        Project& project = p();
        project.medias.insert_or_assign("m-img", media("m-img", {MediaTrack::Image}, 99.0));
        project.medias.insert_or_assign("m-vid", media("m-vid", {MediaTrack::Video}, 12.0));
        project.medias.insert_or_assign("m-aud", media("m-aud", {MediaTrack::Audio}, 9.0));
        project.medias.insert_or_assign("m-notracks", media("m-notracks", {}, 5.0));
        project.medias.insert_or_assign("m-nodur", media("m-nodur", {MediaTrack::Video}, std::nullopt));
        add_scene(project, scene("s3", "Q", {}));
    }
    // Puts a take of the given clips into scene s3.
    void take(std::vector<Clip> clips) {
        Take t;
        t.id = "tk";
        for (auto& c : clips) {
            std::string id = c.id;
            t.clips.insert_or_assign(std::move(id), std::move(c));
        }
        p().scenes.at("s3").takes.insert_or_assign("tk", std::move(t));
    }
    std::vector<SceneTimelineSegment> add(bool replace = false) {
        auto patches = reduce(K::ProjectTimelineTakeAddToScene{"s3", "tk", replace}, SceneScope{"p", "s3"});
        EXPECT_TRUE(patches) << patches.error().message();
        return patches ? inserted(*patches, "s3") : std::vector<SceneTimelineSegment>{};
    }
    static const SceneTimelineSegment& by_clip(const std::vector<SceneTimelineSegment>& segs, const std::string& clip) {
        return *std::find_if(segs.begin(), segs.end(), [&](const SceneTimelineSegment& s) {
            if (const auto* v = s.kind.get_if<SK::VideoClip>()) return v->clip_id == clip;
            return s.kind.get_if<SK::AudioClip>()->clip_id == clip;
        });
    }
    static std::optional<std::string> collapse(const SceneTimelineSegment& s) {
        if (const auto* v = s.kind.get_if<SK::VideoClip>()) return v->collapse_group_id;
        return s.kind.get_if<SK::AudioClip>()->collapse_group_id;
    }
};

TEST_F(AddTake, ScreenAndMicrophoneArePaired) {
    take({Clip{"scr", "m-scr", std::nullopt, 0.0, std::nullopt}, Clip{"mic", "m-mic", std::nullopt, 0.0, std::nullopt}});
    const auto segs = add();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_TRUE(collapse(by_clip(segs, "scr")));
    EXPECT_EQ(collapse(by_clip(segs, "scr")), collapse(by_clip(segs, "mic")));
}

TEST_F(AddTake, ImportedVideoAndAudioArePairedUnlessAScreenIsThere) {
    take({Clip{"v", "m-vid", std::nullopt, 0.0, std::nullopt}, Clip{"a", "m-aud", std::nullopt, 0.0, std::nullopt}});
    auto segs = add();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_TRUE(collapse(by_clip(segs, "v")));
    EXPECT_EQ(collapse(by_clip(segs, "v")), collapse(by_clip(segs, "a")));
    EXPECT_FALSE(by_clip(segs, "v").kind.get_if<SK::VideoClip>()->content_kind);
    EXPECT_FALSE(by_clip(segs, "a").kind.get_if<SK::AudioClip>()->content_kind);

    take({Clip{"v", "m-vid", std::nullopt, 0.0, std::nullopt}, Clip{"a", "m-aud", std::nullopt, 0.0, std::nullopt},
          Clip{"scr", "m-scr", std::nullopt, 0.0, std::nullopt}});
    segs = add();
    ASSERT_EQ(segs.size(), 3u);
    for (const auto& s : segs) EXPECT_FALSE(collapse(s));
}

TEST_F(AddTake, Durations) {
    take({Clip{"img", "m-img", std::nullopt, 0.0, 7.0}, Clip{"v", "m-vid", std::nullopt, 2.5, std::nullopt},
          Clip{"own", "m-vid", std::nullopt, 1.0, 4.0}});
    const auto segs = add();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(by_clip(segs, "img").duration, 3.0);  // an image, whatever its own duration
    EXPECT_EQ(by_clip(segs, "v").duration, 9.5);    // the media's, less the start offset
    EXPECT_EQ(by_clip(segs, "own").duration, 4.0);
    for (const auto& s : segs) {
        EXPECT_EQ(s.start, 0.0);
        EXPECT_EQ(s.order, 0);
        EXPECT_FALSE(s.edited);
        EXPECT_EQ(s.group, segs[0].group);
    }
}

TEST_F(AddTake, VoiceEnhancementForMicrophonesWhenTheSettingIsOn) {
    store.root.settings.enable_enhance_voice_by_default = true;
    take({Clip{"mic", "m-mic", std::nullopt, 0.0, std::nullopt}, Clip{"a", "m-aud", std::nullopt, 0.0, std::nullopt}});
    const auto segs = add();
    EXPECT_EQ(by_clip(segs, "mic").kind.get_if<SK::AudioClip>()->voice_enhancement_filter, true);
    EXPECT_FALSE(by_clip(segs, "a").kind.get_if<SK::AudioClip>()->voice_enhancement_filter);
}

TEST_F(AddTake, ProblemsAreLoggedAndTheRestIsAdded) {
    take({Clip{"gone", "m-missing", std::nullopt, 0.0, std::nullopt},
          Clip{"nodur", "m-nodur", std::nullopt, 0.0, std::nullopt},
          Clip{"notracks", "m-notracks", std::nullopt, 0.0, std::nullopt},
          Clip{"v", "m-vid", std::nullopt, 0.0, std::nullopt}});
    const auto segs = add(true);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(logs.matching("Clip gone is attached to a media that does not exist m-missing").size(), 2u);
    EXPECT_EQ(logs.matching("Source take references a media that does not exist: m-missing").size(), 2u);
    EXPECT_TRUE(logged(Level::Error, "Source take references a media that does not have a duration: m-nodur"));
    EXPECT_TRUE(logged(Level::Error, "Media m-notracks has no tracks"));
}

TEST_F(AddTake, ATakeWithoutClipsAddsNothing) {
    take({});
    auto patches = reduce(K::ProjectTimelineTakeAddToScene{"s3", "tk", true}, SceneScope{"p", "s3"});
    ASSERT_TRUE(patches);
    EXPECT_TRUE(patches->empty());
}

TEST_F(AddTake, ReplacingWithoutProjectSourcesRemovesNothing) {
    p().scenes.at("s3").timeline.segments.insert_or_assign(
        "old", segment("old", 0, 1, video("s3", "tk", "v", std::nullopt)));
    take({Clip{"v", "m-vid", std::nullopt, 0.0, std::nullopt}});
    auto patches = reduce(K::ProjectTimelineTakeAddToScene{"s3", "tk", true}, SceneScope{"p", "s3"});
    ASSERT_TRUE(patches);
    EXPECT_TRUE(removed(*patches).empty());
}

// ---------------------------------------------------------------- layouts and zooms

class LayoutCases : public Cases {
protected:
    void SetUp() override {
        store.root = default_root();
        Project project = default_project();
        project.id = "p";
        // Camera [0 s, 1 s) and [1 s, 4 s) on one lane, a user layout [5 s, 6 s) over a
        // camera [4 s, 8 s), a zoom without a zoom value.
        add_scene(project, scene("s", "O",
                                 {segment("c1", 0, 1, camera()), segment("c2", 1, 3, screen()),
                                  segment("c3", 4, 4, camera()), segment("u", 5, 1, layout()),
                                  segment("z", 6, 1, zoom())}));
        store.root.projects.insert_or_assign("p", project);
    }
};

TEST_F(LayoutCases, PointRangeInADefaultPieceMakesAUserSegmentOfIt) {
    auto patches = reduce(K::ProjectTimelineLayoutUpdateForRange{absolute_range(3, 3), fullscreen(std::nullopt, 0), false});
    ASSERT_TRUE(patches);
    const auto segs = inserted(*patches, "s");
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].id, "id-1");
    EXPECT_EQ(segs[0].created_at, 1700000000.0);
    EXPECT_DOUBLE_EQ(segs[0].start, 1.0);
    EXPECT_DOUBLE_EQ(segs[0].duration, 3.0);
    EXPECT_TRUE(removed(*patches).empty());
}

TEST_F(LayoutCases, PointRangeAtABoundaryTakesTheEarlierPiece) {
    auto patches = reduce(K::ProjectTimelineLayoutUpdateForRange{absolute_range(1, 1), fullscreen(std::nullopt, 0), false});
    ASSERT_TRUE(patches);
    const auto segs = inserted(*patches, "s");
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_DOUBLE_EQ(segs[0].start, 0.0);
    EXPECT_DOUBLE_EQ(segs[0].duration, 1.0);
}

TEST_F(LayoutCases, PointRangeOutsideEveryZoomLogsAndChangesNothing) {
    auto patches = reduce(K::ProjectTimelineScreenZoomCreateForRange{absolute_range(3, 3), ScreenZoom{2.0, std::nullopt}});
    ASSERT_TRUE(patches);
    EXPECT_TRUE(patches->empty());
    EXPECT_TRUE(logged(Level::Error, "No segment found at time: 30000 (3s)"));
}

TEST_F(LayoutCases, RangeOverAUserSegmentCutsItInTwo) {
    auto patches = reduce(K::ProjectTimelineLayoutUpdateForRange{absolute_range(5.25, 5.5), std::nullopt, std::nullopt});
    ASSERT_TRUE(patches);
    const auto segs = inserted(*patches, "s");
    ASSERT_EQ(segs.size(), 2u);
    const auto& left = segs[0].id == "u" ? segs[0] : segs[1];
    const auto& right = segs[0].id == "u" ? segs[1] : segs[0];
    EXPECT_DOUBLE_EQ(left.duration, 0.25);
    EXPECT_DOUBLE_EQ(right.start, 5.5);
    EXPECT_DOUBLE_EQ(right.duration, 0.5);
    EXPECT_NE(right.id, "u");
}

TEST_F(LayoutCases, SelectionUpdates) {
    LayoutUpdate keep;
    auto patches = reduce(K::ProjectTimelineLayoutUpdateForSelection{{{"s", "u"}, {"s", "c1"}, {"x", "u"}}, keep});
    ASSERT_TRUE(patches);
    auto segs = inserted(*patches, "s");
    ASSERT_EQ(segs.size(), 1u);  // rewritten unchanged; the clip and the unknown scene pass
    EXPECT_EQ(segs[0], p().scenes.at("s").timeline.segments.at("u"));

    ScreenZoomUpdate update;
    update.zoom_factor = 2.0;
    patches = reduce(K::ProjectTimelineScreenZoomUpdateForSelection{{{"s", "z"}}, update});
    ASSERT_TRUE(patches);
    segs = inserted(*patches, "s");
    ASSERT_EQ(segs.size(), 1u);
    const auto& zoom = segs[0].kind.get_if<SK::ScreenZoom>()->screen_zoom;
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom->zoom_factor, 2.0);
    EXPECT_FALSE(zoom->focus_point);
}

TEST_F(LayoutCases, HintsAreEachReducedAgainstTheStateBeforeTheCommand) {
    ScreenZoomHint a, b;
    a.range = absolute_range(6.2, 6.4);
    a.screen_zoom = ScreenZoom{1.5, std::nullopt};
    b.range = absolute_range(6.5, 6.6);
    b.screen_zoom = ScreenZoom{3.0, std::nullopt};
    auto patches = reduce(K::ProjectTimelineScreenZoomApplyHints{{a, b}});
    ASSERT_TRUE(patches);
    // Both hints cut the zoom [6 s, 7 s) from the same state and add one zoom each.
    EXPECT_EQ(inserted(*patches, "s").size(), 6u);
    EXPECT_FALSE(std::any_of(patches->begin(), patches->end(),
                             [](const GenericPatch& g) { return g.kind.get_if<ProjectPatch>() != nullptr; }));
}

// ---------------------------------------------------------------- untrims and deletes

class EditCases : public Cases {
protected:
    void SetUp() override { store.root = timeline_root(); }
};

TEST_F(EditCases, RightUntrimAtASceneStartTakesThePreviousScene) {
    auto patches = reduce(K::ProjectTimelineClipRightUntrim{absolute_range(10, 11), {}, false});
    ASSERT_TRUE(patches);
    const auto segs = inserted(*patches, "s1");
    EXPECT_EQ(segs.size(), 3u);  // the three clips of s1 end at its end
    EXPECT_TRUE(inserted(*patches, "s2").empty());
}

TEST_F(EditCases, LeftUntrimAtASceneEndTakesTheNextScene) {
    auto patches = reduce(K::ProjectTimelineClipLeftUntrim{absolute_range(9, 10), {}, false});
    ASSERT_TRUE(patches);
    EXPECT_TRUE(inserted(*patches, "s1").empty());
    EXPECT_EQ(inserted(*patches, "s2").size(), 1u);
}

TEST_F(EditCases, UntrimAndSplitFindingNoSceneLogAndSucceed) {
    auto patches = reduce(K::ProjectTimelineSplit{absolute_at(10), std::nullopt});
    ASSERT_TRUE(patches);
    EXPECT_TRUE(patches->empty());
    EXPECT_TRUE(logged(Level::Error, "No scene found in position: Absolute { project_time: 10.0 }"));
    patches = reduce(K::ProjectTimelineClipRightUntrim{absolute_range(1, 2), {{"nope", "x"}}, std::nullopt});
    ASSERT_TRUE(patches);
    EXPECT_TRUE(logged(Level::Error, "No scene found in selection: nope"));
}

TEST_F(EditCases, DeleteAcrossScenesCutsEachOverItsOwnSpan) {
    auto patches = reduce(K::ProjectTimelineDelete{{{"s2", "v2"}, {"s1", "l1"}, {"s1", "z1"}}, std::nullopt});
    ASSERT_TRUE(patches);
    auto gone = removed(*patches);
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"l1", "v2", "z1"}));
    EXPECT_TRUE(logged(Level::Warn, "Segment not found: v2"));  // s1 meets s2's entry first
    EXPECT_TRUE(inserted(*patches, "s1").empty());               // layout and zoom only: no collapse
}

TEST_F(EditCases, DeleteOfNothingSucceeds) {
    auto patches = reduce(K::ProjectTimelineDelete{{}, std::nullopt});
    ASSERT_TRUE(patches);
    EXPECT_TRUE(patches->empty());
}

TEST_F(EditCases, CutRangeAlwaysClearsTheRange) {
    auto patches = reduce(K::ProjectTimelineCutRange{absolute_range(20, 30), std::nullopt, std::nullopt});
    ASSERT_TRUE(patches);
    ASSERT_EQ(patches->size(), 1u);
    const auto* project_patch = patches->back().kind.get_if<ProjectPatch>();
    ASSERT_TRUE(project_patch);
    EXPECT_TRUE(project_patch->timeline_range.has_value());
    EXPECT_FALSE(project_patch->timeline_range->has_value());
}

}  // namespace
