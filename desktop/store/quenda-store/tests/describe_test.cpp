// The structure the descriptors give the JSON engine: patch members derived from their
// nodes by rule, the normative member lists, the variant orders and tags.

#include "node_list.hpp"

#include <quenda/store/model/describe.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;
using quenda::json::Presence;
using quenda::json::VariantKind;
using quenda::json::detail::DescView;
using quenda::json::detail::desc_of;
using quenda::json::detail::Kind;
using Names = std::vector<std::string>;

// Keeps descriptor order, so comparing two lists checks the order of the members as well as which
// ones there are.
Names keys(const DescView& v) {
    Names out;
    for (std::size_t i = 0; i < v.field_count; ++i) out.emplace_back(v.fields[i].key);
    return out;
}

// Gives the names from the code by default and the names used in JSON when written is true. The
// two may differ, as BulletList and bullet-list do in BlockNode.
Names variant_names(const DescView& v, bool written = false) {
    Names out;
    for (std::size_t i = 0; i < v.variant_count; ++i)
        out.emplace_back(written ? v.variants[i].written : v.variants[i].name);
    return out;
}

// Every patch follows from its node: maps give the field then _minsert, _mremove; lists give
// _linsert, _lremove, _lappend then the field; so N plain, L list and M map fields make
// N + 4L + 3M members. The kind's tag is the node's name, the record's name carries "Patch".
TEST(Describe, EveryPatchFollowsFromItsNode) {
    const DescView& kinds = *desc_of<PatchKind>();
    // A new node needs a variant in both PatchKind and Scope, and both counts raised. ASSERT ends
    // the test on a wrong count, because the two lists are indexed by node position below.
    ASSERT_EQ(kinds.variant_count, 29);
    EXPECT_EQ(kinds.encoding.tag, "__patch_kind");
    const DescView& scopes = *desc_of<Scope>();
    ASSERT_EQ(scopes.variant_count, 29);
    EXPECT_EQ(scopes.encoding.tag, "kind");

    // Calls the lambda for the node types in turn, with the node's position in index and its Node
    // and Patch types carried by types. An ASSERT inside the lambda ends the check of that one
    // node, and the visit goes on with the next.
    model_test::for_each_node([&](auto index, auto types) {
        using T = decltype(types);
        const DescView& node = *desc_of<typename T::Node>();
        const DescView& patch = *desc_of<typename T::Patch>();
        SCOPED_TRACE(std::string(node.name));
        Names expected;
        // Grows in step with the expected names, one presence for each, so that entry i of both
        // lists describes member i of the patch.
        std::vector<Presence> presence;
        for (std::size_t i = 0; i < node.field_count; ++i) {
            const std::string f(node.fields[i].key);
            // Only the kind of a field decides what it adds. In Take, the plain fields id, name,
            // started_at and ended_at give one member each, and the map clips gives clips,
            // clips_minsert and clips_mremove, which makes 7.
            switch (node.fields[i].ops->kind) {
            case Kind::Map:
                expected.insert(expected.end(), {f, f + "_minsert", f + "_mremove"});
                presence.insert(presence.end(), {Presence::Patch, Presence::Companion, Presence::Companion});
                break;
            case Kind::List:
                // The field itself sits last here, so Presence::Patch goes last in the row below
                // as well. Putting it first, as for maps, would mismatch the first and the last
                // member of the group.
                expected.insert(expected.end(), {f + "_linsert", f + "_lremove", f + "_lappend", f});
                presence.insert(presence.end(),
                                {Presence::Companion, Presence::Companion, Presence::Companion, Presence::Patch});
                break;
            default:
                expected.push_back(f);
                presence.push_back(Presence::Patch);
            }
        }
        EXPECT_EQ(keys(patch), expected);
        for (std::size_t i = 0; i < patch.field_count; ++i) EXPECT_EQ(patch.fields[i].presence, presence[i]) << i;
        EXPECT_EQ(patch.name, std::string(node.name) + "Patch");

        // PatchKind keeps its variants in the order in which the nodes are visited, so the node's
        // index finds its patch kind, and further down the same index finds its scope.
        const auto& kind = kinds.variants[index];
        EXPECT_EQ(kind.name, node.name);
        EXPECT_EQ(kind.written, node.name) << "a patch's tag is the node's name";
        EXPECT_EQ(kind.kind, VariantKind::Newtype);
        // Has to hold before the next line, which follows inner to the boxed type.
        ASSERT_EQ(kind.ops->kind, Kind::Boxed) << "each patch kind holds its patch in an allocation of its own";
        // Compares descriptor addresses, not names, so the box must hold this very patch type and
        // not one that merely looks alike.
        EXPECT_EQ(kind.ops->inner->desc(), &patch);
        EXPECT_EQ(scopes.variants[index].name, node.name);
        EXPECT_EQ(scopes.variants[index].ops->desc()->name, std::string(node.name) + "Scope");
    });
}

// The test above derives the members from the nodes and so follows a node wherever it goes. This
// one states them outright, so adding, dropping or moving a field in a listed node fails here
// until the list is changed too.
TEST(Describe, PatchMemberListsAndCounts) {
    struct Case {
        const DescView* patch;
        std::size_t count;
        Names names;  // empty: only the count is stated
    };
    // The counts follow N + 4L + 3M. Root has 13 plain fields and 3 maps: 13 + 9 = 22. App has 6
    // plain, 2 lists and 4 maps: 6 + 8 + 12 = 26. Settings has 21 plain and 2 lists: 21 + 8 = 29.
    // Project has 20 plain, 1 list and 5 maps: 20 + 4 + 15 = 39. A new plain field raises a count
    // by 1, a map by 3 and a list by 4.
    const std::vector<Case> cases = {
        {desc_of<RootPatch>(), 22,
         {"app", "recorder", "capture", "teleprompter", "player", "settings", "projects", "projects_minsert",
          "projects_mremove", "project_loading_sessions", "project_loading_sessions_minsert",
          "project_loading_sessions_mremove", "logs_dialog", "windows", "account", "feedback_reporting",
          "rename_project_dialog", "running_tasks", "running_tasks_minsert", "running_tasks_mremove", "disk_stats",
          "changelog_dialog"}},
        {desc_of<AppPatch>(), 26,
         {"active_screen", "sources", "sources_minsert", "sources_mremove", "audio_output_devices_linsert",
          "audio_output_devices_lremove", "audio_output_devices_lappend", "audio_output_devices", "notifications",
          "notifications_minsert", "notifications_mremove", "permissions", "activity", "wizard_dialog", "advices",
          "advices_minsert", "advices_mremove", "framebuffers", "framebuffers_minsert", "framebuffers_mremove",
          "recent_projects", "builtin_layout_presets_linsert", "builtin_layout_presets_lremove",
          "builtin_layout_presets_lappend", "builtin_layout_presets", "override_projects_dir_validation_error"}},
        {desc_of<SettingsPatch>(), 29,
         {"loaded", "show_timeline_diagnostics", "use_source_timestamps_synchronization", "playback_quality",
          "teleprompter_transparency", "preferred_video_encoder", "preserve_original_cursor",
          "show_screen_capture_overlay", "export_video_resolution_multiplier", "export_video_fps",
          "mirror_camera_recording", "audio_output_device_override", "enable_retained_native_video_samples",
          "show_recorder_source_chips", "enable_screen_capture_refresh", "countdown_sound",
          "win32_use_hardware_decoding", "favorite_layout_presets_linsert", "favorite_layout_presets_lremove",
          "favorite_layout_presets_lappend", "favorite_layout_presets", "transcribe_clips_automatically",
          "override_projects_dir", "enable_enhance_voice_by_default", "enable_bluetooth_microphone_sync_adjustment",
          "source_sync_adjustments_linsert", "source_sync_adjustments_lremove", "source_sync_adjustments_lappend",
          "source_sync_adjustments"}},
        {desc_of<ProjectPatch>(), 39,
         {"id", "name", "scenes", "scenes_minsert", "scenes_mremove", "sources", "sources_minsert", "sources_mremove",
          "medias", "medias_minsert", "medias_mremove", "timeline", "render_target", "playback", "active_tool",
          "active_scene", "active_edit_panel", "active_layout_preset_category", "is_transcript_panel_active",
          "take_preview_dialog", "storage_status", "timeline_selection_linsert", "timeline_selection_lremove",
          "timeline_selection_lappend", "timeline_selection", "timeline_range", "timeline_tool", "recovery_dialog",
          "advices", "advices_minsert", "advices_mremove", "export_video_dialog", "export_timeline_dialog",
          "export_recordings_dialog", "closing", "wallpapers", "wallpapers_minsert", "wallpapers_mremove",
          "background_media_import_status"}},
        {desc_of<ActivityPatch>(), 15, {}},
        {desc_of<NotificationPatch>(), 13, {}},
        {desc_of<ProjectSourcePatch>(), 11, {}},
        {desc_of<SourcePatch>(), 11, {}},
        {desc_of<RecentProjectsPatch>(), 5, {"status", "projects_linsert", "projects_lremove", "projects_lappend", "projects"}},
        {desc_of<SceneTimelineSegmentPatch>(), 8,
         {"id", "start", "duration", "kind", "edited", "group", "order", "created_at"}},
        {desc_of<TakePatch>(), 7, {"id", "name", "started_at", "ended_at", "clips", "clips_minsert", "clips_mremove"}},
        {desc_of<ScenePatch>(), 9,
         {"id", "seq", "name", "script", "last_script_update", "takes", "takes_minsert", "takes_mremove", "timeline"}},
        {desc_of<MediaPatch>(), 15,
         {"id", "tracks_linsert", "tracks_lremove", "tracks_lappend", "tracks", "status", "source", "project_source",
          "duration", "transcription_status", "hidden_cursor", "prefers_mirrored", "location",
          "cursor_tracking_location", "audio_stats"}},
        {desc_of<CapturePatch>(), 12, {}},
        {desc_of<SceneTimelinePatch>(), 3, {"segments", "segments_minsert", "segments_mremove"}},
        {desc_of<ClipPatch>(), 5, {"id", "media", "media_track", "start_offset", "duration"}},
        {desc_of<PlayerPatch>(), 5, {}},
        {desc_of<AccountPatch>(), 4, {}},
        {desc_of<PlaybackPatch>(), 5, {}},
        {desc_of<RecorderPatch>(), 5, {}},
        {desc_of<WallpaperPatch>(), 3, {}},
        {desc_of<ProjectLoadingSessionPatch>(), 2, {}},
        {desc_of<PermissionsPatch>(), 5, {}},
        {desc_of<FeedbackReportingPatch>(), 3, {}},
        {desc_of<TeleprompterPatch>(), 1, {}},
        {desc_of<WindowsPatch>(), 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.patch->name));
        EXPECT_EQ(c.patch->field_count, c.count);
        // Without this condition the rows with {} would be compared against an empty list of names
        // and fail.
        if (!c.names.empty()) {
            EXPECT_EQ(keys(*c.patch), c.names);
        }
    }
    // The node records themselves.
    EXPECT_EQ(desc_of<Project>()->field_count, 26);
    // A node counts each list or map once; its patch adds 3 members for a list and 2 for a map.
    // Project's 26 fields with 1 list and 5 maps give 26 + 3 + 10 = 39, the count listed above.
    EXPECT_EQ(desc_of<Settings>()->field_count, 23);
    EXPECT_EQ(desc_of<Root>()->field_count, 16);
    EXPECT_EQ(desc_of<App>()->field_count, 12);
}

TEST(Describe, ScopesAndKindsInModelOrder) {
    // Scope and PatchKind must share this one order. A node inserted at different places in the
    // two would pair its patch with the scope of another node.
    const Names nodes = {"Root", "App", "Settings", "Windows", "Activity", "Permissions", "RecentProjects",
                         "Notification", "Recorder", "Teleprompter", "Capture", "Player", "FeedbackReporting",
                         "ProjectLoadingSession", "Project", "Scene", "Take", "Clip", "Media", "SceneTimeline",
                         "SceneTimelineSegment", "Source", "ProjectSource", "ProjectTimeline", "ProjectBackground",
                         "Playback", "RenderTarget", "Account", "Wallpaper"};
    EXPECT_EQ(variant_names((*desc_of<Scope>()), true), nodes);
    EXPECT_EQ(variant_names((*desc_of<PatchKind>()), true), nodes);
    // Scopes do not share one member order: ClipScope has project_id third,
    // SceneTimelineSegmentScope has it first. A scope in array form is read by position, so the
    // order is part of the format.
    EXPECT_EQ(keys((*desc_of<ClipScope>())), (Names{"scene_id", "take_id", "project_id", "clip_id"}));
    EXPECT_EQ(keys((*desc_of<SceneTimelineSegmentScope>())), (Names{"project_id", "scene_id", "scene_timeline_segment_id"}));
    EXPECT_EQ(keys((*desc_of<RootScope>())), Names{});
    EXPECT_EQ(desc_of<RootScope>()->name, "RootScope");
}

TEST(Describe, EnumerationOrdersTagsAndWrittenNames) {
    struct Case {
        const DescView* e;
        const char* tag;
        Names written;
    };
    // The tag is the key that holds the variant's name in JSON: type for BlockNode and InlineNode,
    // kind for the others here. Written names follow no single style: bullet-list is hyphenated,
    // while SCKTimeout and DaVinciXML keep their capitals. Order counts as well, since the names
    // are compared in descriptor order.
    const std::vector<Case> cases = {
        {desc_of<LayoutKind>(), "kind", {"Custom", "Fullscreen", "Corner", "Side"}},
        {desc_of<SourceKind>(), "kind", {"Camera", "Microphone", "Screen"}},
        {desc_of<CaptureSyncAdjustmentReason>(), "kind", {"Explicit", "Bluetooth"}},
        {desc_of<CaptureErrorCategory>(), "kind",
         {"ServiceCrashed", "Disconnected", "SourceNotFound", "SCKTimeout", "InitializationTimeout", "CaptureTimeout",
          "Other"}},
        {desc_of<ExportTimelineFormat>(), "kind", {"DaVinciXML", "PremiereProXML", "FinalCutProXML", "OtherXML"}},
        {desc_of<VideoEncoderKind>(), "kind", {"Hardware", "HardwareLegacy"}},
        {desc_of<BlockNode>(), "type", {"paragraph", "heading", "bullet-list", "ordered-list", "code-block", "quote"}},
        {desc_of<InlineNode>(), "type", {"text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.e->name));
        EXPECT_EQ(c.e->encoding.tag, c.tag);
        EXPECT_EQ(variant_names(*c.e, true), c.written);
    }
    EXPECT_EQ(variant_names((*desc_of<BlockNode>()))[2], "BulletList");
    // A variant's record has a descriptor of its own that keeps the enumeration's name apart from
    // the variant's, here LayoutKind and Corner.
    EXPECT_EQ(desc_of<variants::LayoutKind::Corner>()->enum_name, "LayoutKind");
    EXPECT_EQ(desc_of<variants::LayoutKind::Corner>()->name, "Corner");
}

TEST(Describe, MembersThatMayBeAbsent) {
    // A render target without a preset name, a zoom or a feedback draft not filled in yet.
    EXPECT_EQ(desc_of<RenderTarget>()->fields[0].presence, Presence::Optional);   // template
    // These checks go by position, so moving a member within its record can break them even when
    // its presence is unchanged.
    EXPECT_EQ(desc_of<ScreenZoom>()->fields[0].presence, Presence::Optional);     // zoom_factor
    EXPECT_EQ(desc_of<ScreenZoom>()->fields[1].presence, Presence::Optional);     // focus_point
    EXPECT_EQ(desc_of<FeedbackReportDraft>()->fields[0].presence, Presence::Optional);  // kind
    // Ties position 0, used above, to its key. Without it another optional member moved to the
    // front would pass unseen.
    EXPECT_EQ(desc_of<RenderTarget>()->fields[0].key, "template");
    // The word delete is reserved in C++, so no member can bear it as a name; the JSON key has to
    // be given separately from the member.
    EXPECT_EQ(desc_of<NotificationAction>()->fields[3].key, "delete");
}

}  // namespace
