// The end-to-end rig's project helper: a project the running program made, with one take of
// an imported ffmpeg clip, all of it in its store and the clip copied into the project.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/project_helper.hpp>

namespace {

TEST(EndToEndProjects, AProjectGetsATakeOfAnImportedClip) {
    quenda::e2e::Rig rig;
    quenda::e2e::ProjectHelper helper(rig);
    auto made = helper.make_project_with_take(1.0);
    ASSERT_TRUE(made) << made.error().detailed();

    const quenda::store::Store state = rig.state();
    const auto& project = state.root.projects.at(made->project_id);
    const auto& take = project.scenes.at(made->scene_id).takes.at(made->take_id);
    // The clip's picture and its tone.
    ASSERT_EQ(take.clips.size(), 2u);
    std::vector<std::optional<quenda::store::MediaTrack>> tracks;
    for (const auto& [id, clip] : take.clips) {
        EXPECT_EQ(clip.media, made->media_id);
        tracks.push_back(clip.media_track);
    }
    std::ranges::sort(tracks);
    EXPECT_EQ(tracks, (std::vector<std::optional<quenda::store::MediaTrack>>{quenda::store::MediaTrack::Video,
                                                                             quenda::store::MediaTrack::Audio}));
    const auto& media = project.medias.at(made->media_id);
    EXPECT_EQ(media.status, quenda::store::MediaStatus{quenda::store::MediaStatus::Ready{}});
    ASSERT_TRUE(media.duration);
    EXPECT_NEAR(*media.duration, 1.0, 0.1);
    EXPECT_TRUE(std::filesystem::is_regular_file(made->media_path)) << made->media_path;
}

}  // namespace
