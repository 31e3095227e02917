// The dispatch: project cases first, then the project's nested nodes; timeline edits go to
// their own entry; a failed case leaves no patch of the command.

#include "fixture.hpp"

#include <quenda/store/layout.hpp>

namespace {

using namespace quenda::store;
using namespace quenda::store::testing;

TEST(ProjectDispatch, Table) {
    run_project_table(project_root(), {
        {"a project id that names no project", R"({"kind":{"kind":"advice.create","advice":{"id":"a","message":null,"element_tour_id":null}},"scope":{"kind":"Project","project_id":"zz"}})", "[]"},
        {"scene name with a scene scope reaches the scene", R"({"kind":{"kind":"project.scene.name.update","name":"N"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})",
         R"([{"kind":{"__patch_kind":"Scene","name":"N"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}}])"},
        {"scene name with a project scope", R"({"kind":{"kind":"project.scene.name.update","name":"N"},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
        {"a case that changes nothing still reaches the nested nodes",
         R"({"kind":{"kind":"advice.close","id":"zz"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})", "[]"},
        {"take created with a scene scope: the media first, then the take",
         R"({"kind":{"kind":"take.create","take":{"id":"t9","name":null,"started_at":1.0,"ended_at":null,"clips":{}},"medias":[{"id":"m9","tracks":[],"status":{"kind":"Ready"}}]},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}})",
         R"([{"kind":{"__patch_kind":"Project","medias_minsert":{"m9":{**}}},"scope":{"kind":"Project","project_id":"p"}},)"
         R"({"kind":{"__patch_kind":"Scene","takes_minsert":{"t9":{**}}},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}}])"},
    });
}

TEST(ProjectDispatch, TimelineEditsReachTheirCases) {
    struct Case {
        const char* kind;
        const char* error;  // null: success without a patch
    };
    const Case cases[] = {
        {R"({"kind":"project.timeline.take.add_to_scene","take_scene_id":"s1","take_id":"t1","replace_matching":false})",
         "Expected a scene scope for take add command"},
        {R"({"kind":"project.timeline.delete","selection":[]})", nullptr},
        {R"({"kind":"project.timeline.screen_zoom.apply_hints","hints":[]})", nullptr},
    };
    const Store store{project_root(), 0};
    for (const Case& k : cases) {
        auto c = command(std::string(R"({"kind":)") + k.kind + R"(,"scope":{"kind":"Project","project_id":"p"}})");
        auto patches = command_to_patches(store, c);
        if (k.error) {
            ASSERT_FALSE(patches) << k.kind;
            EXPECT_EQ(patches.error().message(), k.error);
        } else {
            ASSERT_TRUE(patches) << k.kind << ": " << patches.error().message();
            EXPECT_TRUE(patches->empty()) << k.kind;
        }
    }
}

TEST(AudioLayerKey, Table) {
    struct Case {
        std::optional<AudioContentKind> kind;
        std::int32_t index;
        const char* key;
    };
    for (const Case& c : std::vector<Case>{{AudioContentKind::Microphone, 0, "Microphone:0"},
                                           {std::nullopt, 0, "Audio:0"},
                                           {std::nullopt, 1, "Audio:1"},
                                           {AudioContentKind::Microphone, 12, "Microphone:12"},
                                           {std::nullopt, -1, "Audio:-1"}}) {
        EXPECT_EQ(audio_layer_key(c.kind, c.index), c.key);
    }
}

}  // namespace
