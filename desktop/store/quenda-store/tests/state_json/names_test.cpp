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
using quenda::json::detail::desc_of;
using Names = std::vector<std::string>;

// Copies the keys out of the descriptor by walking its field array from index 0, so position in
// the result equals position in the descriptor. Nothing is sorted or deduplicated, which is what
// lets the tests below check order. A field count of zero gives an empty list without reading the
// array.
Names keys(const DescView& d) {
    Names out;
    // emplace_back constructs the std::string directly from the key, so this also compiles when
    // the key's type converts to std::string only explicitly, where push_back would not.
    for (std::size_t i = 0; i < d.field_count; ++i) out.emplace_back(d.fields[i].key);
    return out;
}

// Counterpart of keys() for enumerations: it walks the variant array and takes the written name,
// the spelling used in the data, so the result index is the variant's position.
Names written(const DescView& d) {
    Names out;
    for (std::size_t i = 0; i < d.variant_count; ++i) out.emplace_back(d.variants[i].written);
    return out;
}

// Adding, removing, renaming or moving a field in a record listed here fails its row. Order alone
// matters too: Source and SourceUpdate hold the same eight keys, but Source has kind at position 1
// and name at 2, while SourceUpdate has them the other way round. Copying one row to the other
// would therefore be wrong.
TEST(Names, RecordKeysInDeclarationOrder) {
    struct Case {
        // Held by reference, so the descriptor has to outlive the table. A reference member also
        // makes Case copyable but not assignable; that is enough for a const vector filled from an
        // initializer list, but sorting or reassigning rows would not compile.
        const DescView& d;
        Names keys;
    };
    // Similar records get separate rows because their positions differ. In SourcePatch the
    // linsert, lremove and lappend keys come before the plain one, moving supported_configurations
    // from position 5 in Source to 8. The two AudioClip records share ten keys, yet position 4 is
    // volume_filter in the persisted one and collapse_group_id in the other.
    const std::vector<Case> cases = {
        {(*desc_of<Source>()), {"id", "kind", "name", "status", "authorized", "supported_configurations", "is_default", "transport"}},
        {(*desc_of<SourceUpdate>()), {"id", "name", "kind", "status", "authorized", "supported_configurations", "is_default", "transport"}},
        {(*desc_of<SourcePatch>()),
         {"id", "kind", "name", "status", "authorized", "supported_configurations_linsert", "supported_configurations_lremove",
          "supported_configurations_lappend", "supported_configurations", "is_default", "transport"}},
        {(*desc_of<ProjectSource>()),
         {"id", "seq", "name", "kind", "enabled", "preferred_source_affinities", "preferred_source_configuration", "binded_source"}},
        {(*desc_of<CustomLayoutSource>()),
         {"source", "x_ratio", "y_ratio", "width_ratio", "height_ratio", "border_radius_ratio", "hide_on_cursor_overlap", "lock_aspect_ratio"}},
        {(*desc_of<VideoLayerMetadata>()),
         {"id", "x_ratio", "y_ratio", "width_ratio", "height_ratio", "border_radius_ratio", "hide_on_cursor_overlap", "lock_aspect_ratio"}},
        {(*desc_of<PersistedCustomLayoutSource>()),
         {"source", "x_ratio", "y_ratio", "width_ratio", "height_ratio", "border_radius_ratio", "hide_on_cursor_overlap", "lock_aspect_ratio"}},
        {(*desc_of<LegacyPersistedCustomLayoutSource>()),
         {"id", "hide_on_cursor_overlap", "lock_aspect_ratio", "x_ratio", "y_ratio", "width_ratio", "height_ratio",
          "border_radius_ratio", "x", "y", "width", "height", "border_radius"}},
        {(*desc_of<LegacyPersistedLayoutPosition>()), {"anchor", "x", "y"}},
        {(*desc_of<FramebufferView>()), {"channel", "xRatio", "yRatio", "widthRatio", "heightRatio", "mirrored", "sizing_mode"}},
        {(*desc_of<RenderTarget>()), {"template", "width", "height"}},
        {(*desc_of<NotificationUpdate>()),
         {"title", "description", "clear_description", "kind", "progress", "clear_progress", "foreground", "closeable", "closed", "actions"}},
        {(*desc_of<NotificationAction>()), {"label", "command", "close", "delete", "primary"}},
        {(*desc_of<FeedbackReportDraft>()), {"kind", "description", "email", "attachment_paths"}},
        {(*desc_of<MenuItemAccellerator>()), {"shift", "meta", "alt", "control", "cmd_or_control", "key"}},
        {(*desc_of<SceneTimelineSegment>()), {"id", "start", "duration", "kind", "edited", "group", "order", "created_at"}},
        {(*desc_of<SceneTimelineSegmentPatch>()), {"id", "start", "duration", "kind", "edited", "group", "order", "created_at"}},
        {(*desc_of<CaptureSyncAdjustment>()), {"source_id", "adjustment_ms", "reason"}},
        {(*desc_of<SettingsSourceSyncAdjustment>()), {"source_id", "source_name", "adjustment_ms"}},
        {(*desc_of<PersistedSourceSyncAdjustment>()), {"source_id", "source_name", "adjustment_ms"}},
        {(*desc_of<ScreenZoomUpdate>()), {"zoom_factor", "reset_zoom_factor", "focus_point", "reset_focus_point"}},
        {(*desc_of<ScreenZoomHint>()), {"screen_zoom", "range"}},
        {(*desc_of<PersistedScreenZoom>()), {"zoom_factor", "focus_point"}},
        {(*desc_of<RichText>()), {"selection", "content"}},
        {(*desc_of<OrderedListNode>()), {"start", "content"}},
        {(*desc_of<TextNode>()), {"text", "bold", "italic", "code", "strike"}},
        {(*desc_of<Store>()), {"root", "patch_sequence"}},
        {(*desc_of<PersistedLatestProjectSourceConfig>()), {"project_source_kind", "preferred_source_affinities"}},
        {(*desc_of<PersistedRenderTarget>()), {"template", "width", "height"}},
        {(*desc_of<PersistedMediaAudioStats>()), {"overall_lufs_db", "max_peak", "max_lufs_db"}},
        {(*desc_of<variants::PersistedSceneTimelineSegmentKind::AudioClip>()),
         {"scene_id", "take_id", "clip_id", "clip_start", "volume_filter", "noise_cancelling_filter", "noise_cancelling_mode",
          "collapse_group_id", "content_kind", "voice_enhancement_filter"}},
        {(*desc_of<variants::SceneTimelineSegmentKind::AudioClip>()),
         {"scene_id", "take_id", "clip_id", "clip_start", "collapse_group_id", "volume_filter", "noise_cancelling_filter",
          "noise_cancelling_mode", "content_kind", "voice_enhancement_filter"}},
        {(*desc_of<variants::PersistedSceneTimelineSegmentKind::Layout>()), {"layout_kind_v2", "layout_kind"}},
        {(*desc_of<variants::LegacyPersistedLayoutKind::ScreenWithCameraCorner>()),
         {"screen_source", "camera_source", "screen_position", "screen_size", "screen_radius", "camera_corner", "camera_position",
          "camera_size", "camera_radius"}},
        {(*desc_of<variants::LegacyPersistedLayoutKind::ScreenWithCameraSide>()),
         {"screen_source", "camera_source", "screen_position", "screen_size", "screen_radius", "camera_side", "camera_position",
          "camera_size", "camera_radius"}},
        {(*desc_of<variants::MenuItem::Item>()), {"id", "label", "enabled", "primary", "secondary", "command", "accelerator"}},
        {(*desc_of<variants::MenuItem::Checkbox>()), {"id", "label", "enabled", "checked", "primary", "secondary", "command", "accelerator"}},
        {(*desc_of<variants::MenuItem::Submenu>()), {"label", "enabled", "primary", "secondary", "items"}},
        {(*desc_of<variants::MenuItem::Builtin>()), {"label", "enabled", "primary", "secondary", "item"}},
        {(*desc_of<variants::MenuItem::Separator>()), {"primary", "secondary"}},
        {(*desc_of<variants::ActiveScreen::Settings>()), {"tab", "focused_setting_id"}},
        {(*desc_of<variants::ProjectLoadingSessionStatus::Loading>()), {"progress", "message"}},
        {(*desc_of<variants::SourceConfiguration::Camera>()), {"width", "height", "framerate"}},
    };
    for (const auto& c : cases) {
        // Every row fails at the same source line, so the trace adds the descriptor's name to the
        // message to tell which record is meant.
        SCOPED_TRACE(std::string(c.d.name));
        // Vector equality compares length and then each element in order, so a missing, extra,
        // repeated or swapped key fails. EXPECT rather than ASSERT lets the loop go on and report
        // all mismatching records in one run.
        EXPECT_EQ(keys(c.d), c.keys);
    }
    // The tag of this record is stored apart from its fields: its row above lists only zoom_factor
    // and focus_point, so a change to the tag key or tag value would go unnoticed there. These two
    // checks cover it.
    EXPECT_EQ(desc_of<PersistedScreenZoom>()->tag_key, "kind");
    EXPECT_EQ(desc_of<PersistedScreenZoom>()->tag_value, "PersistedScreenZoom");
    // Pins the type name with its double c and double l, which differs from the accelerator key in
    // the MenuItem rows. Correcting the spelling on one side only breaks this check.
    EXPECT_EQ(desc_of<MenuItemAccellerator>()->name, "MenuItemAccellerator");
    // The larger records are checked by sample instead of in full. The count reacts to a key added
    // or removed anywhere in Project, and the position check after it reacts to one that shifts
    // the keys ahead of timeline_selection. The u suffix keeps the comparison with size() unsigned
    // on both sides.
    EXPECT_EQ(keys((*desc_of<Project>())).size(), 26u);
    EXPECT_EQ(keys((*desc_of<Project>()))[15], "timeline_selection");
    // The same key sits at 15 in Project and at 24 here, so the patch has a net nine more keys
    // ahead of it. The two numbers have to be maintained separately.
    EXPECT_EQ(keys((*desc_of<ProjectPatch>()))[24], "timeline_selection");
    // Positions count from zero, so 37 is the thirty-eighth key. A key inserted earlier moves it
    // and fails the check; one appended later does not.
    EXPECT_EQ(keys((*desc_of<ProjectPatch>()))[37], "wallpapers_mremove");
    EXPECT_EQ(keys((*desc_of<AppPatch>()))[25], "override_projects_dir_validation_error");
    EXPECT_EQ(keys((*desc_of<DiskStats>()))[5], "projects_folder_recommended_amount_to_free_gigabytes");
}

// Position carries meaning here, so a new variant placed anywhere but last renumbers those after
// it. MediaStatus and PersistedMediaStatus agree on positions 0 to 3 because Importing comes last
// in the persisted one.
TEST(Names, VariantsInPositionOrder) {
    struct Case {
        const DescView& d;
        // Kept per row because the tag key differs between enumerations: SourceKind expects kind,
        // while BlockNode and InlineNode expect type.
        const char* tag;
        Names names;
    };
    // Related enumerations do not share positions. Custom is 0 in LayoutKind but 3 in
    // PersistedLayoutKind, and Screen is 2 in SourceKind but 1 in SourceConfiguration, which has
    // no Microphone. A position from one must not be used with the other.
    const std::vector<Case> cases = {
        {(*desc_of<SourceKind>()), "kind", {"Camera", "Microphone", "Screen"}},
        {(*desc_of<PersistedSourceKind>()), "kind", {"Camera", "Microphone", "Screen"}},
        {(*desc_of<SourceConfiguration>()), "kind", {"Camera", "Screen"}},
        {(*desc_of<LayoutKind>()), "kind", {"Custom", "Fullscreen", "Corner", "Side"}},
        {(*desc_of<PersistedLayoutKind>()), "kind", {"Fullscreen", "Corner", "Side", "Custom"}},
        {(*desc_of<LegacyPersistedLayoutKind>()), "kind",
         {"CameraFullscreen", "ScreenFullscreen", "VideoFullscreen", "ScreenWithCameraCorner", "ScreenWithCameraSide", "Custom"}},
        {(*desc_of<LegacyPersistedLayoutCorner>()), "kind", {"TopLeft", "TopRight", "BottomRight", "BottomLeft"}},
        {(*desc_of<PersistedLayoutPositionAnchor>()), "kind", {"TopLeft", "TopRight", "BottomRight", "BottomLeft"}},
        {(*desc_of<PersistedLayoutSidePosition>()), "kind", {"Before", "After"}},
        {(*desc_of<PersistedMediaStatus>()), "kind", {"Recording", "Ready", "Recovering", "Error", "Importing"}},
        {(*desc_of<MediaStatus>()), "kind", {"Recording", "Ready", "Recovering", "Error"}},
        {(*desc_of<PersistedTranscriptionStatus>()), "kind", {"Pending", "Success", "Failed", "Cancelled"}},
        {(*desc_of<PersistedVideoEncoderKind>()), "kind", {"FFmpeg", "Native", "Hardware", "HardwareLegacy"}},
        {(*desc_of<PersistedPlaybackQuality>()), "kind", {"Best", "Balanced", "Fast", "Faster", "Fastest"}},
        {(*desc_of<PersistedSceneTimelineSegmentKind>()), "kind", {"VideoClip", "AudioClip", "Layout", "ScreenZoom"}},
        {(*desc_of<SceneTimelineSegmentKind>()), "kind", {"VideoClip", "AudioClip", "Layout", "ScreenZoom"}},
        {(*desc_of<LegacyPersistedMediaKind>()), "kind", {"Video", "Audio"}},
        {(*desc_of<PersistedMediaTrack>()), "kind", {"Video", "Audio", "Image"}},
        {(*desc_of<MenuItem>()), "kind", {"Item", "Submenu", "Builtin", "Checkbox", "Separator"}},
        {(*desc_of<BuiltinMenuItem>()), "kind", {"About", "Services", "Hide", "HideOthers", "ShowAll", "Cut", "Copy", "Paste"}},
        {(*desc_of<SourceTransport>()), "kind",
         {"BuiltIn", "USB", "HDMI", "Bluetooth", "ContinuityCaptureWired", "ContinuityCaptureWireless", "Other"}},
        {(*desc_of<SettingsTab>()), "kind", {"Account", "General", "Recording", "Editing", "Advanced", "Experimental"}},
        {(*desc_of<PlayerStatus>()), "kind", {"Idle", "Loading", "Playing", "Paused", "End"}},
        {(*desc_of<ActiveScreen>()), "kind", {"NewProject", "ProjectLoading", "Project", "Settings"}},
        {(*desc_of<NewProjectIntent>()), "kind", {"Structured", "QuickRecording"}},
        {(*desc_of<PlayerMediaKind>()), "kind", {"Video", "Audio"}},
        {(*desc_of<BlockNode>()), "type", {"paragraph", "heading", "bullet-list", "ordered-list", "code-block", "quote"}},
        {(*desc_of<InlineNode>()), "type", {"text"}},
        {(*desc_of<SizingMode>()), "", {"fill", "contain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.d.name));
        // The expected tag is a plain char pointer, so this compares text only while the
        // descriptor's side is a string class; two char pointers would be compared by address.
        EXPECT_EQ(c.d.encoding.tag, c.tag);
        // Checked separately from the tag, so a row with both wrong reports both. Matching is
        // exact in case and punctuation, as with bullet-list against HideOthers.
        EXPECT_EQ(written(c.d), c.names);
    }
}

}  // namespace
