/*
 * Decides whether a patch changes anything that has to be kept with the project. is_persistent
 * picks the check by the patch's type: project, scene, media and project source have their own
 * lists of fields, and the template handles the other types. A patch counts as soon as one listed
 * field is set.
 */
#include <quenda/store/store.hpp>

namespace quenda::store {

namespace {

// Replacing the whole map counts even when the new map is empty.
template <class T>
bool map_changed(const std::optional<T>& whole, const auto& inserts, const auto& removes) {
    return whole || !inserts.empty() || !removes.empty();
}

template <class T>
bool list_changed(const std::optional<T>& whole, const auto& inserts, const auto& removes, const auto& appends) {
    return whole || !inserts.empty() || !removes.empty() || !appends.empty();
}

// Names the fields that count. A new field has to be added here, or a patch that sets only that
// field returns false.
bool persistent(const ProjectPatch& p) {
    return p.id || p.name || map_changed(p.scenes, p.scenes_minsert, p.scenes_mremove) ||
           map_changed(p.sources, p.sources_minsert, p.sources_mremove) ||
           map_changed(p.medias, p.medias_minsert, p.medias_mremove) || p.timeline || p.render_target;
}

// Every field but the time of the last script edit.
bool persistent(const ScenePatch& p) {
    return p.id || p.seq || p.name || p.script || map_changed(p.takes, p.takes_minsert, p.takes_mremove) ||
           p.timeline;
}

// Not where the files were found, nor their audio figures: both are found again on load.
bool persistent(const MediaPatch& p) {
    return p.id || list_changed(p.tracks, p.tracks_linsert, p.tracks_lremove, p.tracks_lappend) || p.status ||
           p.source || p.project_source || p.duration || p.transcription_status || p.hidden_cursor ||
           p.prefers_mirrored;
}

// Not the capture source it is bound to on this machine.
bool persistent(const ProjectSourcePatch& p) {
    return p.id || p.seq || p.name || p.kind || p.enabled ||
           list_changed(p.preferred_source_affinities, p.preferred_source_affinities_linsert,
                        p.preferred_source_affinities_lremove, p.preferred_source_affinities_lappend) ||
           p.preferred_source_configuration;
}

// Chosen only for types without an overload above. The six types named count whenever their patch
// is not empty; all others, such as application or settings patches, do not.
template <class P>
bool persistent(const P& p) {
    if constexpr (std::is_same_v<P, TakePatch> || std::is_same_v<P, ClipPatch> ||
                  std::is_same_v<P, SceneTimelinePatch> || std::is_same_v<P, SceneTimelineSegmentPatch> ||
                  std::is_same_v<P, ProjectTimelinePatch> || std::is_same_v<P, ProjectBackgroundPatch>) {
        return !p.is_empty();
    } else {
        return false;
    }
}

}  // namespace

bool is_persistent(const GenericPatch& patch) {
    return std::visit([](const auto& boxed) { return persistent(*boxed); }, patch.kind.value);
}

}  // namespace quenda::store
