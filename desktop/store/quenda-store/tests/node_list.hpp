#pragma once

// The 29 node types with their patches, in model order, for tests that go over all of them.

#include <quenda/store/model/model.hpp>

#include <tuple>
#include <utility>

namespace model_test {

template <class N, class P>
struct NodeAndPatch {
    using Node = N;
    using Patch = P;
};

namespace st = quenda::store;

using AllNodes = std::tuple<
    NodeAndPatch<st::Root, st::RootPatch>, NodeAndPatch<st::App, st::AppPatch>,
    NodeAndPatch<st::Settings, st::SettingsPatch>, NodeAndPatch<st::Windows, st::WindowsPatch>,
    NodeAndPatch<st::Activity, st::ActivityPatch>, NodeAndPatch<st::Permissions, st::PermissionsPatch>,
    NodeAndPatch<st::RecentProjects, st::RecentProjectsPatch>, NodeAndPatch<st::Notification, st::NotificationPatch>,
    NodeAndPatch<st::Recorder, st::RecorderPatch>, NodeAndPatch<st::Teleprompter, st::TeleprompterPatch>,
    NodeAndPatch<st::Capture, st::CapturePatch>, NodeAndPatch<st::Player, st::PlayerPatch>,
    NodeAndPatch<st::FeedbackReporting, st::FeedbackReportingPatch>,
    NodeAndPatch<st::ProjectLoadingSession, st::ProjectLoadingSessionPatch>,
    NodeAndPatch<st::Project, st::ProjectPatch>, NodeAndPatch<st::Scene, st::ScenePatch>,
    NodeAndPatch<st::Take, st::TakePatch>, NodeAndPatch<st::Clip, st::ClipPatch>,
    NodeAndPatch<st::Media, st::MediaPatch>, NodeAndPatch<st::SceneTimeline, st::SceneTimelinePatch>,
    NodeAndPatch<st::SceneTimelineSegment, st::SceneTimelineSegmentPatch>,
    NodeAndPatch<st::Source, st::SourcePatch>, NodeAndPatch<st::ProjectSource, st::ProjectSourcePatch>,
    NodeAndPatch<st::ProjectTimeline, st::ProjectTimelinePatch>,
    NodeAndPatch<st::ProjectBackground, st::ProjectBackgroundPatch>,
    NodeAndPatch<st::Playback, st::PlaybackPatch>, NodeAndPatch<st::RenderTarget, st::RenderTargetPatch>,
    NodeAndPatch<st::Account, st::AccountPatch>, NodeAndPatch<st::Wallpaper, st::WallpaperPatch>>;

template <class F>
void for_each_node(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}, std::tuple_element_t<I, AllNodes>{}), ...);
    }(std::make_index_sequence<std::tuple_size_v<AllNodes>>{});
}

}  // namespace model_test
