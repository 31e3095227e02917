/*
 * Builds the values that a fresh state and a fresh project start from. default_root puts the whole
 * tree together from the smaller defaults, with default_app bringing in the activity, the recent
 * projects and the built-in layouts. default_project stands apart, since the root starts without
 * adding a project. The functions share no state and return a new value on each call. Fields they
 * do not set keep the initial value of their own type.
 */
#include <quenda/store/defaults.hpp>

namespace quenda::store {

namespace {

LayoutSource source(std::optional<VideoContentKind> kind) { return LayoutSource{kind, 0}; }

}  // namespace

// Seven layouts, each using layer 0 of its sources. An empty content kind leaves open whether the
// source is a camera or a screen.
std::vector<LayoutKind> builtin_layout_presets() {
    constexpr auto camera = VideoContentKind::Camera;
    constexpr auto screen = VideoContentKind::Screen;
    return {
        LayoutKind::Fullscreen{source(camera)},
        LayoutKind::Fullscreen{source(screen)},
        LayoutKind::Fullscreen{source(std::nullopt)},
        LayoutKind::Corner{source(screen), source(camera)},
        LayoutKind::Corner{source(std::nullopt), source(camera)},
        LayoutKind::Side{source(screen), source(camera)},
        LayoutKind::Side{source(std::nullopt), source(camera)},
    };
}

Activity default_activity() { return Activity{}; }

// The Loading status tells an empty list that has not been filled yet from one that is really
// empty.
RecentProjects default_recent_projects() {
    return RecentProjects{.status = RecentProjectsStatus::Loading{}, .projects = {}};
}

App default_app() {
    App app;
    app.active_screen = ActiveScreen::NewProject{};
    app.activity = default_activity();
    app.recent_projects = default_recent_projects();
    app.builtin_layout_presets = builtin_layout_presets();
    return app;
}

Settings default_settings() {
    Settings s;
    // False while the values below are only defaults, so a reader can tell them from loaded
    // settings.
    s.loaded = false;
    s.show_timeline_diagnostics = false;
    s.use_source_timestamps_synchronization = true;
    s.playback_quality = PlaybackQuality::Faster;
    s.preferred_video_encoder = VideoEncoderKind::HardwareLegacy;
    s.preserve_original_cursor = false;
    s.show_screen_capture_overlay = true;
    s.mirror_camera_recording = true;
    s.enable_retained_native_video_samples = true;
    s.show_recorder_source_chips = true;
    s.enable_screen_capture_refresh = true;
    s.countdown_sound = CountdownSound::Sticks;
    s.win32_use_hardware_decoding = true;
    s.transcribe_clips_automatically = false;
    s.enable_enhance_voice_by_default = true;
    s.enable_bluetooth_microphone_sync_adjustment = true;
    return s;
}

// The member is spelled template_ because template is a C++ keyword.
RenderTarget default_render_target() { return RenderTarget{.template_ = "youtube", .width = 1920, .height = 1080}; }

BackgroundKind default_background_kind() { return BackgroundKind::Wallpaper{kDefaultWallpaperId}; }

// Sets no id or name; whoever creates the project has to supply them.
Project default_project() {
    Project p;
    p.timeline.background.main_kind = default_background_kind();
    p.render_target = default_render_target();
    p.playback = Playback{.time = 0, .duration = 0, .playback_speed = 1.0, .status = PlaybackStatus::Paused,
                          .video_metadata = std::nullopt};
    p.active_tool = ActiveProjectTool::Script;
    p.is_transcript_panel_active = true;
    p.storage_status = ProjectStorageStatus::New;
    p.timeline_tool = TimelineTool::Selection;
    p.closing = false;
    return p;
}

Root default_root() {
    Root root;
    // The application starts on the new-project screen, which fits a root that has no project to
    // show.
    root.app = default_app();
    root.recorder.status = RecorderStatus::Initializing{};
    root.teleprompter.font_size = 16.0;
    root.player = Player{.session_id = "", .time = 0, .duration = 0, .playback_speed = 1.0,
                         .status = PlayerStatus::Idle};
    root.settings = default_settings();
    root.account.status = AccountStatus::LoggedOut;
    root.feedback_reporting = FeedbackReporting{.is_dialog_open = false, .draft = std::nullopt, .status = std::nullopt};
    return root;
}

}  // namespace quenda::store
