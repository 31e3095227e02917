// Which node patches change what a project's database keeps.

#include <quenda/store/content.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace store = quenda::store;
using store::PatchKind;

// Runs a table of patches through store::project_content_changed and compares each verdict with
// the one written beside it. A row is built by with(), which sets fields on a default patch and
// wraps it in a PatchKind; cases() gathers the rows and the single test walks them in order. Rows
// come in three sorts: one field alone, an empty patch, and a saved field mixed with an unsaved
// one, which pins down how the two combine. The rows share no state, so they can be added or moved
// freely.
struct Case {
    // Printed when the row fails, as the assertion's own line is the same for the whole table. It
    // need not be unique: "project timeline" labels both a ProjectPatch row and a
    // ProjectTimelinePatch row.
    std::string what;
    // The patch's type matters as much as its fields: a render target set through ProjectPatch is
    // expected to count, while a width set through RenderTargetPatch is not.
    PatchKind kind;
    // The expected verdict. Rows fill this struct by position, so the order of its three fields
    // must match the order in the table.
    bool changed;
};

// P has to be named at the call because no argument reveals it, while F is deduced from the
// lambda. The lambdas take auto&, so they edit the patch built here and not a copy.
template <class P, class F>
PatchKind with(F set) {
    // Starts from the same default state as the "empty project patch" row, which expects false, so
    // a true verdict can come only from what set() writes.
    P patch;
    set(patch);
    // The type of P picks which kind of node the PatchKind holds, so one helper serves every patch
    // type in the table.
    return PatchKind(std::move(patch));
}

std::vector<Case> cases() {
    using store::ProjectPatch;
    using store::ScenePatch;
    using store::MediaPatch;
    // The braces form an initializer list, whose elements are copied into the vector, so Case and
    // the PatchKind in it must stay copyable. Calling emplace() with no argument gives a field a
    // default value: such rows check that being set is enough, whatever the value.
    std::vector<Case> out = {
        // A project: its saved fields and their map operations count ...
        {"project id", with<ProjectPatch>([](auto& p) { p.id = "p"; }), true},
        {"project name", with<ProjectPatch>([](auto& p) { p.name = "n"; }), true},
        {"project scenes", with<ProjectPatch>([](auto& p) { p.scenes.emplace(); }), true},
        {"project scene insert", with<ProjectPatch>([](auto& p) { p.scenes_minsert.insert_or_assign("s", store::Scene{}); }), true},
        {"project scene remove", with<ProjectPatch>([](auto& p) { p.scenes_mremove.push_back("s"); }), true},
        {"project sources", with<ProjectPatch>([](auto& p) { p.sources.emplace(); }), true},
        {"project source insert", with<ProjectPatch>([](auto& p) { p.sources_minsert.insert_or_assign("s", store::ProjectSource{}); }), true},
        {"project source remove", with<ProjectPatch>([](auto& p) { p.sources_mremove.push_back("s"); }), true},
        {"project medias", with<ProjectPatch>([](auto& p) { p.medias.emplace(); }), true},
        {"project media insert", with<ProjectPatch>([](auto& p) { p.medias_minsert.insert_or_assign("m", store::Media{}); }), true},
        {"project media remove", with<ProjectPatch>([](auto& p) { p.medias_mremove.push_back("m"); }), true},
        {"project timeline", with<ProjectPatch>([](auto& p) { p.timeline.emplace(); }), true},
        {"project render target", with<ProjectPatch>([](auto& p) { p.render_target.emplace(); }), true},
        {"project name among view fields",
         with<ProjectPatch>([](auto& p) {
             // The saved half of the pair. A check that answered false on meeting a view field
             // would pass the single-field rows and fail here.
             p.name = "n";
             // Alone, a storage status expects false; beside the name it must not hide the name's
             // true.
             p.storage_status = store::ProjectStorageStatus::Dirty;
         }),
         true},
        // ... its view state does not.
        {"project playback", with<ProjectPatch>([](auto& p) { p.playback.emplace(); }), false},
        {"project active tool", with<ProjectPatch>([](auto& p) { p.active_tool = store::ActiveProjectTool::Edit; }), false},
        {"project active scene", with<ProjectPatch>([](auto& p) { p.active_scene = std::string("s"); }), false},
        {"project storage status", with<ProjectPatch>([](auto& p) { p.storage_status = store::ProjectStorageStatus::Saved; }), false},
        {"project selection", with<ProjectPatch>([](auto& p) { p.timeline_selection.emplace(); }), false},
        {"project selection append", with<ProjectPatch>([](auto& p) { p.timeline_selection_lappend.emplace_back(); }), false},
        {"project selection remove", with<ProjectPatch>([](auto& p) { p.timeline_selection_lremove.push_back(0); }), false},
        {"project timeline tool", with<ProjectPatch>([](auto& p) { p.timeline_tool = store::TimelineTool::Cut; }), false},
        {"project closing", with<ProjectPatch>([](auto& p) { p.closing = true; }), false},
        {"project advice insert", with<ProjectPatch>([](auto& p) { p.advices_minsert.insert_or_assign("a", store::Advice{}); }), false},
        {"project wallpapers", with<ProjectPatch>([](auto& p) { p.wallpapers.emplace(); }), false},
        {"project transcript panel", with<ProjectPatch>([](auto& p) { p.is_transcript_panel_active = true; }), false},
        {"empty project patch", PatchKind(ProjectPatch{}), false},
        // A scene: anything but the time of its last script change.
        {"scene name", with<ScenePatch>([](auto& p) { p.name = std::string("s"); }), true},
        {"scene seq", with<ScenePatch>([](auto& p) { p.seq.emplace(); }), true},
        {"scene take insert", with<ScenePatch>([](auto& p) { p.takes_minsert.insert_or_assign("t", store::Take{}); }), true},
        {"scene last script update", with<ScenePatch>([](auto& p) { p.last_script_update = 2.0; }), false},
        {"scene last script update and name",
         with<ScenePatch>([](auto& p) {
             // The same field and value as the row above, which expects false, so the name alone
             // turns this verdict to true.
             p.last_script_update = 2.0;
             p.name = std::string("s");
         }),
         true},
        // A media: anything but where its files are and its audio statistics.
        {"media status", with<MediaPatch>([](auto& p) { p.status = store::MediaStatus::Ready{}; }), true},
        {"media duration", with<MediaPatch>([](auto& p) { p.duration = 1.5; }), true},
        {"media tracks append", with<MediaPatch>([](auto& p) { p.tracks_lappend.push_back(store::MediaTrack::Audio); }), true},
        {"media location", with<MediaPatch>([](auto& p) { p.location = std::string("/m.mp4"); }), false},
        {"media cursor location", with<MediaPatch>([](auto& p) { p.cursor_tracking_location = std::string("/m.cursor"); }), false},
        {"media audio stats", with<MediaPatch>([](auto& p) { p.audio_stats = store::MediaAudioStats{}; }), false},
        {"media location and status",
         with<MediaPatch>([](auto& p) {
             // Set before the status, as an ignored field must not settle the verdict before the
             // remaining fields are considered.
             p.location = std::string("/m.mp4");
             p.status = store::MediaStatus::Ready{};
         }),
         true},
        // Other project nodes: anything they set; other nodes never.
        {"take", with<store::TakePatch>([](auto& p) { p.started_at = 1.0; }), true},
        {"empty take", PatchKind(store::TakePatch{}), false},
        {"clip", with<store::ClipPatch>([](auto& p) { p.start_offset = 1.0; }), true},
        {"scene timeline", with<store::SceneTimelinePatch>([](auto& p) { p.segments_mremove.push_back("g"); }), true},
        {"scene timeline segment", with<store::SceneTimelineSegmentPatch>([](auto& p) { p.start = 1.0; }), true},
        {"project background", with<store::ProjectBackgroundPatch>([](auto& p) { p.main_kind.emplace(); }), true},
        {"project source", with<store::ProjectSourcePatch>([](auto& p) { p.enabled = false; }), true},
        // A binding is made again on every open: the database does not hold it.
        {"project source binding", with<store::ProjectSourcePatch>([](auto& p) { p.binded_source.emplace("mic"); }),
         false},
        {"project source binding and name",
         with<store::ProjectSourcePatch>([](auto& p) {
             // Ignored when alone, as the row above expects; with a name in the same patch, the
             // whole patch counts as a change.
             p.binded_source.emplace("mic");
             p.name = std::string("Voice");
         }),
         true},
        {"project timeline", with<store::ProjectTimelinePatch>([](auto& p) { p.background.emplace(); }), true},
        {"playback", with<store::PlaybackPatch>([](auto& p) { p.time = 1.0; }), false},
        {"render target", with<store::RenderTargetPatch>([](auto& p) { p.width = 10; }), false},
        {"settings", with<store::SettingsPatch>([](auto& p) { p.loaded = true; }), false},
        {"project loading session", with<store::ProjectLoadingSessionPatch>([](auto& p) { p.id = "x"; }), false},
    };
    return out;
}

TEST(ProjectContentChanged, FollowsTheListsOfSavedFields) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row. The
    // vector returned by cases() lives until the loop ends, which keeps the reference c valid.
    for (const Case& c : cases()) EXPECT_EQ(store::project_content_changed(c.kind), c.changed) << c.what;
}

}  // namespace
