/*
 * Finds projects and the items nested in them by id, one level at a time, and gives null as soon
 * as a level is missing. The overloads that take the root find the project first and then mostly
 * pass on to the overloads that take a project, so the nested search is written once.
 */
#include <quenda/store/lookup.hpp>

namespace quenda::store {

const Project* get_project(const Root& root, std::string_view project_id) {
    return find_in(root.projects, project_id);
}

const Scene* get_scene(const Root& root, std::string_view project_id, std::string_view scene_id) {
    const Project* project = get_project(root, project_id);
    return project ? get_scene(*project, scene_id) : nullptr;
}

// The scene id matters as much as the take id: a take that exists under another scene is not
// found.
const Take* get_take(const Root& root, std::string_view project_id, std::string_view scene_id,
                     std::string_view take_id) {
    const Project* project = get_project(root, project_id);
    return project ? get_take(*project, scene_id, take_id) : nullptr;
}

const Media* get_media(const Root& root, std::string_view project_id, std::string_view media_id) {
    const Project* project = get_project(root, project_id);
    return project ? get_media(*project, media_id) : nullptr;
}

const ProjectSource* get_project_source(const Root& root, std::string_view project_id,
                                        std::string_view project_source_id) {
    const Project* project = get_project(root, project_id);
    return project ? find_in(project->sources, project_source_id) : nullptr;
}

const Scene* get_scene(const Project& project, std::string_view scene_id) { return find_in(project.scenes, scene_id); }

const Take* get_take(const Project& project, std::string_view scene_id, std::string_view take_id) {
    const Scene* scene = get_scene(project, scene_id);
    return scene ? find_in(scene->takes, take_id) : nullptr;
}

// With a known scene but an unknown take, get_take gives null and the clips are never searched.
const Clip* get_clip(const Project& project, std::string_view scene_id, std::string_view take_id,
                     std::string_view clip_id) {
    const Take* take = get_take(project, scene_id, take_id);
    return take ? find_in(take->clips, clip_id) : nullptr;
}

const Media* get_media(const Project& project, std::string_view media_id) { return find_in(project.medias, media_id); }

}  // namespace quenda::store
