// The end-to-end rig's project helper: a project with one take of an imported ffmpeg clip,
// all of it in the running program's store and the clip copied into the project.

#include <filesystem>

#include <gtest/gtest.h>

#include "e2e_rig.hpp"
#include "project_helper.hpp"

namespace {

TEST(EndToEndProjects, AProjectGetsATakeOfAnImportedClip) {
    quenda::e2e::Rig rig;
    quenda::e2e::ProjectHelper helper(rig);
    auto made = helper.make_project_with_take(1.0);
    ASSERT_TRUE(made) << made.error().detailed();

    const quenda::store::Store state = rig.state();
    const auto& project = state.root.projects.at(made->project_id);
    const auto& take = project.scenes.at(made->scene_id).takes.at(made->take_id);
    ASSERT_EQ(take.clips.size(), 1u);
    EXPECT_EQ(take.clips.begin()->second.media, made->media_id);
    const auto& media = project.medias.at(made->media_id);
    EXPECT_EQ(media.status, quenda::store::MediaStatus{quenda::store::MediaStatus::Ready{}});
    ASSERT_TRUE(media.duration);
    EXPECT_NEAR(*media.duration, 1.0, 0.1);
    EXPECT_TRUE(std::filesystem::is_regular_file(made->media_path)) << made->media_path;
}

}  // namespace
