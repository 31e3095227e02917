// Correcting the transcript of the edited video: the new text of a range is shared out
// among the selected clip segments that play in it, by how long each plays there, and each
// share replaces the words of its stretch of the media's transcription.

#include "edit.hpp"

#include "../media/transcription/transcription.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/time/ticks.hpp>

#include <algorithm>

namespace quenda::store::project {

namespace {

using K = CommandKind;
using SK = SceneTimelineSegmentKind;
using time::seconds_to_ticks;

// One selected segment's share of the edit: the same stretch of time held twice, in project ticks
// for ordering and weighing and in media ticks for finding the words. Both pointers borrow from
// the command's project, which this code only reads, so they stay good until the patches are
// written.
struct TranscriptEditTarget {
    const Media* media = nullptr;
    const Transcription* transcription = nullptr;
    std::int64_t project_start = 0;
    std::int64_t project_end = 0;
    std::int64_t media_start = 0;
    std::int64_t media_end = 0;
};

// Serves video and audio segments alike, since both kinds carry the same three ids. The result may
// be null and is checked by the caller.
template <class Kind>
const Clip* clip_of(const Project& project, const Kind& kind) {
    return get_clip(project, kind.scene_id, kind.take_id, kind.clip_id);
}

}  // namespace

CaseResult change_transcript_text(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineTranscriptionChangeText>();
    // The command's own range wins over the project's current one. With neither, there is nothing
    // to edit and no patch is written.
    const TimelineRange* range = p.range ? &*p.range : (c.project.timeline_range ? &*c.project.timeline_range : nullptr);
    if (!range) return Next::Done;
    const auto& selection = p.selection ? *p.selection : c.project.timeline_selection;
    const auto resolved = resolve_timeline(c.project);
    if (!resolved) return std::unexpected(resolved.error());
    const auto scenes = scenes_for_range(*resolved, *range, selection);
    if (!scenes) return std::unexpected(scenes.error());
    const auto bounds = resolve_range(*resolved, *range);
    if (!bounds) return std::unexpected(bounds.error());
    const auto [range_start, range_end] = *bounds;

    std::vector<TranscriptEditTarget> targets;
    for (const ResolvedScene* entry : *scenes) {
        const Scene& scene = *entry->scene;
        const IdSet selected = selected_in_scene(selection, scene.id);
        for (const auto& [id, segment] : scene.timeline.segments) {
            if (!selected.contains(segment.id)) continue;
            const Clip* clip = nullptr;
            double clip_start = 0.0;
            if (const auto* v = segment.kind.get_if<SK::VideoClip>()) {
                clip = clip_of(c.project, *v);
                clip_start = v->clip_start;
            } else if (const auto* a = segment.kind.get_if<SK::AudioClip>()) {
                clip = clip_of(c.project, *a);
                clip_start = a->clip_start;
            } else {
                continue;
            }
            if (!clip) {
                QLOG_WARN(kLogTarget, "Clip not found for in transcript change text operation: {}", segment.id);
                continue;
            }
            const Media* media = find_in(c.project.medias, clip->media);
            if (!media) {
                QLOG_WARN(kLogTarget, "Media not found for in transcript change text operation: {}", clip->media);
                continue;
            }
            // A media without a finished transcription is left out before the split, so its
            // playing time takes no part of the new text.
            const auto* success = media->transcription_status
                                      ? media->transcription_status->get_if<TranscriptionStatus::Success>()
                                      : nullptr;
            if (!success) continue;
            // Segment times are seconds within their scene, while the scene entry's start is
            // already in project ticks, so the segment is converted before the two are added.
            const std::int64_t seg_start = entry->start + seconds_to_ticks(segment.start);
            const std::int64_t seg_end = entry->start + seconds_to_ticks(segment.start + segment.duration);
            TranscriptEditTarget target;
            target.media = media;
            target.transcription = &success->transcription;
            // Clamps the segment to the range. One that merely touches the edge of the range
            // passes the check below with equal ends and a duration of zero.
            target.project_start = std::max(seg_start, range_start);
            target.project_end = std::min(seg_end, range_end);
            // A segment outside the range plays nothing of it: no words go there.
            if (target.project_end < target.project_start) continue;
            // Maps project time to media time one tick to one tick. With an offset of 300, a
            // segment from 1000 and a clamped stretch of 1200 to 1500, the media stretch is 300 +
            // 200 = 500 to 800.
            const std::int64_t offset = seconds_to_ticks(clip->start_offset + clip_start);
            target.media_start = offset + (target.project_start - seg_start);
            target.media_end = target.media_start + (target.project_end - target.project_start);
            targets.push_back(target);
        }
    }
    // Puts the targets in playing order, so that the text is dealt out from the earliest on. The
    // sort is stable: segments that start together keep the order in which they were gathered.
    std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
        return a.project_start < b.project_start;
    });

    std::vector<double> durations;
    durations.reserve(targets.size());
    // One weight per target, in the same order, because piece i is later given to target i.
    for (const auto& t : targets) {
        durations.push_back(time::ticks_to_seconds(t.project_end) -
                            time::ticks_to_seconds(t.project_start));
    }
    const auto pieces = weighted_split(p.new_text, durations);
    if (!pieces) return std::unexpected(pieces.error());

    // At most one new transcription per media, in the order each was last changed.
    std::vector<std::pair<const Media*, Transcription>> updated;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        // A piece without a target fails the whole command, for instance when no segment qualified
        // but the split still returned a piece.
        if (i >= targets.size()) {
            return base::fail("Inconsistent sequence, transcription " + std::to_string(i) + " not found");
        }
        const TranscriptEditTarget& target = targets[i];
        // Several segments can play the same media. A later piece then builds on the transcription
        // the earlier one produced; starting again from the stored one would lose the earlier
        // words.
        auto earlier = std::find_if(updated.begin(), updated.end(),
                                    [&](const auto& u) { return u.first->id == target.media->id; });
        const Transcription& current = earlier != updated.end() ? earlier->second : *target.transcription;
        auto changed = change_text({(*pieces)[i], current, target.media_start, target.media_end});
        if (!changed) return std::unexpected(std::move(changed.error()));
        // Erased after the change is computed, since `current` may refer to this very entry.
        // Adding the result at the end keeps the order of last change.
        if (earlier != updated.end()) updated.erase(earlier);
        updated.emplace_back(target.media, std::move(*changed));
    }
    // Patches are written once every piece has succeeded, so an error above leaves the patch list
    // as it was.
    for (auto& [media, transcription] : updated) {
        MediaPatchBuilder builder(c.project_id, media->id);
        builder.set_transcription_status(TranscriptionStatus{TranscriptionStatus::Success{std::move(transcription)}});
        builder.commit(c.patches);
    }
    return Next::NestedNodes;
}

}  // namespace quenda::store::project
