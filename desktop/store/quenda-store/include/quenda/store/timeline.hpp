#pragma once

// A project's scene timelines resolved into one timeline: the scenes end to end in their
// order, the clip segments on numbered lanes per content kind, the layout in force at every
// moment, the screen zooms, the background, and a row for every placed segment. Times are
// ticks (1/10000 s) on the project timeline. The result refers into the project it was made
// from and is valid only while that state is unchanged.

#include <quenda/base/error.hpp>
#include <quenda/store/model/types.hpp>
#include <quenda/timeline_ops/segments.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace quenda::store {

struct ResolvedScene {
    const Scene* scene = nullptr;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

struct ClipPlacement {
    const SceneTimelineSegment* segment = nullptr;
    const Scene* scene = nullptr;
    std::int64_t start = 0;
    std::int64_t end = 0;
};
inline std::int64_t interval_start(const ClipPlacement& p) { return p.start; }
inline std::int64_t interval_end(const ClipPlacement& p) { return p.end; }

// A piece of layout; `model` is the user's Layout segment, absent for a default piece.
struct ResolvedLayout {
    std::optional<LayoutKind> kind;
    const Scene* scene = nullptr;  // where the piece starts
    const SceneTimelineSegment* model = nullptr;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

struct ResolvedScreenZoom {
    const SceneTimelineSegment* segment = nullptr;
    const Scene* scene = nullptr;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

struct ResolvedBackground {
    BackgroundKind background;
    const Scene* scene = nullptr;  // the first scene
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// One lane: placements that do not overlap (touching is allowed).
using Lane = std::vector<ClipPlacement>;

// One track of a resolved timeline; a lane track names its lane.
struct TrackRef {
    enum class Kind : std::uint8_t { VideoLane, AudioLane, Layouts, ScreenZooms, Background };
    Kind kind = Kind::VideoLane;
    const Lane* lane = nullptr;
};

// One item of a track, as every track answers it.
struct TrackItem {
    enum class Kind : std::uint8_t { Video, Audio, Layout, ScreenZoom, Background };
    Kind kind = Kind::Video;
    std::int64_t start = 0;
    std::int64_t end = 0;
    const Scene* scene = nullptr;
    // The clip, zoom or model segment; null for a default layout piece and the background.
    const SceneTimelineSegment* segment = nullptr;
};

struct ResolvedTimeline {
    std::vector<ResolvedScene> scenes;  // in scene order
    std::vector<ResolvedLayout> layouts;  // sorted by start
    std::vector<ResolvedScreenZoom> screen_zooms;  // scene by scene
    std::vector<ResolvedBackground> backgrounds;  // one entry, none without scenes
    // Lanes by content kind (absent: imported media), kinds in their row order.
    std::map<std::optional<VideoContentKind>, std::vector<Lane>> video_lanes;
    std::map<std::optional<AudioContentKind>, std::vector<Lane>> audio_lanes;
    // The row of every placed clip, resolved layout model and screen zoom; rows start at 1.
    timeline_ops::SegmentRows rows;
    std::int64_t total_duration = 0;

    // The video lanes, then the audio lanes, in row order: the k-th has row k.
    [[nodiscard]] std::vector<TrackRef> tracks() const;
    [[nodiscard]] std::vector<TrackItem> track_items(const TrackRef& track) const;
};

// Clips that overlap something on every lane a content kind may use are left out (with a
// warning).
inline constexpr std::size_t kMaxLanesPerKind = 30;

// Resolution reports no error of its own; the error alternative is kept for its callers.
[[nodiscard]] base::Result<ResolvedTimeline> resolve_timeline(const Project& project);

}  // namespace quenda::store
