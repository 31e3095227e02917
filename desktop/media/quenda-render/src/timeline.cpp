/*
 * Finds the layout, background, video or audio segments of a timeline that apply at a given time,
 * and writes a timeline as JSON once its paths are known to be valid UTF-8. Video and audio
 * lookups first find a track by id, while layout and background have a single list each. Lookups
 * scan in list order and hand out shared references, with null or an empty result when nothing
 * matches.
 */
#include <quenda/render/timeline.hpp>

#include <quenda/base/utf8.hpp>
#include <quenda/log/log.hpp>

#include <type_traits>

namespace quenda::render {
namespace {

constexpr std::string_view kCursorTarget = "quenda_render::cursor";

// The start is included and the end is not: with segments 0-5 and 5-10, time 5 belongs to the
// second alone.
template <class Segment>
bool covers(const Segment& s, double t) {
    return s.segment_start_time <= t && t < s.segment_end_time;
}

// Where segments overlap, the earlier one in the list wins.
template <class Segment>
SharedRef<Segment> first_covering(const std::vector<json::Shared<Segment>>& segments, double t) {
    for (const auto& s : segments)
        if (covers(*s, t)) return s.pointer();
    return nullptr;
}

// The result points into `tracks`, so it is good only while that vector stays unchanged. With
// duplicate ids the first track is found.
template <class Track>
const json::Shared<Track>* find_track(const std::vector<json::Shared<Track>>& tracks, std::string_view id) {
    for (const auto& t : tracks)
        if (t->id == id) return &t;
    return nullptr;
}

// Components compared one by one, so a trailing separator makes no difference.
bool same_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
    // Two absent paths are equal; an absent path differs from any present one.
    if (!a || !b) return !a && !b;
    auto ia = a->begin();
    auto ib = b->begin();
    const auto skip_empty = [](std::filesystem::path::iterator& it, const std::filesystem::path& p) {
        while (it != p.end() && it->empty()) ++it;
    };
    for (;;) {
        skip_empty(ia, *a);
        skip_empty(ib, *b);
        // Equal only if both run out together: "a/b/" matches "a/b" because its empty last
        // component is skipped, while "a/b" and "a/b/c" differ.
        if (ia == a->end() || ib == b->end()) return ia == a->end() && ib == b->end();
        if (*ia != *ib) return false;
        ++ia;
        ++ib;
    }
}

bool valid_path(const std::optional<std::filesystem::path>& p) { return !p || base::is_valid_utf8(p->native()); }

// Covers background images, both paths of a video segment, image segments and audio segments. A
// new path field in the timeline has to be added here, or its bad bytes would reach the JSON
// writer unnoticed.
bool paths_are_utf8(const Timeline& t) {
    for (const auto& s : t.background->segments)
        if (const auto* image = std::get_if<RenderBackgroundImage>(&s->kind.value); image && !valid_path(image->path))
            return false;
    for (const auto& track : t.video)
        for (const auto& s : track->segments) {
            const bool ok = std::visit(
                [](const auto& kind) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, VideoSegmentKindVideo>)
                        return valid_path(kind.path) && valid_path(kind.cursor_path);
                    else
                        return valid_path(kind.path);
                },
                s->kind.value);
            if (!ok) return false;
        }
    for (const auto& track : t.audio)
        for (const auto& s : track->segments)
            if (!valid_path(s->path)) return false;
    return true;
}

}  // namespace

// The views point into strings owned by this layout and must not outlive it or a change to it.
// Absent layers are skipped, the main layer comes before the corner or side one, and duplicates
// are kept.
std::vector<std::string_view> RenderLayoutKind::layer_ids() const {
    std::vector<std::string_view> ids;
    const auto add = [&](const std::optional<std::string>& id) {
        if (id) ids.emplace_back(*id);
    };
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, RenderLayoutCustom>) {
                for (const auto& s : kind.sources) ids.emplace_back(s.id);
            } else if constexpr (std::is_same_v<K, RenderLayoutFullscreen>) {
                add(kind.layer);
            } else if constexpr (std::is_same_v<K, RenderLayoutCorner>) {
                add(kind.main_layer);
                add(kind.corner_layer);
            } else {
                add(kind.main_layer);
                add(kind.side_layer);
            }
        },
        value);
    return ids;
}

bool RenderBackgroundKind::operator==(const RenderBackgroundKind& other) const {
    // This has to come first: `std::get` below throws if the other value holds a different
    // alternative.
    if (value.index() != other.value.index()) return false;
    if (const auto* image = std::get_if<RenderBackgroundImage>(&value))
        return same_path(image->path, std::get<RenderBackgroundImage>(other.value).path);
    return value == other.value;
}

LayoutSegmentLookup Timeline::layout_segment_at(double time) const {
    const auto& segments = layout->segments;
    // The second result is the previous entry in the list, whether or not it ends where this one
    // starts. With segments 0-5 and 5-10, time 7 gives the second and the first; time 3 gives the
    // first and null.
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (covers(*segments[i], time)) return {segments[i].pointer(), i > 0 ? segments[i - 1].pointer() : nullptr};
    return {};
}

SharedRef<BackgroundSegment> Timeline::background_segment_at(double time) const {
    return first_covering(background->segments, time);
}

SharedRef<VideoTrack> Timeline::video_track(std::string_view id) const {
    const auto* track = find_track(video, id);
    return track ? track->pointer() : nullptr;
}

SharedRef<VideoSegment> Timeline::video_segment_at(double time, std::string_view id) const {
    const auto* track = find_track(video, id);
    // Only an unknown id is logged. A known track with a gap at `time` gives null silently.
    if (track == nullptr) {
        QLOG_WARN(kCursorTarget, "Layer {} not found", id);
        return nullptr;
    }
    return first_covering((*track)->segments, time);
}

std::vector<SharedRef<AudioSegment>> Timeline::audio_segments_in_range(double start, double end,
                                                                       std::string_view id) const {
    std::vector<SharedRef<AudioSegment>> found;
    const auto* track = find_track(audio, id);
    if (track == nullptr) {
        QLOG_WARN(kCursorTarget, "Layer {} not found", id);
        return found;
    }
    for (const auto& s : (*track)->segments) {
        // Stopping here relies on segments being sorted by start time; one out of order could hide
        // later matches. For the range 5-10, a segment 0-5 is passed over, 8-12 is taken and 10-12
        // ends the scan.
        if (s->segment_start_time >= end) break;
        if (s->segment_end_time > start) found.push_back(s.pointer());
    }
    return found;
}

base::Result<std::string> timeline_to_pretty_json(const Timeline& timeline) {
    // Checked first: the writer would put U+FFFD in place of the bad bytes.
    if (!paths_are_utf8(timeline)) return base::fail("path contains invalid UTF-8 characters");
    return json::to_pretty_text(timeline);
}

}  // namespace quenda::render
