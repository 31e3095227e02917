// Media import in the whole main process, as the main window's page drives it: a clip
// imported into a scene and onto its timeline, a picture imported as the timeline's
// background, and an import cancelled through its notification's Cancel action. The import
// tasks run in task-worker children, this program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/project_helper.hpp>
#include <quenda/app_testing/test_parent.hpp>

namespace {

namespace fs = std::filesystem;
namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using quenda::e2e::eventually;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::size_t import_notifications(const store::Store& state) {
    std::size_t count = 0;
    for (const auto& [id, notification] : state.root.app.notifications)
        count += notification.title == "Importing media..." || notification.title == "Import failed" ? 1 : 0;
    return count;
}

// The Cancel command an import's notification offers, once it offers one.
std::optional<store::GenericCommand> offered_cancel(const store::Store& state) {
    for (const auto& [id, notification] : state.root.app.notifications) {
        if (notification.title != "Importing media...") continue;
        for (const auto& action : notification.actions)
            if (action.label == "Cancel" && action.command) return **action.command;
    }
    return std::nullopt;
}

// Whether a segment of the scene's timeline shows a clip of the take.
bool on_timeline(const store::Scene& scene, const std::string& take_id) {
    for (const auto& [id, segment] : scene.timeline.segments) {
        const auto* video = segment.kind.get_if<store::SceneTimelineSegmentKind::VideoClip>();
        const auto* audio = segment.kind.get_if<store::SceneTimelineSegmentKind::AudioClip>();
        if ((video && video->take_id == take_id) || (audio && audio->take_id == take_id)) return true;
    }
    return false;
}

TEST(MediaImportEndToEnd, AClipJoinsTheTimelineAPictureBecomesTheBackgroundAndACancelledImportLeavesNothing) {
    quenda::e2e::Rig rig;
    quenda::e2e::ProjectHelper helper(rig);
    auto made = helper.make_project_with_take(1.0);
    ASSERT_TRUE(made) << made.error().detailed();
    const std::string project_id = made->project_id;
    const store::Scope project_scope{store::ProjectScope{project_id}};
    const auto project = [&] { return rig.state().root.projects.at(project_id); };
    const fs::path medias = made->media_path.parent_path();
    ASSERT_EQ(medias.filename(), "medias") << made->media_path;

    // A 2 s clip, into the first scene and onto its timeline.
    quenda::media_testing::MediaFixtures fixtures;
    const fs::path clip = fixtures.h264("mp4", quenda::media_testing::VideoSpec{.seconds = 2.0});
    rig.send({K::RequestMediaImport{clip.string(), made->scene_id, true}, project_scope});
    std::string take_id;
    ASSERT_TRUE(eventually([&] {
        const store::Project now = project();
        const store::Scene& scene = now.scenes.at(made->scene_id);
        for (const auto& [id, take] : scene.takes)
            if (id != made->take_id) take_id = id;
        return !take_id.empty() && on_timeline(scene, take_id);
    })) << quenda::json::to_text(quenda::json::to_value(project()));
    std::string media_id;
    {
        const store::Project now = project();
        const store::Take& take = now.scenes.at(made->scene_id).takes.at(take_id);
        EXPECT_EQ(take.name, clip.filename().string());
        ASSERT_EQ(take.clips.size(), 2u);
        media_id = take.clips.begin()->second.media;
        for (const auto& [id, c] : take.clips) EXPECT_EQ(c.media, media_id);
        ASSERT_TRUE(now.medias.contains(media_id));
        const store::Media& media = now.medias.at(media_id);
        EXPECT_EQ(media.status, store::MediaStatus{store::MediaStatus::Ready{}});
        ASSERT_TRUE(media.duration);
        EXPECT_NEAR(*media.duration, 2.0, 0.1);
        ASSERT_TRUE(media.location);
        EXPECT_EQ(fs::path(*media.location).parent_path(), medias);
        EXPECT_TRUE(fs::is_regular_file(*media.location));
    }
    // Its notification is gone.
    ASSERT_TRUE(eventually([&] { return import_notifications(rig.state()) == 0; }))
        << "the import's notification never went";

    // A picture as the timeline's main background.
    const fs::path picture = fixtures.image("png", 64, 36);
    rig.send({K::RequestProjectTimelineBackgroundMainKindImportFromMedia{picture.string()}, project_scope});
    std::string background_id;
    ASSERT_TRUE(eventually([&] {
        const store::Project now = project();
        const auto* media = now.timeline.background.main_kind.get_if<store::BackgroundKind::Media>();
        if (!media || !media->media_id || !now.medias.contains(*media->media_id)) return false;
        background_id = *media->media_id;
        return true;
    })) << quenda::json::to_text(quenda::json::to_value(project()));
    EXPECT_EQ(project().background_media_import_status,
              std::optional(store::BackgroundMediaImportStatus(store::BackgroundMediaImportStatus::Success{})));
    EXPECT_NE(background_id, media_id);

    // An import long enough to be cancelled (a short clip with a long sparse tail), cancelled
    // as the page does it: with the command its notification's Cancel action holds.
    const std::set<std::string> files_before = names_in(medias);
    const std::size_t takes_before = project().scenes.at(made->scene_id).takes.size();
    const std::size_t medias_before = project().medias.size();
    quenda::testing::TempDir sources;
    const fs::path big = sources / "big.mp4";
    fs::copy_file(fixtures.h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false), big);
    fs::resize_file(big, std::uintmax_t{4} << 30);
    rig.send({K::RequestMediaImport{big.string(), made->scene_id, true}, project_scope});
    std::optional<store::GenericCommand> cancel;
    ASSERT_TRUE(eventually([&] { return (cancel = offered_cancel(rig.state())).has_value(); }))
        << "the long import's notification never offered a Cancel";
    rig.send({cancel->kind, cancel->scope});
    ASSERT_TRUE(eventually([&] { return import_notifications(rig.state()) == 0; }))
        << "the cancelled import's notification never went";
    // The task has ended and its partial copy is gone.
    ASSERT_TRUE(eventually([&] { return names_in(medias) == files_before; }))
        << "the cancelled import's partial copy stayed";
    EXPECT_EQ(project().scenes.at(made->scene_id).takes.size(), takes_before);
    EXPECT_EQ(project().medias.size(), medias_before);
    fs::remove(big);
}

}  // namespace

int main(int argc, char** argv) {
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    return service_rig::run_test_parent(argc, argv, "e2e-media-import-test", capture_rig::log_root);
}
