// The filter settings of audio clip segments.

#include "project_reducer.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>

#include <string_view>

namespace quenda::store::project {

namespace {

using K = CommandKind;
using AudioClip = SceneTimelineSegmentKind::AudioClip;

// Sets one field of every selected audio clip segment; missing scenes and segments are
// skipped with a warning naming `what` ("volume", ...), other kinds without one.
template <class Set>
CaseResult update_audio(const ProjectCommand& c, std::string_view what, const std::vector<TimelineSelection>& selection,
                        Set set) {
    // Each selected entry stands alone: a stale scene or segment id is logged and skipped, so it
    // neither fails the command nor holds back the entries after it. An empty selection appends no
    // patches.
    for (const TimelineSelection& entry : selection) {
        const Scene* scene = find_in(c.project.scenes, entry.scene_id);
        if (!scene) {
            QLOG_WARN(kLogTarget, "Received timeline audio {} update, but scene was not found {}", what,
                      entry.scene_id);
            continue;
        }
        const SceneTimelineSegment* segment = find_in(scene->timeline.segments, entry.segment_id);
        if (!segment) {
            QLOG_WARN(kLogTarget, "Received timeline audio {} update, but audio segment was not found {}", what,
                      entry.segment_id);
            continue;
        }
        // A selection may mix segment kinds, so a segment of another kind is passed over here as a
        // normal case.
        const AudioClip* audio = segment->kind.get_if<AudioClip>();
        if (!audio) continue;
        // The project is read-only here, and the patch carries a whole kind, not one field. The
        // copy keeps the clip's other settings as they were. An entry listed twice starts both
        // times from the same unchanged clip, so its second patch repeats the first.
        AudioClip changed = *audio;
        set(changed);
        SceneTimelineSegmentPatchBuilder builder(c.project_id, entry.scene_id, entry.segment_id);
        builder.set_kind(std::move(changed));
        builder.commit(c.patches);
    }
    // Reached even when no entry matched, so the nested reducers still see the command.
    return Next::NestedNodes;
}

}  // namespace

CaseResult update_audio_volume(const ProjectCommand& c) {
    // The lambda captures this reference, which is sound because update_audio calls it before
    // returning and does not keep it.
    const auto& p = c.payload<K::ProjectTimelineAudioVolumeUpdate>();
    return update_audio(c, "volume", p.selection, [&](AudioClip& a) { a.volume_filter = p.volume; });
}

CaseResult update_audio_noise_cancelling_strength(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineAudioNoiseCancellingStrengthUpdate>();
    // The payload's strength goes into `noise_cancelling_filter`; the mode is a separate field
    // with its own command.
    return update_audio(c, "noise cancelling strength", p.selection,
                        [&](AudioClip& a) { a.noise_cancelling_filter = p.strength; });
}

CaseResult update_audio_noise_cancelling_mode(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineAudioNoiseCancellingModeUpdate>();
    return update_audio(c, "noise cancelling mode", p.selection,
                        [&](AudioClip& a) { a.noise_cancelling_mode = p.mode; });
}

CaseResult update_audio_voice_enhancement(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineAudioVoiceEnhancementUpdate>();
    return update_audio(c, "voice enhancement", p.selection,
                        [&](AudioClip& a) { a.voice_enhancement_filter = p.voice_enhancement; });
}

}  // namespace quenda::store::project
