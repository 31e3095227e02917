/*
 * Turns a resolved timeline into render tracks, converting ticks to seconds and following ids
 * through the project to media paths. build_render_timeline resolves the project first and passes
 * the result to render_timeline_of, which fills video, audio, layout, background and screen zoom
 * independently of one another. Video and audio share lane_segments, which runs a converter on
 * each entry and leaves out those that give nothing. Backgrounds that lead to no image turn black
 * instead, so their time range stays covered. No state is kept between calls.
 */
#include "shared/timeline/render/render_provider.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <quenda/log/log.hpp>
#include <quenda/store/layout.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store/timeline.hpp>
#include <quenda/time/ticks.hpp>

namespace quenda::timeline::render {

namespace {

namespace r = quenda::render;
using SegmentKind = store::SceneTimelineSegmentKind;

using time::ticks_to_seconds;

// Keeps absent apart from empty: no text gives no path, while an empty string gives a present but
// empty path.
std::optional<std::filesystem::path> path_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

const char* kind_name(const SegmentKind& kind) {
    // index() picks the name, so the order here must match the alternatives of SegmentKind; a new
    // kind needs its name at the same position, or the lookup reads past the array.
    static constexpr const char* kNames[] = {"VideoClip", "AudioClip", "Layout", "ScreenZoom"};
    return kNames[kind.index()];
}

// Follows a clip segment's references to its clip and media; logs and gives nothing when one
// is missing.
struct ClipRefs {
    // Both pointers are set in any value follow returns. They refer to objects owned by the
    // project, so they must not outlive it.
    const store::Clip* clip = nullptr;
    const store::Media* media = nullptr;
};

// Works for both clip kinds because each carries scene_id, take_id and clip_id. The search narrows
// level by level: a take counts only inside its scene and a clip only inside its take, so a valid
// clip id paired with the wrong take is treated as missing.
template <class ClipKind>
std::optional<ClipRefs> follow(const store::Project& project, const ClipKind& kind) {
    const store::Scene* scene = store::find_in(project.scenes, kind.scene_id);
    if (!scene) {
        QLOG_ERROR(kRenderProviderTarget, "Scene '{}' not found. Skipping segment.", kind.scene_id);
        return std::nullopt;
    }
    const store::Take* take = store::find_in(scene->takes, kind.take_id);
    if (!take) {
        QLOG_ERROR(kRenderProviderTarget, "Take '{}' not found in scene '{}'. Skipping segment.", kind.take_id,
                   kind.scene_id);
        return std::nullopt;
    }
    const store::Clip* clip = store::find_in(take->clips, kind.clip_id);
    if (!clip) {
        QLOG_ERROR(kRenderProviderTarget, "Clip '{}' not found in take '{}'. Skipping segment.", kind.clip_id,
                   kind.take_id);
        return std::nullopt;
    }
    // The media id comes from the clip, not from the segment, and is looked up across the whole
    // project.
    const store::Media* media = store::get_media(project, clip->media);
    if (!media) {
        QLOG_ERROR(kRenderProviderTarget, "Media '{}' not found", clip->media);
        return std::nullopt;
    }
    return ClipRefs{clip, media};
}

// Warns when an entry starts before the last kept entry of its lane ends; the entry is kept.
class OrderCheck {
public:
    // Compares in ticks, before any rounding to seconds. Touching entries are fine: after a kept
    // entry ending at 500, a start of 500 passes and 499 is logged. The first entry has nothing to
    // be compared with.
    void check(const store::ClipPlacement& entry) const {
        if (last_end_ && entry.start < *last_end_) {
            QLOG_ERROR(kRenderProviderTarget,
                       "Segment {} has a start time {}s that is less than the previous segment's end time {}s",
                       entry.segment->id, ticks_to_seconds(entry.start), ticks_to_seconds(*last_end_));
        }
    }
    void kept(const store::ClipPlacement& entry) { last_end_ = entry.end; }

private:
    std::optional<std::int64_t> last_end_;
};

// Runs once per lane entry through lane_segments; an empty result makes the caller drop the entry.
// A media without a location still gives a segment, with its path unset.
std::optional<r::VideoSegment> video_segment(const store::Project& project, const store::ClipPlacement& entry) {
    const auto* kind = entry.segment->kind.get_if<SegmentKind::VideoClip>();
    if (!kind) {
        QLOG_ERROR(kRenderProviderTarget, "Unexpected segment kind during video layer generation {}",
                   kind_name(entry.segment->kind));
        return std::nullopt;
    }
    const auto refs = follow(project, *kind);
    if (!refs) return std::nullopt;
    const auto& media = *refs->media;
    r::VideoSegment segment;
    // Only the first track decides between image and video, and a media without tracks counts as
    // video. The empty test has to come first, since front() on an empty container is undefined.
    if (!media.tracks.empty() && media.tracks.front() == store::MediaTrack::Image) {
        segment.kind.value = r::VideoSegmentKindImage{path_of(media.location)};
    } else {
        segment.kind.value = r::VideoSegmentKindVideo{path_of(media.location), path_of(media.cursor_tracking_location),
                                                      media.hidden_cursor.value_or(false)};
    }
    // Adds the clip's offset into its media to the segment's offset into the clip: 2 and 3 start
    // reading the media at 5. Unlike the two times below, these values are not in ticks and need
    // no conversion.
    segment.media_start_time = refs->clip->start_offset + kind->clip_start;
    segment.segment_start_time = ticks_to_seconds(entry.start);
    segment.segment_end_time = ticks_to_seconds(entry.end);
    segment.mirrored = kind->mirrored.value_or(false);
    return segment;
}

r::NoiseCancellingMode to_render_mode(store::NoiseCancellingMode mode) {
    switch (mode) {
        case store::NoiseCancellingMode::Auto: return r::NoiseCancellingMode::Auto;
        case store::NoiseCancellingMode::Speed: return r::NoiseCancellingMode::Speed;
        case store::NoiseCancellingMode::Quality: return r::NoiseCancellingMode::Quality;
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can still
    // warn when a new mode is left out of the switch.
    return r::NoiseCancellingMode::Auto;
}

std::optional<r::AudioSegment> audio_segment(const store::Project& project, const store::ClipPlacement& entry) {
    const auto* kind = entry.segment->kind.get_if<SegmentKind::AudioClip>();
    if (!kind) {
        QLOG_ERROR(kRenderProviderTarget, "Unexpected segment kind during audio track generation {}",
                   kind_name(entry.segment->kind));
        return std::nullopt;
    }
    const auto refs = follow(project, *kind);
    if (!refs) return std::nullopt;
    const auto& media = *refs->media;
    r::AudioSegment segment;
    segment.path = path_of(media.location);
    segment.media_start_time = refs->clip->start_offset + kind->clip_start;
    segment.segment_start_time = ticks_to_seconds(entry.start);
    segment.segment_end_time = ticks_to_seconds(entry.end);
    // Unset filters become plain values here (0 for volume and strength, Auto for the mode, false
    // for voice enhancement), so the renderer cannot tell an unset filter from one set to that
    // value.
    segment.filters.volume = static_cast<float>(kind->volume_filter.value_or(0.0));
    segment.filters.noise_cancelling_strength = static_cast<float>(kind->noise_cancelling_filter.value_or(0.0));
    segment.filters.noise_cancelling_mode =
        to_render_mode(kind->noise_cancelling_mode.value_or(store::NoiseCancellingMode::Auto));
    segment.filters.voice_enhancement_enabled = kind->voice_enhancement_filter.value_or(false);
    // Stays unset when the media has no stats, which keeps "not measured" distinct from a measured
    // loudness.
    if (media.audio_stats) segment.audio_stats = r::AudioStats{static_cast<float>(media.audio_stats->overall_lufs_db)};
    return segment;
}

// Walks the lanes of one content kind into tracks, checking the order and dropping the
// entries that do not resolve; a track stays even when all its entries were dropped.
template <class Segment, class Convert>
std::vector<json::Shared<Segment>> lane_segments(const store::Project& project, const store::Lane& lane,
                                                 Convert convert) {
    std::vector<json::Shared<Segment>> segments;
    OrderCheck order;
    for (const auto& entry : lane) {
        // Runs before the conversion, so an overlapping entry is reported even if it is dropped
        // right after.
        order.check(entry);
        auto segment = convert(project, entry);
        if (!segment) continue;
        // Only entries that became segments move the end forward; a dropped entry must not cause a
        // warning about the one after it.
        order.kept(entry);
        segments.emplace_back(std::move(*segment));
    }
    return segments;
}

std::vector<json::Shared<r::VideoTrack>> video_tracks(const store::Project& project,
                                                      const store::ResolvedTimeline& resolved) {
    std::vector<json::Shared<r::VideoTrack>> tracks;
    for (const auto& [content_kind, lanes] : resolved.video_lanes) {
        std::optional<r::ContentKind> render_kind;
        if (content_kind) {
            // Any content kind other than Camera is rendered as Screen; lanes without a kind leave
            // render_kind unset.
            render_kind = *content_kind == store::VideoContentKind::Camera ? r::ContentKind::Camera
                                                                           : r::ContentKind::Screen;
        }
        for (std::size_t index = 0; index < lanes.size(); ++index) {
            r::VideoTrack track;
            // Layouts name their sources through the same layout_source_text, so both sides must
            // keep using it for a layout to find its track. The index restarts for each content
            // kind: two camera lanes and one screen lane get 0, 1 and 0. Emitting a track for an
            // empty lane too keeps these numbers in step with the lanes.
            track.id = store::layout_source_text(store::LayoutSource{content_kind, static_cast<std::int32_t>(index)});
            track.segments = lane_segments<r::VideoSegment>(project, lanes[index], video_segment);
            track.content_kind = render_kind;
            tracks.emplace_back(std::move(track));
        }
    }
    return tracks;
}

std::vector<json::Shared<r::AudioTrack>> audio_tracks(const store::Project& project,
                                                      const store::ResolvedTimeline& resolved) {
    std::vector<json::Shared<r::AudioTrack>> tracks;
    for (const auto& [content_kind, lanes] : resolved.audio_lanes) {
        for (std::size_t index = 0; index < lanes.size(); ++index) {
            r::AudioTrack track;
            // Audio ids come from audio_layer_key, not from the layout naming used for video; the
            // index again restarts for each content kind.
            track.id = store::audio_layer_key(content_kind, static_cast<std::int32_t>(index));
            track.segments = lane_segments<r::AudioSegment>(project, lanes[index], audio_segment);
            tracks.emplace_back(std::move(track));
        }
    }
    return tracks;
}

bool is_selected(const store::Project& project, const store::SceneTimelineSegment& segment) {
    return std::ranges::any_of(project.timeline_selection, [&](const store::TimelineSelection& selected) {
        return selected.segment_id == segment.id;
    });
}

r::LayoutTrack layout_track(const store::Project& project, const store::ResolvedTimeline& resolved, bool preview) {
    r::LayoutTrack track;
    for (const auto& entry : resolved.layouts) {
        r::LayoutSegment segment;
        // An entry without a kind still yields a segment covering its time range, with the
        // segment's default kind.
        if (entry.kind) segment.kind = to_render_layout(*entry.kind);
        segment.segment_start_time = ticks_to_seconds(entry.start);
        segment.segment_end_time = ticks_to_seconds(entry.end);
        // False only when all three hold: preview is on, the entry has a model segment, and that
        // segment is selected. The null test must precede the dereference, and with preview off
        // the selection is never read.
        segment.transition = !(preview && entry.model && is_selected(project, *entry.model));
        track.segments.emplace_back(std::move(segment));
    }
    return track;
}

// Keeps the low eight bits of each channel instead of clamping: 255 stays 255, while 300 becomes
// 44.
r::Color to_render_color(const store::RgbColor& color) {
    return r::Color{static_cast<std::uint8_t>(color.r & 0xFF), static_cast<std::uint8_t>(color.g & 0xFF),
                    static_cast<std::uint8_t>(color.b & 0xFF)};
}

constexpr r::RenderBackgroundSolid kBlack{r::Color{0, 0, 0}};

r::RenderBackgroundKind wallpaper_background(const store::Project& project, const std::string& wallpaper_id) {
    const store::Wallpaper* wallpaper = store::find_in(project.wallpapers, wallpaper_id);
    if (!wallpaper) return {kBlack};
    // The thumbnail is used only when no high-resolution path is recorded. Nothing here checks
    // that the file exists on disk.
    const auto& path = wallpaper->high_res_path ? wallpaper->high_res_path : wallpaper->thumbnail_path;
    if (!path) return {kBlack};
    return {r::RenderBackgroundImage{std::filesystem::path(*path)}};
}

r::RenderBackgroundKind media_background(const store::Project& project, const std::optional<std::string>& media_id) {
    if (!media_id) return {kBlack};
    const store::Media* media = store::get_media(project, *media_id);
    if (!media || !media->location) return {kBlack};
    const auto& tracks = media->tracks;
    // An Image track at any position is enough here, whereas video_segment looks only at the first
    // one. Media without an image track gives black.
    if (std::ranges::find(tracks, store::MediaTrack::Image) == tracks.end()) return {kBlack};
    return {r::RenderBackgroundImage{std::filesystem::path(*media->location)}};
}

r::RenderBackgroundKind to_render_background(const store::Project& project, const store::BackgroundKind& kind) {
    if (const auto* solid = kind.get_if<store::BackgroundKind::Solid>()) {
        return {r::RenderBackgroundSolid{to_render_color(solid->color)}};
    }
    if (const auto* gradient = kind.get_if<store::BackgroundKind::Gradient>()) {
        return {r::RenderBackgroundGradient{to_render_color(gradient->start), to_render_color(gradient->end)}};
    }
    if (const auto* wallpaper = kind.get_if<store::BackgroundKind::Wallpaper>()) {
        return wallpaper_background(project, wallpaper->wallpaper_id);
    }
    // Reached when the kind is none of the three above, so it must be Media. The pointer is
    // dereferenced unchecked; a further alternative needs its own branch before this line.
    return media_background(project, kind.get_if<store::BackgroundKind::Media>()->media_id);
}

r::BackgroundTrack background_track(const store::Project& project, const store::ResolvedTimeline& resolved) {
    r::BackgroundTrack track;
    for (const auto& entry : resolved.backgrounds) {
        // Each resolved entry gives exactly one segment, because to_render_background returns some
        // background in every case.
        track.segments.emplace_back(r::BackgroundSegment{to_render_background(project, entry.background),
                                                         ticks_to_seconds(entry.start), ticks_to_seconds(entry.end)});
    }
    return track;
}

r::ScreenZoomTrack screen_zoom_track(const store::ResolvedTimeline& resolved) {
    r::ScreenZoomTrack track;
    for (const auto& entry : resolved.screen_zooms) {
        const auto* kind = entry.segment ? entry.segment->kind.get_if<SegmentKind::ScreenZoom>() : nullptr;
        // Skips entries without a segment, of another kind or without zoom settings. Nothing is
        // logged, unlike for clips.
        if (!kind || !kind->screen_zoom) continue;
        r::ScreenZoomSegment segment;
        segment.segment_start_time = ticks_to_seconds(entry.start);
        segment.segment_end_time = ticks_to_seconds(entry.end);
        segment.zoom_factor = static_cast<float>(kind->screen_zoom->zoom_factor.value_or(1.0));
        const auto& focus = kind->screen_zoom->focus_point;
        // The manual focus point is set only for an explicit position; an absent focus point or
        // another variant leaves it unset. The conditional keeps an empty optional from being
        // dereferenced.
        if (const auto* position = focus ? focus->get_if<store::ScreenZoomFocusPoint::Position>() : nullptr) {
            segment.manual_focus_point =
                r::FocusPoint{static_cast<float>(position->x_ratio), static_cast<float>(position->y_ratio)};
        }
        track.segments.emplace_back(std::move(segment));
    }
    return track;
}

r::CustomLayoutSource to_render_custom_source(const store::CustomLayoutSource& source) {
    // Filled by position: the five ratios share one type, so reordering those fields in the render
    // struct would swap values without a compile error.
    return r::CustomLayoutSource{store::layout_source_text(source.source),
                                 static_cast<float>(source.x_ratio),
                                 static_cast<float>(source.y_ratio),
                                 static_cast<float>(source.width_ratio),
                                 static_cast<float>(source.height_ratio),
                                 static_cast<float>(source.border_radius_ratio),
                                 source.hide_on_cursor_overlap.value_or(false),
                                 source.lock_aspect_ratio.value_or(false)};
}

}  // namespace

r::RenderLayoutKind to_render_layout(const store::LayoutKind& layout) {
    if (const auto* custom = layout.get_if<store::LayoutKind::Custom>()) {
        r::RenderLayoutCustom out;
        for (const auto& source : custom->sources) out.sources.push_back(to_render_custom_source(source));
        return {std::move(out)};
    }
    if (const auto* fullscreen = layout.get_if<store::LayoutKind::Fullscreen>()) {
        return {r::RenderLayoutFullscreen{store::layout_source_text(fullscreen->source)}};
    }
    if (const auto* corner = layout.get_if<store::LayoutKind::Corner>()) {
        // The corner is fixed here and not read from the model, as is the After position of the
        // side layout below.
        return {r::RenderLayoutCorner{store::layout_source_text(corner->main_source),
                                      store::layout_source_text(corner->corner_source), r::LayoutCorner::BottomRight}};
    }
    // Side is the one alternative left after the three tests, which is what allows the unchecked
    // dereference.
    const auto& side = *layout.get_if<store::LayoutKind::Side>();
    return {r::RenderLayoutSide{store::layout_source_text(side.main_source), store::layout_source_text(side.side_source),
                                r::LayoutSidePosition::After}};
}

r::Timeline empty_render_timeline() {
    r::Timeline timeline;
    timeline.layout = r::LayoutTrack{};
    timeline.background = r::BackgroundTrack{};
    timeline.screen_zoom = r::ScreenZoomTrack{};
    return timeline;
}

// Resolving is the only step that can return an error; after it, missing references are handled
// entry by entry.
base::Result<BuiltTimeline> build_render_timeline(const store::Project& project, bool preview) {
    auto resolved = store::resolve_timeline(project);
    if (!resolved) return base::fail(std::move(resolved.error()));
    return render_timeline_of(project, *resolved, preview);
}

// `resolved` must come from this same project, since its entries carry ids that are looked up in
// `project` again.
BuiltTimeline render_timeline_of(const store::Project& project, const store::ResolvedTimeline& resolved, bool preview) {
    BuiltTimeline built;
    built.timeline.video = video_tracks(project, resolved);
    built.timeline.audio = audio_tracks(project, resolved);
    built.timeline.layout = layout_track(project, resolved, preview);
    built.timeline.background = background_track(project, resolved);
    built.timeline.screen_zoom = screen_zoom_track(resolved);
    // Taken from the resolved timeline, not from the last segment built, so dropped entries do not
    // shorten it.
    built.duration = ticks_to_seconds(resolved.total_duration);
    return built;
}

}  // namespace quenda::timeline::render
