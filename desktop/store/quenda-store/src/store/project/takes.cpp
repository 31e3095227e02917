// Project contents, takes, media and clip offsets: the project-wide halves of these
// commands (the scene's own half follows in the scene's reducer).

#include "project_reducer.hpp"

#include <quenda/store/lookup.hpp>

namespace quenda::store::project {

namespace {

using K = CommandKind;

// Turns commands on takes, media and clip offsets into patches for the whole project. Media are
// inserted into or removed from the project's own map, while timelines, takes and clips are
// reached by walking the scenes. A clip segment names the scene and take it plays, and that scene
// need not be the one whose timeline it lies on, so deleting a take has to search them all.
bool plays_take(const SceneTimelineSegmentKind& kind, std::string_view scene_id, std::string_view take_id) {
    if (const auto* v = kind.get_if<SceneTimelineSegmentKind::VideoClip>()) {
        return v->scene_id == scene_id && v->take_id == take_id;
    }
    if (const auto* a = kind.get_if<SceneTimelineSegmentKind::AudioClip>()) {
        return a->scene_id == scene_id && a->take_id == take_id;
    }
    return false;
}

}  // namespace

CaseResult delete_contents(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectContentsDelete>();
    if (p.delete_medias) {
        ProjectPatchBuilder builder(c.project, c.project_id);
        // The two flags are independent: deleting media alone removes the entries here and leaves
        // takes and timelines as they are.
        for (const auto& [id, media] : c.project.medias) builder.remove_media(media.id);
        builder.commit(c.patches);
    }
    if (p.delete_takes) {
        for (const auto& [id, scene] : c.project.scenes) {
            ScenePatchBuilder takes(scene, c.project_id, scene.id);
            for (const auto& [take_id, take] : scene.takes) takes.remove_take(take.id);
            takes.commit(c.patches);
            ScenePatchBuilder timeline(scene, c.project_id, scene.id);
            // The timeline is replaced by an empty one, so layouts and zooms go along with the
            // clips. This patch is committed after the one that removes the scene's takes.
            timeline.set_timeline(SceneTimeline{});
            timeline.commit(c.patches);
        }
    }
    return Next::NestedNodes;
}

CaseResult create_take(const ProjectCommand& c) {
    ProjectPatchBuilder builder(c.project, c.project_id);
    for (const Media& media : c.payload<K::TakeCreate>().medias) builder.insert_media(media.id, media);
    builder.commit(c.patches);
    return Next::NestedNodes;
}

CaseResult delete_take(const ProjectCommand& c) {
    const std::string* scene_id = c.command.scope ? c.command.scope->scene_id() : nullptr;
    if (!scene_id) return base::fail("No scene id in scope for take delete command");
    // The scope can be dereferenced here because a missing scope has already failed the scene id
    // test above.
    const std::string* take = take_id(*c.command.scope);
    if (!take) return base::fail("No take id in scope for take delete command");
    // Clips of the take may lie on any scene's timeline.
    for (const auto& [id, scene] : c.project.scenes) {
        SceneTimelinePatchBuilder builder(scene.timeline, c.project_id, scene.id);
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            // Only video and audio clips can match; layout and zoom segments that lay over a
            // removed clip are not removed here.
            if (plays_take(segment.kind, *scene_id, *take)) builder.remove_segment(segment.id);
        }
        builder.commit(c.patches);
    }
    return Next::NestedNodes;
}

CaseResult create_media(const ProjectCommand& c) {
    const Media& media = c.payload<K::MediaCreate>().media;
    ProjectPatchBuilder builder(c.project, c.project_id);
    builder.insert_media(media.id, media);
    builder.commit(c.patches);
    return Next::NestedNodes;
}

CaseResult update_clip_start_offsets_for_media(const ProjectCommand& c) {
    const auto& p = c.payload<K::ClipStartOffsetUpdateAllForMedia>();
    for (const auto& [scene_key, scene] : c.project.scenes) {
        for (const auto& [take_key, take] : scene.takes) {
            for (const auto& [clip_key, clip] : take.clips) {
                // Clips are matched by media id across all scenes and takes, so a media used by
                // three clips yields three patches with the same offset. When nothing matches, no
                // patch is written.
                if (clip.media != p.media_id) continue;
                ClipPatchBuilder builder(scene.id, take.id, c.project_id, clip.id);
                builder.set_start_offset(p.start_offset);
                builder.commit(c.patches);
            }
        }
    }
    return Next::NestedNodes;
}

}  // namespace quenda::store::project
