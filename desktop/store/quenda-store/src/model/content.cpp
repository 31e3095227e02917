#include <quenda/store/content.hpp>

namespace quenda::store {
namespace {

bool project_changed(const ProjectPatch& p) {
    return p.id || p.name || p.scenes || !p.scenes_minsert.empty() || !p.scenes_mremove.empty() || p.sources ||
           !p.sources_minsert.empty() || !p.sources_mremove.empty() || p.medias || !p.medias_minsert.empty() ||
           !p.medias_mremove.empty() || p.timeline || p.render_target;
}

// A patch sets a field outside the excepted ones exactly when it differs from the patch
// made of its excepted fields alone; only those (small) fields are copied, and only when
// one of them is set at all.
bool scene_changed(const ScenePatch& p) {
    if (!p.last_script_update) return !p.is_empty();
    ScenePatch excepted;
    excepted.last_script_update = p.last_script_update;
    return !(p == excepted);
}

bool media_changed(const MediaPatch& p) {
    if (!p.location && !p.cursor_tracking_location && !p.audio_stats) return !p.is_empty();
    MediaPatch excepted;
    excepted.location = p.location;
    excepted.cursor_tracking_location = p.cursor_tracking_location;
    excepted.audio_stats = p.audio_stats;
    return !(p == excepted);
}

// The binding is found again on open; the database does not hold it.
bool project_source_changed(const ProjectSourcePatch& p) {
    if (!p.binded_source) return !p.is_empty();
    ProjectSourcePatch excepted;
    excepted.binded_source = p.binded_source;
    return !(p == excepted);
}

template <class P>
bool any_field(const P& p) {
    return !p.is_empty();
}

}  // namespace

bool project_content_changed(const PatchKind& kind) {
    if (const auto* p = kind.get_if<ProjectPatch>()) return project_changed(*p);
    if (const auto* p = kind.get_if<ScenePatch>()) return scene_changed(*p);
    if (const auto* p = kind.get_if<MediaPatch>()) return media_changed(*p);
    if (const auto* p = kind.get_if<TakePatch>()) return any_field(*p);
    if (const auto* p = kind.get_if<ClipPatch>()) return any_field(*p);
    if (const auto* p = kind.get_if<SceneTimelinePatch>()) return any_field(*p);
    if (const auto* p = kind.get_if<SceneTimelineSegmentPatch>()) return any_field(*p);
    if (const auto* p = kind.get_if<ProjectSourcePatch>()) return project_source_changed(*p);
    if (const auto* p = kind.get_if<ProjectTimelinePatch>()) return any_field(*p);
    if (const auto* p = kind.get_if<ProjectBackgroundPatch>()) return any_field(*p);
    return false;
}

}  // namespace quenda::store
