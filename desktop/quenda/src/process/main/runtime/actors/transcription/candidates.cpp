/*
 * Resolves each audio clip segment of a project, in sorted scene order, to its clip and then its
 * media, and collects the ones still to be transcribed. The returned pointers lead into the
 * project, so they hold only while it is unchanged; copy_project_medias copies the media before it
 * lets go of the store.
 */
#include "process/main/runtime/actors/transcription/candidates.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>

namespace quenda::process::main::runtime::actors::transcription {

namespace {

// Pending is also what a running task writes, so a medium in work passes here and is dropped later
// by queue_media_transcription. Cancelled and Success do not pass.
bool needs_transcription(const store::Media& media) {
    const auto& status = media.transcription_status;
    return !status || status->is<store::TranscriptionStatus::Pending>() ||
           status->is<store::TranscriptionStatus::Failed>();
}

}  // namespace

std::vector<const store::Media*> transcription_candidates(const store::Project& project) {
    std::vector<const store::Media*> found;
    for (const store::Scene* scene : project.sorted_scenes()) {
        for (const auto& [id, segment] : scene->timeline.segments) {
            const auto* audio = segment.kind.get_if<store::SceneTimelineSegmentKind::AudioClip>();
            if (audio == nullptr) continue;
            const store::Clip* clip = store::get_clip(project, audio->scene_id, audio->take_id, audio->clip_id);
            if (clip == nullptr) {
                QLOG_WARN(kLogTarget, "Clip {} not found in project for transcription", audio->clip_id);
                continue;
            }
            const store::Media* media = store::get_media(project, clip->media);
            if (media == nullptr) {
                QLOG_WARN(kLogTarget, "Media {} not found in project for transcription", clip->media);
                continue;
            }
            if (needs_transcription(*media)) found.push_back(media);
        }
    }
    return found;
}

}  // namespace quenda::process::main::runtime::actors::transcription
