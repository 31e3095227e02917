// The timeline edit commands end to end: through the store manager on the fixture project,
// each followed by an undo that must give the project back exactly.

#include "fixture.hpp"

#include <quenda/rt/runtime.hpp>
#include <quenda/store/manager.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace quenda::store;
using namespace quenda::store::timeline_testing;
namespace rt = quenda::rt;
using K = CommandKind;
using Records = std::vector<GenericPatchRecord>;
using Sel = std::vector<TimelineSelection>;

TimelinePosition at(double t) { return TimelinePosition::Absolute{t}; }
TimelinePosition rel(std::string scene, double t) { return TimelinePosition::Relative{std::move(scene), t}; }
TimelineRange range(double a, double b) { return TimelineRange{at(a), at(b), std::nullopt}; }

// The tokens of the microphone media's transcript.
const std::vector<TranscriptionToken>& mic_tokens(const Project& p) {
    const auto& status = *p.medias.at("m-mic").transcription_status;
    return status.get_if<TranscriptionStatus::Success>()->transcription.segments[0].tokens;
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        Root root = timeline_root();
        adjust(root.projects.at("p"));
        manager.store()->blocking_write()->root = root;
        before = project();
    }
    virtual void adjust(Project&) {}

    quenda::base::Result<Records> run(CommandKind kind, Scope scope = ProjectScope{"p"}) {
        GenericCommand c{std::move(kind), std::move(scope), std::nullopt, ++interaction, std::nullopt};
        return rt::block_on(handle_command(manager, std::move(c)));
    }
    quenda::base::Result<Records> undo() { return rt::block_on(handle_undo(manager, "p")); }
    Project project() { return rt::block_on(view::snapshot(manager.store())).root.projects.at("p"); }
    const SceneTimelineSegment* find(const Project& p, const std::string& scene, const std::string& id) {
        const auto& segs = p.scenes.at(scene).timeline.segments;
        const auto it = segs.find(id);
        return it == segs.end() ? nullptr : &it->second;
    }
    std::size_t undo_depth() {
        auto map = manager.history()->blocking_read();
        const auto it = map->find("p");
        return it == map->end() ? 0 : it->second->blocking_read()->undo.size();
    }

    // Runs the command, checks it, then undoes it and checks the project is as before.
    template <class Check>
    void edit_and_undo(CommandKind kind, Check check, Scope scope = ProjectScope{"p"}) {
        auto done = run(std::move(kind), std::move(scope));
        ASSERT_TRUE(done) << done.error().message();
        ASSERT_FALSE(done->empty());
        const Project after = project();
        check(after);
        auto undone = undo();
        ASSERT_TRUE(undone) << undone.error().message();
        EXPECT_EQ(project(), before);
    }

    StoreManager manager;
    Project before;
    std::uint32_t interaction = 0;
};

TEST_F(Commands, RightTrimOfOneGroupMemberDoesNotCollapse) {
    edit_and_undo(K::ProjectTimelineClipRightTrim{range(8, 10), {{"s1", "v-cam"}}, std::nullopt}, [&](const Project& p) {
        EXPECT_DOUBLE_EQ(find(p, "s1", "v-cam")->duration, 8.0);
        EXPECT_DOUBLE_EQ(find(p, "s1", "v-scr")->duration, 10.0);
        EXPECT_DOUBLE_EQ(find(p, "s1", "l1")->start, 2.0);
    });
}

TEST_F(Commands, LeftTrimOfTheWholeGroupCollapses) {
    edit_and_undo(K::ProjectTimelineClipLeftTrim{range(0, 2), {{"s1", "v-scr"}, {"s1", "v-cam"}, {"s1", "a-mic"}}, true},
                  [&](const Project& p) {
                      const auto* cam = find(p, "s1", "v-cam");
                      EXPECT_DOUBLE_EQ(cam->start, 0.0);
                      EXPECT_DOUBLE_EQ(cam->duration, 8.0);
                      EXPECT_DOUBLE_EQ(cam->kind.get_if<SK::VideoClip>()->clip_start, 2.0);
                      // The layout and zoom over the screen clip came along and moved back.
                      EXPECT_DOUBLE_EQ(find(p, "s1", "l1")->start, 0.0);
                      EXPECT_DOUBLE_EQ(find(p, "s1", "z1")->start, 1.0);
                  });
}

TEST_F(Commands, CutRangeWithCollapse) {
    edit_and_undo(K::ProjectTimelineCutRange{range(2, 4), Sel{}, std::nullopt}, [&](const Project& p) {
        const auto& segs = p.scenes.at("s1").timeline.segments;
        EXPECT_EQ(segs.size(), 7u);  // three clips cut in two, the layout gone, the zoom cut back
        EXPECT_FALSE(find(p, "s1", "l1"));
        EXPECT_DOUBLE_EQ(find(p, "s1", "v-cam")->duration, 2.0);
        EXPECT_NEAR(find(p, "s1", "z1")->start, 2.0, 1e-9);
        EXPECT_NEAR(find(p, "s1", "z1")->duration, 1.0, 1e-9);
        double latest = 0;
        for (const auto& [id, s] : segs) latest = std::max(latest, s.start + s.duration);
        EXPECT_NEAR(latest, 8.0, 1e-9);
        EXPECT_FALSE(p.timeline_range);
    });
}

// One member of group "g" selected: a trim keeps the gap in that scene whatever collapse
// says, a cut range collapses anyway. The right piece of the camera clip shows which.
TEST_F(Commands, PartlySelectedGroupStopsTheTrimCollapsingButNotTheCut) {
    struct Case {
        const char* name;
        CommandKind kind;
        double piece_start;
    };
    const std::vector<Case> cases = {
        {"RightTrim", K::ProjectTimelineClipRightTrim{range(2, 4), {{"s1", "v-cam"}}, true}, 4.0},
        {"LeftTrim", K::ProjectTimelineClipLeftTrim{range(2, 4), {{"s1", "v-cam"}}, std::nullopt}, 4.0},
        {"CutRange", K::ProjectTimelineCutRange{range(2, 4), Sel{{"s1", "v-cam"}}, true}, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        edit_and_undo(c.kind, [&](const Project& p) {
            EXPECT_DOUBLE_EQ(find(p, "s1", "v-cam")->duration, 2.0);
            EXPECT_FALSE(find(p, "s1", "l1"));  // pulled in by the camera clip
            std::vector<double> pieces;
            for (const auto& [id, s] : p.scenes.at("s1").timeline.segments) {
                const auto* v = s.kind.get_if<SK::VideoClip>();
                if (id != "v-cam" && v && v->clip_id == "cam") pieces.push_back(s.start);
            }
            ASSERT_EQ(pieces.size(), 1u);
            EXPECT_DOUBLE_EQ(pieces[0], c.piece_start);
            EXPECT_DOUBLE_EQ(find(p, "s1", "v-scr")->duration, 10.0);
        });
    }
}

TEST_F(Commands, CutRangeWithoutCollapseLeavesAGap) {
    edit_and_undo(K::ProjectTimelineCutRange{range(2, 4), Sel{{"s1", "v-cam"}}, false}, [&](const Project& p) {
        const auto& segs = p.scenes.at("s1").timeline.segments;
        EXPECT_DOUBLE_EQ(find(p, "s1", "v-cam")->duration, 2.0);
        bool right_piece = false;
        for (const auto& [id, s] : segs) {
            const auto* v = s.kind.get_if<SK::VideoClip>();
            if (id != "v-cam" && v && v->clip_id == "cam") {
                right_piece = true;
                EXPECT_DOUBLE_EQ(s.start, 4.0);
                EXPECT_DOUBLE_EQ(v->clip_start, 4.0);
                EXPECT_NE(s.group, std::optional<std::string>("g"));
            }
        }
        EXPECT_TRUE(right_piece);
        EXPECT_FALSE(find(p, "s1", "l1"));  // pulled in by the camera clip, and wholly inside
    });
}

TEST_F(Commands, CutRangeWithoutAnyRangeDoesNothing) {
    auto done = run(K::ProjectTimelineCutRange{std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->empty());
    EXPECT_EQ(project(), before);
}

TEST_F(Commands, RightUntrimGrowsIntoTheClip) {
    edit_and_undo(K::ProjectTimelineClipRightUntrim{range(10, 12), {{"s1", "v-scr"}}, std::nullopt},
                  [&](const Project& p) { EXPECT_DOUBLE_EQ(find(p, "s1", "v-scr")->duration, 12.0); });
}

TEST_F(Commands, LeftUntrimReachesBackToTheClipStart) {
    edit_and_undo(K::ProjectTimelineClipLeftUntrim{range(8, 10), {{"s2", "v2"}}, std::nullopt}, [&](const Project& p) {
        const auto* v2 = find(p, "s2", "v2");
        EXPECT_DOUBLE_EQ(v2->start, 0.0);
        EXPECT_DOUBLE_EQ(v2->duration, 7.0);
        EXPECT_DOUBLE_EQ(v2->kind.get_if<SK::VideoClip>()->clip_start, 0.0);
    });
}

TEST_F(Commands, SplitEverySegmentAtAPoint) {
    edit_and_undo(K::ProjectTimelineSplit{at(5), std::nullopt}, [&](const Project& p) {
        const auto& segs = p.scenes.at("s1").timeline.segments;
        EXPECT_EQ(segs.size(), 8u);
        std::optional<std::string> piece_group;
        for (const auto& [id, s] : segs) {
            if (s.start != 5.0) continue;
            ASSERT_TRUE(s.group);
            EXPECT_NE(*s.group, "g");
            if (piece_group) {
                EXPECT_EQ(*piece_group, *s.group);  // the pieces form one new group
            }
            piece_group = s.group;
        }
        EXPECT_DOUBLE_EQ(find(p, "s1", "v-scr")->duration, 5.0);
    });
}

TEST_F(Commands, SplitAtASceneBoundaryChangesNothing) {
    auto done = run(K::ProjectTimelineSplit{at(10), std::nullopt});
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->empty());
}

TEST_F(Commands, DeleteALayoutDoesNotCollapse) {
    edit_and_undo(K::ProjectTimelineDelete{{{"s1", "l1"}}, std::nullopt}, [&](const Project& p) {
        EXPECT_FALSE(find(p, "s1", "l1"));
        EXPECT_DOUBLE_EQ(find(p, "s1", "z1")->start, 3.0);
    });
}

TEST_F(Commands, DeleteClipsCollapses) {
    edit_and_undo(K::ProjectTimelineDelete{{{"s1", "v-scr"}, {"s1", "v-cam"}, {"s1", "a-mic"}}, std::nullopt},
                  [&](const Project& p) {
                      EXPECT_EQ(p.scenes.at("s1").timeline.segments.size(), 2u);
                      EXPECT_TRUE(find(p, "s1", "l1"));
                  });
}

TEST_F(Commands, MoveWithinAScene) {
    edit_and_undo(K::ProjectTimelineMove{at(6), {{"s1", "l1"}}}, [&](const Project& p) {
        EXPECT_DOUBLE_EQ(find(p, "s1", "l1")->start, 6.0);
        EXPECT_DOUBLE_EQ(find(p, "s1", "l1")->duration, 2.0);
    });
}

TEST_F(Commands, MoveAcrossScenesTakesTheLayoutAlong) {
    edit_and_undo(K::ProjectTimelineMove{rel("s2", 2), {{"s1", "v-cam"}, {"s2", "v2"}}}, [&](const Project& p) {
        EXPECT_FALSE(find(p, "s1", "v-cam"));
        EXPECT_FALSE(find(p, "s1", "l1"));
        ASSERT_TRUE(find(p, "s2", "v-cam"));
        EXPECT_DOUBLE_EQ(find(p, "s2", "v-cam")->start, 2.0);
        EXPECT_EQ(find(p, "s2", "v-cam")->group, std::optional<std::string>("g"));
        EXPECT_DOUBLE_EQ(find(p, "s2", "l1")->start, 4.0);
        EXPECT_DOUBLE_EQ(find(p, "s2", "v2")->start, 0.0);  // another scene's entry stays
    });
}

TEST_F(Commands, MoveFailures) {
    const std::vector<std::pair<CommandKind, std::string>> cases = {
        {K::ProjectTimelineMove{at(1), {}}, "No selection provided for move operation"},
        {K::ProjectTimelineMove{at(1), {{"nope", "x"}}}, "Scene not found: nope"},
        {K::ProjectTimelineMove{at(1), {{"s1", "x"}}}, "No segments found in scene: s1"},
        {K::ProjectTimelineMove{at(16), {{"s1", "l1"}}},
         "No scene found in position: Absolute { project_time: 16.0 }"},
    };
    for (const auto& [kind, message] : cases) {
        auto done = run(kind);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), message);
    }
    EXPECT_EQ(project(), before);
}

TEST_F(Commands, AddATakeWithItsPairs) {
    edit_and_undo(
        K::ProjectTimelineTakeAddToScene{"s1", "t1", false},
        [&](const Project& p) {
            const auto& segs = p.scenes.at("s2").timeline.segments;
            ASSERT_EQ(segs.size(), 4u);
            std::optional<std::string> group;
            std::vector<std::string> collapse;
            for (const auto& [id, s] : segs) {
                if (id == "v2") continue;
                EXPECT_EQ(s.start, 0.0);
                EXPECT_DOUBLE_EQ(s.duration, 20.0);
                ASSERT_TRUE(s.group);
                if (group) {
                    EXPECT_EQ(*group, *s.group);
                }
                group = s.group;
                if (const auto* v = s.kind.get_if<SK::VideoClip>()) {
                    EXPECT_EQ(v->scene_id, "s1");
                    if (v->content_kind == VideoContentKind::Camera) collapse.push_back(v->collapse_group_id.value_or("-"));
                    if (v->content_kind == VideoContentKind::Screen) {
                        EXPECT_FALSE(v->collapse_group_id);
                    }
                } else {
                    const auto* a = s.kind.get_if<SK::AudioClip>();
                    EXPECT_EQ(a->content_kind, AudioContentKind::Microphone);
                    collapse.push_back(a->collapse_group_id.value_or("+"));
                }
            }
            ASSERT_EQ(collapse.size(), 2u);
            EXPECT_EQ(collapse[0], collapse[1]);
        },
        SceneScope{"p", "s2"});
}

TEST_F(Commands, AddATakeReplacingTheMatchingOnes) {
    edit_and_undo(
        K::ProjectTimelineTakeAddToScene{"s1", "t1", true},
        [&](const Project& p) {
            const auto& segs = p.scenes.at("s1").timeline.segments;
            EXPECT_EQ(segs.size(), 5u);
            EXPECT_FALSE(find(p, "s1", "v-cam"));
            EXPECT_TRUE(find(p, "s1", "l1"));
            EXPECT_TRUE(find(p, "s1", "z1"));
        },
        SceneScope{"p", "s1"});
}

TEST_F(Commands, AddATakeFailures) {
    const std::vector<std::tuple<CommandKind, Scope, std::string>> cases = {
        {K::ProjectTimelineTakeAddToScene{"s1", "t1", false}, ProjectScope{"p"}, "Expected a scene scope for take add command"},
        {K::ProjectTimelineTakeAddToScene{"s1", "t1", false}, SceneScope{"p", "x"}, "Target scene not found"},
        {K::ProjectTimelineTakeAddToScene{"x", "t1", false}, SceneScope{"p", "s1"}, "Source scene not found"},
        {K::ProjectTimelineTakeAddToScene{"s1", "x", false}, SceneScope{"p", "s1"}, "Source take not found"},
    };
    for (const auto& [kind, scope, message] : cases) {
        auto done = run(kind, scope);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), message);
    }
}

TEST_F(Commands, TranscriptEdit) {
    edit_and_undo(K::ProjectTimelineTranscriptionChangeText{range(0, 2), Sel{{"s1", "a-mic"}}, "uno dos"},
                  [&](const Project& p) {
                      const auto& tokens = mic_tokens(p);
                      ASSERT_EQ(tokens.size(), 4u);
                      EXPECT_EQ(tokens[0], token("uno", 0.0, 1.0));
                      EXPECT_EQ(tokens[1], token("dos", 1.0, 2.0));
                      EXPECT_EQ(tokens[2], token("three", 2.0, 3.0));
                  });
}

TEST_F(Commands, LayoutForARange) {
    edit_and_undo(K::ProjectTimelineLayoutUpdateForRange{range(5, 7), fullscreen(VideoContentKind::Screen, 0), std::nullopt},
                  [&](const Project& p) {
                      ASSERT_EQ(p.timeline_selection.size(), 1u);
                      const auto* made = find(p, "s1", p.timeline_selection[0].segment_id);
                      ASSERT_TRUE(made);
                      EXPECT_DOUBLE_EQ(made->start, 5.0);
                      EXPECT_DOUBLE_EQ(made->duration, 2.0);
                      EXPECT_TRUE(made->edited);
                  });
}

TEST_F(Commands, LayoutForARangeCutsTheOneThere) {
    edit_and_undo(K::ProjectTimelineLayoutUpdateForRange{range(2.5, 3), std::nullopt, std::nullopt},
                  [&](const Project& p) {
                      EXPECT_DOUBLE_EQ(find(p, "s1", "l1")->duration, 0.5);
                      EXPECT_EQ(p.scenes.at("s1").timeline.segments.size(), 6u);  // the rest of l1 under a new id
                  });
}

TEST_F(Commands, ZoomForARangeAndForTheSelection) {
    edit_and_undo(K::ProjectTimelineScreenZoomCreateForRange{range(6, 8), ScreenZoom{1.5, std::nullopt}},
                  [&](const Project& p) { EXPECT_EQ(p.scenes.at("s1").timeline.segments.size(), 6u); });
    ScreenZoomUpdate update;
    update.zoom_factor = 3.0;
    edit_and_undo(K::ProjectTimelineScreenZoomUpdateForSelection{{{"s1", "z1"}}, update}, [&](const Project& p) {
        const auto& zoom = find(p, "s1", "z1")->kind.get_if<SK::ScreenZoom>()->screen_zoom;
        EXPECT_EQ(zoom->zoom_factor, 3.0);
    });
}

// A second segment of the microphone media lies outside the range: it is dropped, so the
// whole text goes to the one segment that plays in the range.
class TranscriptOutsideTheRange : public Commands {
protected:
    void adjust(Project& p) override {
        const std::string id = "a-mic2";
        p.scenes.at("s2").timeline.segments.insert_or_assign(
            id, segment(id, 0.0, 4.0, audio("s1", "t1", "mic", AudioContentKind::Microphone, 4.0)));
    }
};

TEST_F(TranscriptOutsideTheRange, TargetIsDropped) {
    edit_and_undo(
        K::ProjectTimelineTranscriptionChangeText{range(0, 2), Sel{{"s1", "a-mic"}, {"s2", "a-mic2"}}, "uno dos"},
        [&](const Project& p) {
            const auto& tokens = mic_tokens(p);
            ASSERT_EQ(tokens.size(), 4u);
            EXPECT_EQ(tokens[0].text, "uno");
            EXPECT_EQ(tokens[1].text, "dos");
            EXPECT_EQ(tokens[3].text, "four");
        });
}

}  // namespace

namespace {

// The microphone media also plays, from 0 s, in a segment of s2: a range over the end of
// s1 and the start of s2 gives two targets on the one media, edited one after the other
// into one patch. The first segment is named twice and still makes one target.
class TranscriptTwoTargetsOneMedia : public Commands {
protected:
    void adjust(Project& p) override {
        const std::string id = "a-mic2";
        p.scenes.at("s2").timeline.segments.insert_or_assign(
            id, segment(id, 0.0, 4.0, audio("s1", "t1", "mic", AudioContentKind::Microphone, 0.0)));
    }
};

TEST_F(TranscriptTwoTargetsOneMedia, OnePatchHoldsBothEdits) {
    const CommandKind kind = K::ProjectTimelineTranscriptionChangeText{
        range(2, 12), Sel{{"s1", "a-mic"}, {"s2", "a-mic2"}, {"s1", "a-mic"}}, "a b c d e"};
    auto done = run(kind);
    ASSERT_TRUE(done) << done.error().message();
    const auto media_patches = std::count_if(done->begin(), done->end(), [](const GenericPatchRecord& r) {
        return r.patch->kind.get_if<MediaPatch>() != nullptr;
    });
    EXPECT_EQ(media_patches, 1);
    // 8 s of a-mic and 2 s of a-mic2 share five words 4 to 1: "a b c d" over three and
    // four (2 s to 4 s of the media), then "e" over one and two (0 s to 2 s).
    const Project after = project();
    const auto& tokens = mic_tokens(after);
    const std::vector<TranscriptionToken> expected = {token("e", 0.0, 2.0), token("a", 2.0, 2.5),
                                                      token("b", 2.5, 3.0), token("c", 3.0, 3.5),
                                                      token("d", 3.5, 4.0)};
    EXPECT_EQ(tokens, expected);
    ASSERT_TRUE(undo());
    EXPECT_EQ(project(), before);
}

}  // namespace
