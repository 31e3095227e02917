// Adding a take to a scene: every clip of the take becomes a segment at the start of the
// scene, in one new group; the camera and microphone (or the pair that stands in for them)
// share a collapse group. Optionally the clip segments of the scene's takes recorded from
// the same project sources go first, so that a new take replaces an earlier attempt.

#include "edit.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store/reducers.hpp>

#include <unordered_map>

namespace quenda::store::project {

namespace {

using K = CommandKind;
using SK = SceneTimelineSegmentKind;

IdSet source_ids(const Project& project, const Take& take) {
    IdSet out;
    for (const auto& [clip_id, clip] : take.clips) {
        const Media* media = find_in(project.medias, clip.media);
        if (!media) {
            QLOG_WARN(kLogTarget, "Clip {} is attached to a media that does not exist {}", clip_id, clip.media);
            continue;
        }
        if (media->project_source) out.insert(*media->project_source);
    }
    return out;
}

std::optional<std::string_view> clip_take_id(const SceneTimelineSegment& s) {
    if (const auto* v = s.kind.get_if<SK::VideoClip>()) return v->take_id;
    if (const auto* a = s.kind.get_if<SK::AudioClip>()) return a->take_id;
    return std::nullopt;
}

}  // namespace

CaseResult add_take_to_scene(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineTakeAddToScene>();
    const auto* scope = c.command.scope ? c.command.scope->get_if<SceneScope>() : nullptr;
    if (!scope) return base::fail("Expected a scene scope for take add command");
    const Scene* target = find_in(c.project.scenes, scope->scene_id);
    if (!target) return base::fail("Target scene not found");
    const Scene* take_scene = find_in(c.project.scenes, p.take_scene_id);
    if (!take_scene) return base::fail("Source scene not found");
    const Take* take = find_in(take_scene->takes, p.take_id);
    if (!take) return base::fail("Source take not found");

    const IdSet added_sources = source_ids(c.project, *take);
    SceneTimelinePatchBuilder builder(target->timeline, c.project_id, target->id);

    if (p.replace_matching) {
        IdSet matching;
        for (const auto& [take_id, t] : target->takes) {
            const IdSet theirs = source_ids(c.project, t);
            const bool shared = std::any_of(theirs.begin(), theirs.end(),
                                            [&](std::string_view id) { return added_sources.contains(id); });
            if (shared) matching.insert(take_id);
        }
        for (const auto& [id, s] : target->timeline.segments) {
            const auto take_id = clip_take_id(s);
            if (take_id && matching.contains(*take_id)) builder.remove_segment(id);
        }
    }

    // The first clip of each kind of source; a slot keeps its first clip.
    const Clip *camera = nullptr, *microphone = nullptr, *screen = nullptr, *video = nullptr, *audio = nullptr;
    for (const auto& [clip_id, clip] : take->clips) {
        const Media* media = find_in(c.project.medias, clip.media);
        if (!media) {
            QLOG_ERROR(kLogTarget, "Source take references a media that does not exist: {}", clip.media);
            continue;
        }
        if (!media->project_source) {
            std::optional<MediaTrack> track = clip.media_track;
            if (!track && !media->tracks.empty()) track = media->tracks.front();
            if (track == MediaTrack::Audio && !audio) audio = &clip;
            if (track == MediaTrack::Video && !video) video = &clip;
            continue;
        }
        const ProjectSource* source = find_in(c.project.sources, *media->project_source);
        if (!source) {
            QLOG_ERROR(kLogTarget, "Media {} references a source that does not exist: {}", clip.media,
                       *media->project_source);
            continue;
        }
        const Clip*& slot = source->kind.is<SourceKind::Camera>()       ? camera
                            : source->kind.is<SourceKind::Microphone>() ? microphone
                                                                        : screen;
        if (!slot) slot = &clip;
    }

    // At most one pair shares a collapse group.
    std::unordered_map<const Clip*, std::string> pairs;
    auto pair = [&](const Clip* a, const Clip* b) {
        const std::string id = c.env.new_id();
        pairs[a] = id;
        pairs[b] = id;
    };
    if (camera && microphone) {
        pair(camera, microphone);
    } else if (!camera && microphone && screen) {
        pair(microphone, screen);
    } else if (!camera && !microphone && !screen && video && audio) {
        pair(video, audio);
    }

    const std::string group = c.env.new_id();
    const bool enhance_voice = c.root.settings.enable_enhance_voice_by_default;
    for (const auto& [clip_id, clip] : take->clips) {
        const Media* media = find_in(c.project.medias, clip.media);
        if (!media) {
            QLOG_ERROR(kLogTarget, "Source take references a media that does not exist: {}", clip.media);
            continue;
        }
        double duration = 0.0;
        MediaTrack track = MediaTrack::Video;
        if (!media->tracks.empty() && media->tracks.front() == MediaTrack::Image) {
            duration = 3.0;
            track = clip.media_track.value_or(media->tracks.front());
        } else {
            if (!media->duration) {
                QLOG_ERROR(kLogTarget, "Source take references a media that does not have a duration: {}", clip.media);
                continue;
            }
            if (clip.media_track) {
                track = *clip.media_track;
            } else if (!media->tracks.empty()) {
                track = media->tracks.front();
            } else {
                QLOG_ERROR(kLogTarget, "Media {} has no tracks", clip.media);
                continue;
            }
            duration = clip.duration ? *clip.duration : *media->duration - clip.start_offset;
        }

        std::optional<VideoContentKind> content_kind;
        bool is_microphone = false;
        if (media->project_source) {
            if (const ProjectSource* source = find_in(c.project.sources, *media->project_source)) {
                if (source->kind.is<SourceKind::Camera>()) content_kind = VideoContentKind::Camera;
                if (source->kind.is<SourceKind::Screen>()) content_kind = VideoContentKind::Screen;
                is_microphone = source->kind.is<SourceKind::Microphone>();
            }
        }
        std::optional<std::string> collapse_group;
        if (const auto it = pairs.find(&clip); it != pairs.end()) collapse_group = it->second;

        SceneTimelineSegment segment;
        if (track == MediaTrack::Audio) {
            SK::AudioClip kind;
            kind.scene_id = p.take_scene_id;
            kind.take_id = p.take_id;
            kind.clip_id = clip_id;
            kind.clip_start = 0.0;
            kind.collapse_group_id = collapse_group;
            if (is_microphone) kind.content_kind = AudioContentKind::Microphone;
            if (is_microphone && enhance_voice) kind.voice_enhancement_filter = true;
            segment.kind = std::move(kind);
        } else {
            SK::VideoClip kind;
            kind.scene_id = p.take_scene_id;
            kind.take_id = p.take_id;
            kind.clip_id = clip_id;
            kind.clip_start = 0.0;
            kind.collapse_group_id = collapse_group;
            kind.content_kind = content_kind;
            kind.mirrored = media->prefers_mirrored;
            segment.kind = std::move(kind);
        }
        const auto now = c.env.clock();
        if (!now) return std::unexpected(now.error());
        segment.id = c.env.new_id();
        segment.group = group;
        segment.start = 0.0;
        segment.order = 0;
        segment.edited = false;
        segment.duration = duration;
        segment.created_at = *now;
        std::string id = segment.id;
        builder.insert_segment(std::move(id), std::move(segment));
    }
    builder.commit(c.patches);
    return Next::NestedNodes;
}

}  // namespace quenda::store::project
