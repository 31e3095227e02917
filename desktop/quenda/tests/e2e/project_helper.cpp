#include "project_helper.hpp"

#include <set>
#include <utility>

#include <quenda/base/uuid.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/store/model/model.hpp>

namespace quenda::e2e {
namespace K = store::variants::CommandKind;

struct ProjectHelper::Parts {
    explicit Parts(Rig& rig) : rig(rig) {}
    Rig& rig;
    media_testing::MediaFixtures media;
};

ProjectHelper::ProjectHelper(Rig& rig) : parts_(std::make_unique<Parts>(rig)) {}

ProjectHelper::~ProjectHelper() = default;

base::Result<ProjectWithTake> ProjectHelper::make_project_with_take(double seconds) {
    Rig& rig = parts_->rig;
    const std::filesystem::path clip = parts_->media.h264("mp4", media_testing::VideoSpec{.seconds = seconds});

    // A new project, as the page asks for one.
    std::set<std::string> before;
    for (const auto& [id, project] : rig.state().root.projects) before.insert(id);
    rig.send({K::RequestProjectCreate{std::nullopt, std::nullopt}});
    ProjectWithTake made;
    const auto listed = [&] {
        const store::Store state = rig.state();
        for (const auto& [id, project] : state.root.projects) {
            if (before.contains(id)) continue;
            made.project_id = id;
            return true;
        }
        return false;
    };
    if (!eventually(listed)) return base::fail("the runtime never listed a new project");

    // A scene for the take, as the page adds one; the store gives it its place.
    made.scene_id = base::new_uuid_v4();
    store::Scene scene;
    scene.id = made.scene_id;
    rig.send({K::ProjectSceneCreate{std::move(scene), {}, {}, true}, store::Scope{store::ProjectScope{made.project_id}}});
    const auto has_scene = [&] { return rig.state().root.projects.at(made.project_id).scenes.contains(made.scene_id); };
    if (!eventually(has_scene)) return base::fail("the store never had the scene of the new project");

    // The clip imported into the scene as the page imports it: a take of one clip per track.
    rig.send({K::RequestMediaImport{clip.string(), made.scene_id, false}, store::Scope{store::ProjectScope{made.project_id}}});
    const auto has_take = [&] {
        const store::Store state = rig.state();
        const store::Project& project = state.root.projects.at(made.project_id);
        const auto& takes = project.scenes.at(made.scene_id).takes;
        if (takes.empty() || takes.begin()->second.clips.empty()) return false;
        made.take_id = takes.begin()->first;
        made.media_id = takes.begin()->second.clips.begin()->second.media;
        const auto media = project.medias.find(made.media_id);
        if (media == project.medias.end() || !(media->second.status == store::MediaStatus{store::MediaStatus::Ready{}})) return false;
        made.media_path = media->second.location.value_or("");
        return true;
    };
    if (!eventually(has_take)) return base::fail("the imported clip's take never reached the store");
    return made;
}

}  // namespace quenda::e2e
