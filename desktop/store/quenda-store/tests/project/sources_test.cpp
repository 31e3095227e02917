// The render target with the refit of aspect-locked custom layout sources, and project
// sources switched off or bound.

#include "fixture.hpp"

#include <cmath>

namespace {

using namespace quenda::store;
using namespace quenda::store::testing;
using quenda::log::Level;

// Runs each row's command against the fixture project and compares the resulting patches with the
// expected text, where ** stands for output the row leaves open. The old frame is 1920x1080, so a
// locked source of ratios 0.5 x 0.5 covers 960x540 pixels. At 1080x1920 it keeps width ratio 0.5,
// which is 540 pixels; its height becomes 540 / (960/540) = 303.75 pixels, or 303.75 / 1920 =
// 0.158203125. The second source of "l1" stays at 0.2 x 0.3. An unchanged size still yields the
// scene patch, while a zero width is stored in the project and yields no scene patch.
TEST(ProjectRenderTarget, Table) {
    run_project_table(project_root(), {
        {"portrait: the locked source keeps its shape",
         R"({"kind":{"kind":"project.render_target.update","target":{"template":null,"width":1080,"height":1920}},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","render_target":{"template":null,"width":1080,"height":1920}},"scope":{"kind":"Project","project_id":"p"}},)"
         R"({"kind":{"__patch_kind":"SceneTimeline","segments_minsert":{"l1":{"id":"l1",**"width_ratio":0.5,"height_ratio":0.158203125,**"width_ratio":0.2,"height_ratio":0.3,**}}},)"
         R"("scope":{"kind":"SceneTimeline","project_id":"p","scene_id":"s1"}}])"},
        {"the same size still refits",
         R"({"kind":{"kind":"project.render_target.update","target":{"template":"youtube","width":1920,"height":1080}},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","render_target":{**}},"scope":{"kind":"Project","project_id":"p"}},)"
         R"({"kind":{"__patch_kind":"SceneTimeline","segments_minsert":{"l1":{"id":"l1",**"width_ratio":0.5,"height_ratio":0.5,**}}},**}])"},
        {"a zero width refits nothing",
         R"({"kind":{"kind":"project.render_target.update","target":{"template":null,"width":0,"height":1080}},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","render_target":{"template":null,"width":0,"height":1080}},"scope":{"kind":"Project","project_id":"p"}}])"},
    });
}

// The log line carries the numbers of the whole refit, so a change in the arithmetic or in the
// number formatting shows up here. Comparing the complete list of Info messages also proves that
// the other source of "l1", which is not refitted, logs nothing.
TEST(ProjectRenderTarget, LogsEachRefittedSource) {
    // The capture has to exist before the command runs, since the message is written while the
    // patches are being built.
    quenda::testing::LogCapture logs;
    const Store store{project_root(), 0};
    ASSERT_TRUE(command_to_patches(store, command(R"({"kind":{"kind":"project.render_target.update","target":{"template":null,"width":1080,"height":1920}},"scope":{"kind":"Project","project_id":"p"}})")));
    EXPECT_EQ(project_logs(logs, Level::Info),
              (std::vector<std::string>{
                  "Updating custom layout source to preserve aspect ratio - Previous: width_ratio=0.5, "
                  "height_ratio=0.5, width=960, height=540, aspect_ratio=1.7777777777777777 | New: "
                  "width_ratio=0.5, height_ratio=0.158203125, width=540, height=303.75"}));
}

// Two ways to reach a zero divisor: through the old frame, where width over height has no value,
// and through a source's own ratios in a sound frame. In both cases the command must succeed and
// store the new render target; what cannot be refitted is left out of the patches.
TEST(ProjectRenderTarget, ZeroSizesNeverReachTheState) {
    // Old frame of zero height, and locked sources with a zero ratio: nothing divides by zero.
    const Root root = project_root([](Project& p) {
        // The width stays as the fixture has it, so a zero height alone must be enough to stop the
        // refit.
        p.render_target.height = 0;
        auto& segments = p.scenes.find("s2")->second.timeline.segments;
        // The arguments after the index are width ratio, height ratio and the aspect lock. A width
        // of 0 gives an aspect ratio of 0, and dividing the new width by it would be 0/0; a height
        // of 0 would make the aspect ratio itself a division by zero. Both sources are locked, as
        // an unlocked one would not reach that arithmetic.
        segments.insert_or_assign("l2", segment("l2", 0, 1,
                                                custom_layout({custom_source(0, 0.0, 0.5, true),
                                                               custom_source(1, 0.5, 0.0, true)})));
    });
    const Store store{root, 0};
    auto patches = command_to_patches(store, command(R"({"kind":{"kind":"project.render_target.update","target":{"template":null,"width":1080,"height":1920}},"scope":{"kind":"Project","project_id":"p"}})"));
    ASSERT_TRUE(patches);
    // The one patch is the project's own. Even "l1" in s1, whose ratios are sound, gets no refit,
    // because its old pixel size cannot be worked out from a frame without height.
    EXPECT_EQ(patches->size(), 1u) << text(*patches);

    // The same two sources in the fixture's normal frame, so that the zero now comes from the
    // sources alone.
    const Root fine_frame = project_root([](Project& p) {
        auto& segments = p.scenes.find("s2")->second.timeline.segments;
        segments.insert_or_assign("l2", segment("l2", 0, 1,
                                                custom_layout({custom_source(0, 0.0, 0.5, true),
                                                               custom_source(1, 0.5, 0.0, true)})));
    });
    const Store fine{fine_frame, 0};
    patches = command_to_patches(fine, command(R"({"kind":{"kind":"project.render_target.update","target":{"template":null,"width":1080,"height":1920}},"scope":{"kind":"Project","project_id":"p"}})"));
    ASSERT_TRUE(patches);
    const std::string t = text(*patches);
    // The number of patches is not checked here, since "l1" in s1 can be refitted in this frame
    // and brings its own scene patch. What counts is that "l2" is missing: neither of its sources
    // changed, so the segment must not be written back.
    EXPECT_EQ(t.find("\"l2\""), std::string::npos) << t;
    EXPECT_EQ(t.find("NaN"), std::string::npos);
    EXPECT_EQ(t.find("inf"), std::string::npos);
}

// Pins down the shape of the result: the project patch first, then one timeline patch for each of
// s1, s2 and s3, holding just the segments in which a source changed.
TEST(ProjectRenderTarget, OnlyLockedCustomSourcesChangeOnePatchPerScene) {
    // s2: a full-screen layout, a custom layout without a locked source, and a custom layout
    // whose second locked source has no width (kept as it is while the first is refitted);
    // s3: one locked custom source. s1 keeps its "l1".
    const Root root = project_root([](Project& p) {
        auto& s2 = p.scenes.find("s2")->second.timeline.segments;
        s2.insert_or_assign("f2", segment("f2", 0, 1,
                                          SceneTimelineSegmentKind::Layout{LayoutKind{LayoutKind::Fullscreen{
                                              LayoutSource{VideoContentKind::Screen, 0}}}}));
        s2.insert_or_assign("u2", segment("u2", 0, 1, custom_layout({custom_source(0, 0.4, 0.4, false)})));
        // The first source covers 480x270 pixels of the old frame. In the new one it is 270 wide
        // and 151.875 high, and 151.875 / 1920 = 0.0791015625. The zero-width neighbour must not
        // stop this refit, nor be dropped from the layout.
        s2.insert_or_assign("k2", segment("k2", 0, 1,
                                          custom_layout({custom_source(0, 0.25, 0.25, true),
                                                         custom_source(1, 0.0, 0.5, true)})));
        p.scenes.find("s3")->second.timeline.segments.insert_or_assign(
            "k3", segment("k3", 0, 1, custom_layout({custom_source(0, 0.5, 0.5, true)})));
    });
    const GenericCommand cmd = command(R"({"kind":{"kind":"project.render_target.update","target":{"template":null,"width":1080,"height":1920}},"scope":{"kind":"Project","project_id":"p"}})");
    const Store store{root, 0};
    auto patches = command_to_patches(store, cmd);
    ASSERT_TRUE(patches);
    // Has to be an ASSERT: the loop below reads patches 1 to 3 by index.
    ASSERT_EQ(patches->size(), 4u) << text(*patches);
    EXPECT_TRUE(patches->at(0).kind.get_if<ProjectPatch>());
    // One row per scene patch, in the order the patches are expected; the ratios follow the order
    // of the layout's sources.
    struct Expected {
        const char* scene;
        const char* segment;
        std::vector<std::pair<double, double>> ratios;  // width and height of each source
    };
    const std::vector<Expected> expected = {
        {"s1", "l1", {{0.5, 0.158203125}, {0.2, 0.3}}},
        {"s2", "k2", {{0.25, 0.0791015625}, {0.0, 0.5}}},
        {"s3", "k3", {{0.5, 0.158203125}}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.segment);
        // Patch 0 is the project's, so row i belongs to patch i + 1.
        const GenericPatch& patch = patches->at(i + 1);
        const auto* timeline = patch.kind.get_if<SceneTimelinePatch>();
        ASSERT_TRUE(timeline);
        ASSERT_TRUE(patch.scope.scene_id());
        EXPECT_EQ(*patch.scope.scene_id(), e.scene);
        // For s2 this is the check that "f2" and "u2" were left out, as "k2" is the one segment
        // allowed there.
        ASSERT_EQ(timeline->segments_minsert.size(), 1u);
        const auto& [id, changed] = *timeline->segments_minsert.begin();
        EXPECT_EQ(id, e.segment);
        const auto* layout = changed.kind.get_if<SceneTimelineSegmentKind::Layout>();
        ASSERT_TRUE(layout && layout->layout_kind);
        const auto* custom = layout->layout_kind->get_if<LayoutKind::Custom>();
        ASSERT_TRUE(custom);
        // A segment is inserted whole, so sources that did not change must be present too. The
        // equal sizes also keep the indexing below in range.
        ASSERT_EQ(custom->sources.size(), e.ratios.size());
        for (std::size_t j = 0; j < e.ratios.size(); ++j) {
            // Exact comparison works because the refitted heights are sums of powers of two
            // (81/512 and 81/1024), and the other ratios are passed through untouched.
            EXPECT_EQ(custom->sources[j].width_ratio, e.ratios[j].first);
            EXPECT_EQ(custom->sources[j].height_ratio, e.ratios[j].second);
            // The refit changes the height alone and leaves the horizontal position where it was.
            EXPECT_EQ(custom->sources[j].x_ratio, 0.25);
        }
    }
    check_undo(root, cmd);
}

// All sources to be switched off travel in one project patch, each as a complete source with
// enabled set to false. A source whose device is available, or which is already disabled, is not
// listed, and when nothing remains to be switched off there is no patch at all.
TEST(ProjectSources, DisableInactive) {
    run_project_table(project_root(), {
        {"everything available", R"({"kind":{"kind":"project.sources.disable_inactive","is_camera_available":true,"is_microphone_available":true,"is_screen_available":true},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
        {"no camera", R"({"kind":{"kind":"project.sources.disable_inactive","is_camera_available":false,"is_microphone_available":true,"is_screen_available":true},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","sources_minsert":{"src-cam":{"id":"src-cam","seq":"O1","name":"src-cam","kind":{"kind":"Camera"},"enabled":false,**}}},"scope":{"kind":"Project","project_id":"p"}}])"},
        {"no screen: a window counts as a screen, a disabled one stays out",
         R"({"kind":{"kind":"project.sources.disable_inactive","is_camera_available":true,"is_microphone_available":true,"is_screen_available":false},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","sources_minsert":{"src-win":{"id":"src-win",**"enabled":false,**}}},"scope":{"kind":"Project","project_id":"p"}}])"},
        {"nothing available", R"({"kind":{"kind":"project.sources.disable_inactive","is_camera_available":false,"is_microphone_available":false,"is_screen_available":false},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","sources_minsert":{"src-cam":{**"enabled":false**},"src-mic":{**"enabled":false**},"src-win":{**"enabled":false**}}},"scope":{"kind":"Project","project_id":"p"}}])"},
    });
}

// Unlike the switching off above, each binding becomes its own patch, scoped to its project
// source, in the order of the command: src-mic comes before src-cam. A null source is written out
// as null, which clears the binding, whereas "ghost" leaves no patch and does not fail the
// command.
TEST(ProjectSources, BatchBinding) {
    run_project_table(project_root(), {
        {"no bindings", R"({"kind":{"kind":"project.source.binding.batch_update","bindings":[]},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
        {"a missing source is skipped, the others bound in order",
         R"({"kind":{"kind":"project.source.binding.batch_update","bindings":[{"project_source":"src-mic","source":"mic1"},{"project_source":"ghost","source":"x"},{"project_source":"src-cam","source":null}]},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"ProjectSource","binded_source":"mic1"},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"src-mic"}},)"
         R"({"kind":{"__patch_kind":"ProjectSource","binded_source":null},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"src-cam"}}])"},
    });
    // Created after the table has run, because the table also binds "ghost" and the check below
    // expects exactly one warning.
    quenda::testing::LogCapture logs;
    const Store store{project_root(), 0};
    ASSERT_TRUE(command_to_patches(store, command(R"({"kind":{"kind":"project.source.binding.batch_update","bindings":[{"project_source":"ghost","source":"x"}]},"scope":{"kind":"Project","project_id":"p"}})")));
    EXPECT_EQ(project_logs(logs, Level::Warn),
              (std::vector<std::string>{"Received source batch update, but project source was not found ghost"}));
}

}  // namespace
