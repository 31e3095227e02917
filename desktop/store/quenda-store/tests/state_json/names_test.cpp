// The key and variant vocabularies: every record's keys in declaration order (the order of
// the array form and of missing-field reports) and every enumeration's written names in
// position order (the order of the unknown-variant list and of integer tags).

#include <quenda/store/model/model.hpp>
#include <quenda/store/model/describe.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;
using quenda::json::detail::DescView;
using quenda::json::detail::desc_view;
using Names = std::vector<std::string>;

Names keys(const DescView& d) {
    Names out;
    for (std::size_t i = 0; i < d.field_count; ++i) out.emplace_back(d.fields[i].key);
    return out;
}

Names written(const DescView& d) {
    Names out;
    for (std::size_t i = 0; i < d.variant_count; ++i) out.emplace_back(d.variants[i].written);
    return out;
}

TEST(Names, RecordKeysInDeclarationOrder) {
    struct Case {
        const DescView& d;
        Names keys;
    };
    const std::vector<Case> cases = {
        {desc_view<Source>, {"id", "kind", "name", "status", "authorized", "supported_configurations", "is_default", "transport"}},
        {desc_view<SourceUpdate>, {"id", "name", "kind", "status", "authorized", "supported_configurations", "is_default", "transport"}},
        {desc_view<SourcePatch>,
         {"id", "kind", "name", "status", "authorized", "supported_configurations_linsert", "supported_configurations_lremove",
          "supported_configurations_lappend", "supported_configurations", "is_default", "transport"}},
        {desc_view<ProjectSource>,
         {"id", "seq", "name", "kind", "enabled", "preferred_source_affinities", "preferred_source_configuration", "binded_source"}},
        {desc_view<CustomLayoutSource>,
         {"source", "x_ratio", "y_ratio", "width_ratio", "height_ratio", "border_radius_ratio", "hide_on_cursor_overlap", "lock_aspect_ratio"}},
        {desc_view<VideoLayerMetadata>,
         {"id", "x_ratio", "y_ratio", "width_ratio", "height_ratio", "border_radius_ratio", "hide_on_cursor_overlap", "lock_aspect_ratio"}},
        {desc_view<PersistedCustomLayoutSource>,
         {"source", "x_ratio", "y_ratio", "width_ratio", "height_ratio", "border_radius_ratio", "hide_on_cursor_overlap", "lock_aspect_ratio"}},
        {desc_view<LegacyPersistedCustomLayoutSource>,
         {"id", "hide_on_cursor_overlap", "lock_aspect_ratio", "x_ratio", "y_ratio", "width_ratio", "height_ratio",
          "border_radius_ratio", "x", "y", "width", "height", "border_radius"}},
        {desc_view<LegacyPersistedLayoutPosition>, {"anchor", "x", "y"}},
        {desc_view<FramebufferView>, {"channel", "xRatio", "yRatio", "widthRatio", "heightRatio", "mirrored", "sizing_mode"}},
        {desc_view<RenderTarget>, {"template", "width", "height"}},
        {desc_view<NotificationUpdate>,
         {"title", "description", "clear_description", "kind", "progress", "clear_progress", "foreground", "closeable", "closed", "actions"}},
        {desc_view<NotificationAction>, {"label", "command", "close", "delete", "primary"}},
        {desc_view<FeedbackReportDraft>, {"kind", "description", "email", "attachment_paths"}},
        {desc_view<MenuItemAccellerator>, {"shift", "meta", "alt", "control", "cmd_or_control", "key"}},
        {desc_view<SceneTimelineSegment>, {"id", "start", "duration", "kind", "edited", "group", "order", "created_at"}},
        {desc_view<SceneTimelineSegmentPatch>, {"id", "start", "duration", "kind", "edited", "group", "order", "created_at"}},
        {desc_view<CaptureSyncAdjustment>, {"source_id", "adjustment_ms", "reason"}},
        {desc_view<SettingsSourceSyncAdjustment>, {"source_id", "source_name", "adjustment_ms"}},
        {desc_view<PersistedSourceSyncAdjustment>, {"source_id", "source_name", "adjustment_ms"}},
        {desc_view<ScreenZoomUpdate>, {"zoom_factor", "reset_zoom_factor", "focus_point", "reset_focus_point"}},
        {desc_view<ScreenZoomHint>, {"screen_zoom", "range"}},
        {desc_view<PersistedScreenZoom>, {"zoom_factor", "focus_point"}},
        {desc_view<RichText>, {"selection", "content"}},
        {desc_view<OrderedListNode>, {"start", "content"}},
        {desc_view<TextNode>, {"text", "bold", "italic", "code", "strike"}},
        {desc_view<Store>, {"root", "patch_sequence"}},
        {desc_view<PersistedLatestProjectSourceConfig>, {"project_source_kind", "preferred_source_affinities"}},
        {desc_view<PersistedRenderTarget>, {"template", "width", "height"}},
        {desc_view<PersistedMediaAudioStats>, {"overall_lufs_db", "max_peak", "max_lufs_db"}},
        {desc_view<variants::PersistedSceneTimelineSegmentKind::AudioClip>,
         {"scene_id", "take_id", "clip_id", "clip_start", "volume_filter", "noise_cancelling_filter", "noise_cancelling_mode",
          "collapse_group_id", "content_kind", "voice_enhancement_filter"}},
        {desc_view<variants::SceneTimelineSegmentKind::AudioClip>,
         {"scene_id", "take_id", "clip_id", "clip_start", "collapse_group_id", "volume_filter", "noise_cancelling_filter",
          "noise_cancelling_mode", "content_kind", "voice_enhancement_filter"}},
        {desc_view<variants::PersistedSceneTimelineSegmentKind::Layout>, {"layout_kind_v2", "layout_kind"}},
        {desc_view<variants::LegacyPersistedLayoutKind::ScreenWithCameraCorner>,
         {"screen_source", "camera_source", "screen_position", "screen_size", "screen_radius", "camera_corner", "camera_position",
          "camera_size", "camera_radius"}},
        {desc_view<variants::LegacyPersistedLayoutKind::ScreenWithCameraSide>,
         {"screen_source", "camera_source", "screen_position", "screen_size", "screen_radius", "camera_side", "camera_position",
          "camera_size", "camera_radius"}},
        {desc_view<variants::MenuItem::Item>, {"id", "label", "enabled", "primary", "secondary", "command", "accelerator"}},
        {desc_view<variants::MenuItem::Checkbox>, {"id", "label", "enabled", "checked", "primary", "secondary", "command", "accelerator"}},
        {desc_view<variants::MenuItem::Submenu>, {"label", "enabled", "primary", "secondary", "items"}},
        {desc_view<variants::MenuItem::Builtin>, {"label", "enabled", "primary", "secondary", "item"}},
        {desc_view<variants::MenuItem::Separator>, {"primary", "secondary"}},
        {desc_view<variants::ActiveScreen::Settings>, {"tab", "focused_setting_id"}},
        {desc_view<variants::ProjectLoadingSessionStatus::Loading>, {"progress", "message"}},
        {desc_view<variants::SourceConfiguration::Camera>, {"width", "height", "framerate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.d.name));
        EXPECT_EQ(keys(c.d), c.keys);
    }
    EXPECT_EQ(desc_view<PersistedScreenZoom>.tag_key, "kind");
    EXPECT_EQ(desc_view<PersistedScreenZoom>.tag_value, "PersistedScreenZoom");
    EXPECT_EQ(desc_view<MenuItemAccellerator>.name, "MenuItemAccellerator");
    EXPECT_EQ(keys(desc_view<Project>).size(), 26u);
    EXPECT_EQ(keys(desc_view<Project>)[15], "timeline_selection");
    EXPECT_EQ(keys(desc_view<ProjectPatch>)[24], "timeline_selection");
    EXPECT_EQ(keys(desc_view<ProjectPatch>)[37], "wallpapers_mremove");
    EXPECT_EQ(keys(desc_view<AppPatch>)[25], "override_projects_dir_validation_error");
    EXPECT_EQ(keys(desc_view<DiskStats>)[5], "projects_folder_recommended_amount_to_free_gigabytes");
}

TEST(Names, VariantsInPositionOrder) {
    struct Case {
        const DescView& d;
        const char* tag;
        Names names;
    };
    const std::vector<Case> cases = {
        {desc_view<SourceKind>, "kind", {"Camera", "Microphone", "Screen"}},
        {desc_view<PersistedSourceKind>, "kind", {"Camera", "Microphone", "Screen"}},
        {desc_view<SourceConfiguration>, "kind", {"Camera", "Screen"}},
        {desc_view<LayoutKind>, "kind", {"Custom", "Fullscreen", "Corner", "Side"}},
        {desc_view<PersistedLayoutKind>, "kind", {"Fullscreen", "Corner", "Side", "Custom"}},
        {desc_view<LegacyPersistedLayoutKind>, "kind",
         {"CameraFullscreen", "ScreenFullscreen", "VideoFullscreen", "ScreenWithCameraCorner", "ScreenWithCameraSide", "Custom"}},
        {desc_view<LegacyPersistedLayoutCorner>, "kind", {"TopLeft", "TopRight", "BottomRight", "BottomLeft"}},
        {desc_view<PersistedLayoutPositionAnchor>, "kind", {"TopLeft", "TopRight", "BottomRight", "BottomLeft"}},
        {desc_view<PersistedLayoutSidePosition>, "kind", {"Before", "After"}},
        {desc_view<PersistedMediaStatus>, "kind", {"Recording", "Ready", "Recovering", "Error", "Importing"}},
        {desc_view<MediaStatus>, "kind", {"Recording", "Ready", "Recovering", "Error"}},
        {desc_view<PersistedTranscriptionStatus>, "kind", {"Pending", "Success", "Failed", "Cancelled"}},
        {desc_view<PersistedVideoEncoderKind>, "kind", {"FFmpeg", "Native", "Hardware", "HardwareLegacy"}},
        {desc_view<PersistedPlaybackQuality>, "kind", {"Best", "Balanced", "Fast", "Faster", "Fastest"}},
        {desc_view<PersistedSceneTimelineSegmentKind>, "kind", {"VideoClip", "AudioClip", "Layout", "ScreenZoom"}},
        {desc_view<SceneTimelineSegmentKind>, "kind", {"VideoClip", "AudioClip", "Layout", "ScreenZoom"}},
        {desc_view<LegacyPersistedMediaKind>, "kind", {"Video", "Audio"}},
        {desc_view<PersistedMediaTrack>, "kind", {"Video", "Audio", "Image"}},
        {desc_view<MenuItem>, "kind", {"Item", "Submenu", "Builtin", "Checkbox", "Separator"}},
        {desc_view<BuiltinMenuItem>, "kind", {"About", "Services", "Hide", "HideOthers", "ShowAll", "Cut", "Copy", "Paste"}},
        {desc_view<SourceTransport>, "kind",
         {"BuiltIn", "USB", "HDMI", "Bluetooth", "ContinuityCaptureWired", "ContinuityCaptureWireless", "Other"}},
        {desc_view<SettingsTab>, "kind", {"Account", "General", "Recording", "Editing", "Advanced", "Experimental"}},
        {desc_view<PlayerStatus>, "kind", {"Idle", "Loading", "Playing", "Paused", "End"}},
        {desc_view<ActiveScreen>, "kind", {"NewProject", "ProjectLoading", "Project", "Settings"}},
        {desc_view<NewProjectIntent>, "kind", {"Structured", "QuickRecording"}},
        {desc_view<PlayerMediaKind>, "kind", {"Video", "Audio"}},
        {desc_view<BlockNode>, "type", {"paragraph", "heading", "bullet-list", "ordered-list", "code-block", "quote"}},
        {desc_view<InlineNode>, "type", {"text"}},
        {desc_view<SizingMode>, "", {"fill", "contain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.d.name));
        EXPECT_EQ(c.d.encoding.tag, c.tag);
        EXPECT_EQ(written(c.d), c.names);
    }
}

}  // namespace
