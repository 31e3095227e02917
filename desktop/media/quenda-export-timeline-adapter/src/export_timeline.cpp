/*
 * Turns a project into the export timeline: the project's timeline is resolved first, then its
 * video and audio lanes go through the same templates, lane by lane and placement by placement. A
 * placement that cannot be converted yields no clip and the rest carry on, while a failed
 * resolution ends the whole conversion with its error.
 */
#include <quenda/export_timeline_adapter/export_timeline.hpp>

#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store/timeline.hpp>
#include <quenda/time/ticks.hpp>

#include <algorithm>
#include <type_traits>

namespace quenda::export_timeline_adapter {
namespace {

using store::SceneTimelineSegmentKind;

// Converts one placed segment of kind `Clip` (VideoClip or AudioClip); none, with a
// warning, when something it needs is missing.
template <class Clip>
std::optional<ExportClip> convert_placement(const store::Project& project, const ConversionOptions& options,
                                            const store::ClipPlacement& placement) {
    // A segment of another kind is passed over silently; the later exits each log a warning.
    const auto* segment_clip = placement.segment->kind.get_if<Clip>();
    if (segment_clip == nullptr) return std::nullopt;
    const store::Clip* clip =
        store::get_clip(project, segment_clip->scene_id, segment_clip->take_id, segment_clip->clip_id);
    if (clip == nullptr) {
        QLOG_WARN(kLogTarget, "Clip not found: {}", segment_clip->clip_id);
        return std::nullopt;
    }
    const store::Media* media = store::get_media(project, clip->media);
    if (media == nullptr) {
        QLOG_WARN(kLogTarget, "Media not found: {}", clip->media);
        return std::nullopt;
    }
    std::filesystem::path path;
    // A remapped file wins over the media's own location, and it also makes a media without any
    // location exportable.
    if (const auto remapped = options.remapped_medias.find(media->id); remapped != options.remapped_medias.end()) {
        path = remapped->second;
    } else if (media->location) {
        path = *media->location;
    } else {
        QLOG_WARN(kLogTarget, "Media is not ready, skipping segment: {}", media->id);
        return std::nullopt;
    }
    if (!media->duration) {
        constexpr bool kVideo = std::is_same_v<Clip, SceneTimelineSegmentKind::VideoClip>;
        QLOG_WARN(kLogTarget, "{} media does not have a duration, skipping segment: {}", kVideo ? "Video" : "Audio",
                  media->id);
        return std::nullopt;
    }
    // The position in the file is the clip's own offset plus where the segment begins within the
    // clip: an offset of 3 s and a clip_start of 1.5 s give 4.5 s. The placement's bounds are
    // ticks and become seconds here.
    return ExportClip{std::move(path),
                      *media->duration,
                      placement.segment->group,
                      clip->start_offset + segment_clip->clip_start,
                      time::ticks_to_seconds(placement.start),
                      time::ticks_to_seconds(placement.end)};
}

template <class Clip, class Track, class Lanes>
std::vector<Track> convert_lanes(const store::Project& project, const ConversionOptions& options, const Lanes& lanes) {
    std::vector<Track> tracks;
    // The groups by content kind are flattened in order: two lanes of one kind and one of the next
    // give three tracks.
    for (const auto& [content_kind, kind_lanes] : lanes) {
        for (const store::Lane& lane : kind_lanes) {
            // The track is added before its clips are converted, so a lane whose placements are
            // all skipped still leaves an empty track and later tracks keep their positions.
            Track& track = tracks.emplace_back();
            for (const store::ClipPlacement& placement : lane) {
                if (auto clip = convert_placement<Clip>(project, options, placement))
                    track.clips.push_back(std::move(*clip));
            }
        }
    }
    return tracks;
}

// Negative sizes become 0; cast directly, -1 would turn into 4294967295.
std::uint32_t dimension(std::int32_t value) { return static_cast<std::uint32_t>(std::max(value, 0)); }

}  // namespace

base::Result<ExportTimeline> to_export_timeline(const store::Project& project, ConversionOptions options) {
    auto resolved = store::resolve_timeline(project);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    ExportTimeline out;
    out.name = project.name;
    out.video_tracks =
        convert_lanes<SceneTimelineSegmentKind::VideoClip, ExportVideoTrack>(project, options, resolved->video_lanes);
    out.audio_tracks =
        convert_lanes<SceneTimelineSegmentKind::AudioClip, ExportAudioTrack>(project, options, resolved->audio_lanes);
    out.frame_rate = kExportFrameRate;
    out.width = dimension(project.render_target.width);
    out.height = dimension(project.render_target.height);
    return out;
}

}  // namespace quenda::export_timeline_adapter
