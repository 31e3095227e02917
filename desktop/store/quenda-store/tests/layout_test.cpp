#include <quenda/store/defaults.hpp>
#include <quenda/store/layout.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;

constexpr auto kCamera = VideoContentKind::Camera;
constexpr auto kScreen = VideoContentKind::Screen;

CustomLayoutSource custom(std::optional<VideoContentKind> kind, std::int32_t layer, double x = 0, double y = 0,
                          double w = 1, double h = 1, double r = 0, bool hide = false, bool lock = false) {
    return CustomLayoutSource{LayoutSource{kind, layer}, x, y, w, h, r, hide, lock};
}

std::vector<std::string> order(std::vector<CustomLayoutSource> sources) {
    sort_custom_layout_sources(sources);
    std::vector<std::string> out;
    for (const auto& s : sources) out.push_back(custom_source_key(s));
    return out;
}

TEST(CustomLayoutSources, SortTable) {
    EXPECT_EQ(order({custom(kScreen, 0), custom(kCamera, 1), custom(std::nullopt, 0), custom(kCamera, 0)}),
              order({custom(kCamera, 0), custom(kCamera, 1), custom(kScreen, 0), custom(std::nullopt, 0)}));
    EXPECT_EQ(order({custom(kScreen, 0), custom(kScreen, -1)})[0], custom_source_key(custom(kScreen, -1)));
    EXPECT_EQ(order({custom(kCamera, 10), custom(kCamera, 9)})[0], custom_source_key(custom(kCamera, 9)));
    // Equal kind and index keep their order, whatever else differs.
    EXPECT_EQ(order({custom(kCamera, 0, 0.5), custom(kCamera, 0, 0.1)}),
              (std::vector<std::string>{custom_source_key(custom(kCamera, 0, 0.5)),
                                        custom_source_key(custom(kCamera, 0, 0.1))}));
    EXPECT_TRUE(order({}).empty());
    EXPECT_EQ(compare_custom_layout_sources(custom(std::nullopt, -5), custom(kScreen, 5)), std::strong_ordering::greater);
    EXPECT_EQ(compare_custom_layout_sources(custom(kCamera, 2, 0.3), custom(kCamera, 2, 0.9)),
              std::strong_ordering::equal);
}

struct KeyCase {
    LayoutKind layout;
    std::string key;
};

TEST(LayoutPresetKey, Table) {
    const std::vector<KeyCase> cases = {
        {LayoutKind::Fullscreen{{kScreen, 0}}, "fullscreen|Screen|0"},
        {LayoutKind::Corner{{kScreen, 0}, {kCamera, 1}}, "corner|Screen|0|Camera|1"},
        {LayoutKind::Side{{kCamera, 0}, {std::nullopt, 2}}, "side|Camera|0|null|2"},
        {LayoutKind::Custom{{custom(kScreen, 0), custom(kCamera, 0, 0.7, 0.7, 0.25, 0.25, 0.5, true, true)}},
         "custom|Camera:0:0.7:0.7:0.25:0.25:0.5:true:true;Screen:0:0:0:1:1:0:false:false"},
        {LayoutKind::Custom{}, "custom|"},
        {LayoutKind::Custom{{custom(kCamera, -1, 0.1234564, 0.1234566, 1.0, 0.5, -0.0000004)}},
         "custom|Camera:-1:0.123456:0.123457:1:0.5:-0:false:false"},
        {LayoutKind::Custom{{custom(std::nullopt, 3, -0.0, -0.0000006, 0.02, 0.000001, 0.333333)}},
         "custom|null:3:-0:-0.000001:0.02:0.000001:0.333333:false:false"},
    };
    for (const auto& c : cases) EXPECT_EQ(layout_preset_key(c.layout), c.key);
}

TEST(LayoutPresetKey, SameSourcesInAnotherOrderGiveTheSameKey) {
    const auto a = custom(kCamera, 0, 0.1);
    const auto b = custom(kScreen, 1, 0.2);
    EXPECT_EQ(layout_preset_key(LayoutKind::Custom{{a, b}}), layout_preset_key(LayoutKind::Custom{{b, a}}));
    // Same kind and index: the list order shows.
    const auto c = custom(kCamera, 0, 0.3);
    EXPECT_NE(layout_preset_key(LayoutKind::Custom{{a, c}}), layout_preset_key(LayoutKind::Custom{{c, a}}));
    // Fixed variants are never reordered.
    EXPECT_NE(layout_preset_key(LayoutKind::Corner{{kScreen, 0}, {kCamera, 0}}),
              layout_preset_key(LayoutKind::Corner{{kCamera, 0}, {kScreen, 0}}));
}

TEST(LayoutSourceText, Table) {
    EXPECT_EQ(layout_source_text({std::nullopt, 3}), "Video:3");
    EXPECT_EQ(layout_source_text({kScreen, 0}), "Screen:0");
    EXPECT_EQ(layout_source_text({kCamera, -1}), "Camera:-1");
}

TEST(Defaults, RootAndProject) {
    const Root root = default_root();
    EXPECT_EQ(root.teleprompter.font_size, 16.0);
    EXPECT_EQ(root.player.playback_speed, 1.0);
    EXPECT_EQ(root.player.status, PlayerStatus::Idle);
    EXPECT_TRUE(root.recorder.status.is<RecorderStatus::Initializing>());
    EXPECT_TRUE(root.app.active_screen.is<ActiveScreen::NewProject>());
    EXPECT_TRUE(root.app.recent_projects.status.is<RecentProjectsStatus::Loading>());
    EXPECT_EQ(root.app.builtin_layout_presets, builtin_layout_presets());
    EXPECT_EQ(root.account.status, AccountStatus::LoggedOut);
    EXPECT_TRUE(root.settings.use_source_timestamps_synchronization);
    EXPECT_EQ(root.settings.playback_quality, PlaybackQuality::Faster);
    EXPECT_EQ(root.settings.preferred_video_encoder, VideoEncoderKind::HardwareLegacy);
    EXPECT_EQ(root.settings.countdown_sound, CountdownSound::Sticks);
    EXPECT_FALSE(root.settings.loaded);

    const Project p = default_project();
    EXPECT_EQ(p.render_target, (RenderTarget{"youtube", 1920, 1080}));
    EXPECT_EQ(p.playback.playback_speed, 1.0);
    EXPECT_EQ(p.playback.status, PlaybackStatus::Paused);
    EXPECT_TRUE(p.is_transcript_panel_active);
    EXPECT_EQ(p.timeline_tool, TimelineTool::Selection);
    EXPECT_EQ(p.active_tool, ActiveProjectTool::Script);
    EXPECT_EQ(p.timeline.background.main_kind, (BackgroundKind{BackgroundKind::Wallpaper{"wallpaper-tevn-wp001-22"}}));
}

TEST(Defaults, BuiltinLayoutPresetKeys) {
    std::vector<std::string> keys;
    for (const auto& preset : builtin_layout_presets()) keys.push_back(layout_preset_key(preset));
    EXPECT_EQ(keys, (std::vector<std::string>{"fullscreen|Camera|0", "fullscreen|Screen|0", "fullscreen|null|0",
                                              "corner|Screen|0|Camera|0", "corner|null|0|Camera|0",
                                              "side|Screen|0|Camera|0", "side|null|0|Camera|0"}));
}

}  // namespace
