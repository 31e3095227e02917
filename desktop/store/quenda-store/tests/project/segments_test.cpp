// Commands on the segments of scene timelines and on takes and media: the selection and
// range, audio filter settings, deleting contents, takes, media and clip offsets.

#include "fixture.hpp"

#include "project_reducer.hpp"

namespace {

using namespace quenda::store;
using namespace quenda::store::testing;
using quenda::log::Level;

// A patch that replaces the selection as a whole. The list is everything selected afterwards, not
// the entries added or removed, and it is matched in order. An empty list clears the selection.
#define SELECTION(list) \
    R"([{"kind":{"__patch_kind":"Project","timeline_selection":[)" list R"(]},"scope":{"kind":"Project","project_id":"p"}}])"

// Group members are appended after the requested entries in timeline order, even from other
// scenes: a1 brings in v1 and then a2. Add drops repeats and does not pull in the partners of v1,
// which was selected already. Xor expands first: a2 becomes a2, v1, a1; the selected v1 drops out
// and the other two are appended. It compares with the selection as it was before the command, so
// a second z1 does not cancel the first. Select all follows the order in which the fixture
// inserted the segments, not their ids.
TEST(ProjectSelection, Table) {
    // Selected before: s1/v1. Group g1: s1/v1, s1/a1, s2/a2.
    run_project_table(project_root(), {
        {"update without group selection", R"({"kind":{"kind":"project.timeline_selection.update","selection":[{"scene_id":"s1","segment_id":"a1"}],"prevent_group_selection":true},"scope":{"kind":"Project","project_id":"p"}})",
         SELECTION(R"({"scene_id":"s1","segment_id":"a1"})")},
        {"update selects the group", R"({"kind":{"kind":"project.timeline_selection.update","selection":[{"scene_id":"s1","segment_id":"a1"}],"prevent_group_selection":false},"scope":{"kind":"Project","project_id":"p"}})",
         SELECTION(R"({"scene_id":"s1","segment_id":"a1"},{"scene_id":"s1","segment_id":"v1"},{"scene_id":"s2","segment_id":"a2"})")},
        {"update with ids that name nothing keeps them", R"({"kind":{"kind":"project.timeline_selection.update","selection":[{"scene_id":"zz","segment_id":"a1"}]},"scope":{"kind":"Project","project_id":"p"}})",
         SELECTION(R"({"scene_id":"zz","segment_id":"a1"})")},
        {"add of a selected entry", R"({"kind":{"kind":"project.timeline_selection.add","selection":[{"scene_id":"s1","segment_id":"z1"},{"scene_id":"s1","segment_id":"z1"}]},"scope":{"kind":"Project","project_id":"p"}})",
         SELECTION(R"({"scene_id":"s1","segment_id":"v1"},{"scene_id":"s1","segment_id":"z1"})")},
        {"xor of a grouped entry whose partner is selected",
         R"({"kind":{"kind":"project.timeline_selection.xor","selection":[{"scene_id":"s2","segment_id":"a2"}]},"scope":{"kind":"Project","project_id":"p"}})",
         SELECTION(R"({"scene_id":"s2","segment_id":"a2"},{"scene_id":"s1","segment_id":"a1"})")},
        {"xor of the same unselected entry twice appends it twice",
         R"({"kind":{"kind":"project.timeline_selection.xor","selection":[{"scene_id":"s1","segment_id":"z1"},{"scene_id":"s1","segment_id":"z1"}]},"scope":{"kind":"Project","project_id":"p"}})",
         SELECTION(R"({"scene_id":"s1","segment_id":"v1"},{"scene_id":"s1","segment_id":"z1"},{"scene_id":"s1","segment_id":"z1"})")},
        {"select all", R"({"kind":{"kind":"project.timeline_selection.select_all"},"scope":{"kind":"Project","project_id":"p"}})",
         SELECTION(R"({"scene_id":"s1","segment_id":"v1"},{"scene_id":"s1","segment_id":"a1"},{"scene_id":"s1","segment_id":"l1"},{"scene_id":"s1","segment_id":"z1"},)"
                   R"({"scene_id":"s2","segment_id":"a2"},{"scene_id":"s2","segment_id":"v2"},{"scene_id":"s2","segment_id":"x2"})")},
        {"range cleared", R"({"kind":{"kind":"project.timeline_range.update","range":null},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","timeline_range":null},"scope":{"kind":"Project","project_id":"p"}}])"},
        {"range set", R"({"kind":{"kind":"project.timeline_range.update","range":{"start":{"kind":"Absolute","project_time":1.0},"end":{"kind":"Relative","scene_id":"s2","scene_time":0.5},"source":null}},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","timeline_range":{"start":{"kind":"Absolute","project_time":1.0},"end":{"kind":"Relative","scene_id":"s2","scene_time":0.5},"source":null}},"scope":{"kind":"Project","project_id":"p"}}])"},
    });
}

// A selection may hold the same entry more than once, as the double xor in the table above shows.
// Taking out only the first copy of z1 would leave it selected after a toggle that was meant to
// remove it.
TEST(ProjectSelection, XorRemovesEveryCopyOfASelectedEntry) {
    const Root root = project_root([](Project& p) {
        p.timeline_selection = {{"s1", "z1"}, {"s1", "l1"}, {"s1", "z1"}};
    });
    run_project_table(root, {
        {"xor", R"({"kind":{"kind":"project.timeline_selection.xor","selection":[{"scene_id":"s1","segment_id":"z1"}]},"scope":{"kind":"Project","project_id":"p"}})",
         SELECTION(R"({"scene_id":"s1","segment_id":"l1"})")},
    });
    // The fixture's selection still names s1/v1 although the timelines are now empty. Select all
    // must therefore write an empty list; giving no patch would keep the stale entry.
    const Root empty = project_root([](Project& p) {
        for (auto& [id, scene] : p.scenes) scene.timeline.segments = {};
    });
    run_project_table(empty, {
        {"select all without segments", R"({"kind":{"kind":"project.timeline_selection.select_all"},"scope":{"kind":"Project","project_id":"p"}})", SELECTION("")},
    });
}

// Calls the expansion directly, since the commands around it can drop or reorder entries. Repeats
// in the input are kept as they came. Only members not yet in the list are appended: of group g1,
// v1 and a2 are there, so just a1 follows, and only once despite three grouped entries.
TEST(ProjectSelection, ExpandAppendsEachGroupMemberOnce) {
    // The project is copied on purpose. project_root() returns a temporary, and a reference into
    // it would dangle after this statement.
    const Project p = project_root().projects.find("p")->second;
    const auto expanded = project::expand_selection_groups(p, {{"s2", "a2"}, {"s1", "v1"}, {"s2", "a2"}});
    EXPECT_EQ(expanded, (std::vector<TimelineSelection>{{"s2", "a2"}, {"s1", "v1"}, {"s2", "a2"}, {"s1", "a1"}}));
}

// A patch that replaces the whole kind of one segment, so the pattern has to account for the
// untouched fields too. The outer "kind" belongs to the patch and the inner one to the segment.
// The word inside the raw strings is plain text; only the bare kind between them is the macro's
// argument.
#define SEGMENT_KIND(scene, id, kind)                                             \
    R"({"kind":{"__patch_kind":"SceneTimelineSegment","kind":)" kind R"(},)"     \
    R"("scope":{"kind":"SceneTimelineSegment","project_id":"p","scene_id":")" scene \
    R"(","scene_timeline_segment_id":")" id R"("}})"

// The fixture's microphone clips start at volume 0.5, so the strength row can show that the old
// volume survives. Zero and false are stored as real values and not turned into null, which stands
// for a setting never made. Entries are handled one by one: a missing segment does not stop those
// after it, and a repeated one gives two equal patches. Groups are not expanded here, so changing
// a1 leaves its partner a2 alone.
TEST(ProjectAudio, Table) {
    run_project_table(project_root(), {
        {"no selection", R"({"kind":{"kind":"project.timeline.audio.volume.update","volume":1.5,"selection":[]},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
        {"a video clip is skipped", R"({"kind":{"kind":"project.timeline.audio.volume.update","volume":1.5,"selection":[{"scene_id":"s1","segment_id":"v1"}]},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
        {"volume zero, the rest of the kind kept; a missing segment between",
         R"({"kind":{"kind":"project.timeline.audio.volume.update","volume":0.0,"selection":[{"scene_id":"s1","segment_id":"a1"},{"scene_id":"s1","segment_id":"ghost"},{"scene_id":"s2","segment_id":"a2"}]},"scope":{"kind":"Project","project_id":"p"}})",
         "[" SEGMENT_KIND("s1", "a1", R"({"kind":"AudioClip","scene_id":"s1","take_id":"t1","clip_id":"c2","clip_start":0.0,"collapse_group_id":null,"volume_filter":0.0,"noise_cancelling_filter":null,"noise_cancelling_mode":null,"content_kind":{"kind":"Microphone"},"voice_enhancement_filter":null})") ","
         SEGMENT_KIND("s2", "a2", R"({"kind":"AudioClip",**"volume_filter":0.0,**})") "]"},
        {"strength", R"({"kind":{"kind":"project.timeline.audio.noise_cancelling.strength.update","strength":0.8,"selection":[{"scene_id":"s1","segment_id":"a1"}]},"scope":{"kind":"Project","project_id":"p"}})",
         "[" SEGMENT_KIND("s1", "a1", R"({"kind":"AudioClip",**"volume_filter":0.5,"noise_cancelling_filter":0.8,"noise_cancelling_mode":null,**})") "]"},
        {"mode", R"({"kind":{"kind":"project.timeline.audio.noise_cancelling.mode.update","mode":{"kind":"Quality"},"selection":[{"scene_id":"s1","segment_id":"a1"}]},"scope":{"kind":"Project","project_id":"p"}})",
         "[" SEGMENT_KIND("s1", "a1", R"({"kind":"AudioClip",**"noise_cancelling_filter":null,"noise_cancelling_mode":{"kind":"Quality"},**})") "]"},
        {"voice enhancement off, twice for the same segment",
         R"({"kind":{"kind":"project.timeline.audio.voice_enhancement.update","voice_enhancement":false,"selection":[{"scene_id":"s1","segment_id":"a1"},{"scene_id":"s1","segment_id":"a1"}]},"scope":{"kind":"Project","project_id":"p"}})",
         "[" SEGMENT_KIND("s1", "a1", R"({"kind":"AudioClip",**"voice_enhancement_filter":false})") ","
         SEGMENT_KIND("s1", "a1", R"({"kind":"AudioClip",**"voice_enhancement_filter":false})") "]"},
    });
}

// Of the three entries, the first names an unknown scene, the second an unknown segment, and the
// third a screen zoom, which exists but is not audio. The first two are logged and the third is
// skipped without a word. Comparing the full list of warnings also proves that there are no
// others.
TEST(ProjectAudio, WarningsNameTheMissingId) {
    struct Case {
        const char* kind;
        const char* words;
    };
    const Store store{project_root(), 0};
    // Each kind holds the quoted command name together with its own argument, because the text
    // built below goes straight on with the selection. The words are how the log message names the
    // setting.
    for (const Case& c : std::vector<Case>{{R"("project.timeline.audio.volume.update","volume":1.0)", "volume"},
                                           {R"("project.timeline.audio.noise_cancelling.strength.update","strength":1.0)", "noise cancelling strength"},
                                           {R"("project.timeline.audio.noise_cancelling.mode.update","mode":{"kind":"Auto"})", "noise cancelling mode"},
                                           {R"("project.timeline.audio.voice_enhancement.update","voice_enhancement":true)", "voice enhancement"}}) {
        // Created inside the loop, so each command is checked against its own messages only. It
        // has to exist before the command runs, or the warnings would be missed.
        quenda::testing::LogCapture logs;
        auto patches = command_to_patches(store, command(std::string(R"({"kind":{"kind":)") + c.kind +
                                                         R"(,"selection":[{"scene_id":"zz","segment_id":"a1"},{"scene_id":"s1","segment_id":"gone"},{"scene_id":"s1","segment_id":"z1"}]},"scope":{"kind":"Project","project_id":"p"}})"));
        ASSERT_TRUE(patches);
        // Entries that cannot be used are no failure: the command succeeds and changes nothing.
        EXPECT_EQ(text(*patches), "[]");
        const std::string prefix = std::string("Received timeline audio ") + c.words + " update, but ";
        EXPECT_EQ(project_logs(logs, Level::Warn), (std::vector<std::string>{prefix + "scene was not found zz",
                                                                             prefix + "audio segment was not found gone"}));
    }
}

TEST(ProjectContents, Delete) {
    // The start of a patch that empties one scene's timeline. It stops inside the scene id, so
    // each use adds the id, its closing quote and the remaining braces.
    const char* kTimelineReset = R"({"kind":{"__patch_kind":"Scene","timeline":{"segments":{}}},"scope":{"kind":"Scene","project_id":"p","scene_id":")";
    // The expected text of the last row is a temporary string, and Case keeps only a pointer to
    // it. It lives until the whole call has ended, so the rows must stay inside the call; moved
    // into a variable first, they would point to freed memory. Takes are removed scene by scene,
    // each removal followed by the reset of that timeline. s3 has no takes and gets only the
    // reset.
    run_project_table(project_root(), {
        {"media only", R"({"kind":{"kind":"project.contents.delete","delete_medias":true,"delete_takes":false},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","medias_mremove":["m1","m2"]},"scope":{"kind":"Project","project_id":"p"}}])"},
        {"neither", R"({"kind":{"kind":"project.contents.delete","delete_medias":false,"delete_takes":false},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
        {"takes: removal where there are takes, every timeline reset",
         R"({"kind":{"kind":"project.contents.delete","delete_medias":false,"delete_takes":true},"scope":{"kind":"Project","project_id":"p"}})",
         (std::string(R"([{"kind":{"__patch_kind":"Scene","takes_mremove":["t1","t2"]},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}},)") +
          kTimelineReset + R"(s1"}},)" +
          R"({"kind":{"__patch_kind":"Scene","takes_mremove":["t3"]},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}},)" +
          kTimelineReset + R"(s2"}},)" + kTimelineReset + R"(s3"}}])").c_str()},
    });
    // Both: the media first, then per scene its takes and its timeline; scenes and their
    // scripts stay.
    StoreManager manager;
    // The table compares patches and their undo; this run looks at the state the command leaves in
    // the store.
    manager.store()->blocking_write()->root = project_root();
    ASSERT_TRUE(quenda::rt::block_on(handle_command(manager, command(R"({"kind":{"kind":"project.contents.delete","delete_medias":true,"delete_takes":true},"scope":{"kind":"Project","project_id":"p"}})"))));
    const Store after = quenda::rt::block_on(view::snapshot(manager.store()));
    // Kept in a variable because the reference below points into it and is used until the sources
    // are compared.
    const Root start = project_root();
    const Project& before = start.projects.find("p")->second;
    const Project& p = after.root.projects.find("p")->second;
    EXPECT_TRUE(p.medias.empty());
    // Stops the test if scenes were lost, since the loop below dereferences find() for each
    // earlier id without checking the result.
    ASSERT_EQ(p.scenes.size(), before.scenes.size());
    for (const auto& [id, scene] : before.scenes) {
        SCOPED_TRACE(id);
        const Scene& now = p.scenes.find(id)->second;
        EXPECT_EQ(now.id, scene.id);
        EXPECT_EQ(now.seq, scene.seq);
        EXPECT_EQ(now.name, scene.name);
        EXPECT_EQ(now.script, scene.script);
        EXPECT_TRUE(now.takes.empty());
        EXPECT_TRUE(now.timeline.segments.empty());
    }
    // Sources are not contents: deleting takes and media leaves the recording setup as it was.
    EXPECT_EQ(p.sources, before.sources);

    // With both flags set but nothing to delete, no patch is written at all, not even one with an
    // empty list of media.
    const Root bare = project_root([](Project& p) {
        p.scenes = {};
        p.medias = {};
    });
    run_project_table(bare, {
        {"both on an empty project", R"({"kind":{"kind":"project.contents.delete","delete_medias":true,"delete_takes":true},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
    });
}

// A segment goes with a take only if both its scene id and its take id match. Deleting s1/t1
// removes v1 and a1, and a2 on s2 as well, since it plays s1/t1. x2 stays, because it names t1
// under s2. Deleting s2/t1 does the reverse: no such take exists, so x2 goes and no takes_mremove
// follows. The scene id is checked before the take id, so a project scope reports the missing
// scene.
TEST(ProjectTakes, Table) {
    // A created take needs a scene to live in; with a project scope only its media are stored, and
    // of the two "m9" entries the later, with duration 2.0, wins. The offset command finds clips
    // by media across all scenes: c1 and c3 play m1 and get one patch each, while c2 plays m2 and
    // is left alone. The offset may be negative.
    run_project_table(project_root(), {
        {"take created without media", R"({"kind":{"kind":"take.create","take":{"id":"t9","name":null,"started_at":1.0,"ended_at":null,"clips":{}},"medias":[]},"scope":{"kind":"Scene","project_id":"p","scene_id":"s3"}})",
         R"([{"kind":{"__patch_kind":"Scene","takes_minsert":{"t9":{**}}},"scope":{"kind":"Scene","project_id":"p","scene_id":"s3"}}])"},
        {"take with a project scope: media only, the later of one id",
         R"({"kind":{"kind":"take.create","take":{"id":"t9","name":null,"started_at":1.0,"ended_at":null,"clips":{}},"medias":[{"id":"m9","tracks":[],"status":{"kind":"Ready"},"duration":1.0},{"id":"m9","tracks":[],"status":{"kind":"Ready"},"duration":2.0}]},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","medias_minsert":{"m9":{"id":"m9",**"duration":2.0,**}}},"scope":{"kind":"Project","project_id":"p"}}])"},
        {"take deleted with a scene scope", R"({"kind":{"kind":"take.delete"},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}})",
         "!No take id in scope for take delete command"},
        {"take deleted with a project scope", R"({"kind":{"kind":"take.delete"},"scope":{"kind":"Project","project_id":"p"}})",
         "!No scene id in scope for take delete command"},
        {"take deleted without a scope never reaches the project", R"({"kind":{"kind":"take.delete"}})", "[]"},
        {"take deleted: its segments on every scene, then the take",
         R"({"kind":{"kind":"take.delete"},"scope":{"kind":"Take","project_id":"p","scene_id":"s1","take_id":"t1"}})",
         R"([{"kind":{"__patch_kind":"SceneTimeline","segments_mremove":["v1","a1"]},"scope":{"kind":"SceneTimeline","project_id":"p","scene_id":"s1"}},)"
         R"({"kind":{"__patch_kind":"SceneTimeline","segments_mremove":["a2"]},"scope":{"kind":"SceneTimeline","project_id":"p","scene_id":"s2"}},)"
         R"({"kind":{"__patch_kind":"Scene","takes_mremove":["t1"]},"scope":{"kind":"Scene","project_id":"p","scene_id":"s1"}}])"},
        {"take named by a clip scope", R"({"kind":{"kind":"take.delete"},"scope":{"kind":"Clip","scene_id":"s2","take_id":"t3","project_id":"p","clip_id":"c3"}})",
         R"([{"kind":{"__patch_kind":"SceneTimeline","segments_mremove":["v2"]},"scope":{"kind":"SceneTimeline","project_id":"p","scene_id":"s2"}},)"
         R"({"kind":{"__patch_kind":"Scene","takes_mremove":["t3"]},"scope":{"kind":"Scene","project_id":"p","scene_id":"s2"}}])"},
        {"a take id of no take still removes its segments", R"({"kind":{"kind":"take.delete"},"scope":{"kind":"Take","project_id":"p","scene_id":"s2","take_id":"t1"}})",
         R"([{"kind":{"__patch_kind":"SceneTimeline","segments_mremove":["x2"]},"scope":{"kind":"SceneTimeline","project_id":"p","scene_id":"s2"}}])"},
        {"media created or replaced whole", R"({"kind":{"kind":"media.create","media":{"id":"m1","tracks":[],"status":{"kind":"Ready"}}},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Project","medias_minsert":{"m1":{"id":"m1","tracks":[],"status":{"kind":"Ready"},**}}},"scope":{"kind":"Project","project_id":"p"}}])"},
        {"start offsets of every clip of a media", R"({"kind":{"kind":"clip.start_offset.update_all_for_media","start_offset":-2.5,"media_id":"m1"},"scope":{"kind":"Project","project_id":"p"}})",
         R"([{"kind":{"__patch_kind":"Clip","start_offset":-2.5},"scope":{"kind":"Clip","scene_id":"s1","take_id":"t1","project_id":"p","clip_id":"c1"}},)"
         R"({"kind":{"__patch_kind":"Clip","start_offset":-2.5},"scope":{"kind":"Clip","scene_id":"s2","take_id":"t3","project_id":"p","clip_id":"c3"}}])"},
        {"a media no clip plays", R"({"kind":{"kind":"clip.start_offset.update_all_for_media","start_offset":1.0,"media_id":"zz"},"scope":{"kind":"Project","project_id":"p"}})", "[]"},
    });
}

}  // namespace
