#pragma once

// Tables shared by the operations; all hold references into the input map or the changes.

#include <quenda/timeline_ops/segments.hpp>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quenda::timeline_ops::detail {

using IdSet = std::unordered_set<std::string_view, base::FxHash, std::equal_to<>>;
using GroupMembers =
    std::unordered_map<std::string_view, std::vector<const WorkingSegment*>, base::FxHash, std::equal_to<>>;
using ShiftById = std::unordered_map<std::string_view, std::int64_t, base::FxHash, std::equal_to<>>;

struct TrackHash {
    std::size_t operator()(std::uint32_t t) const noexcept { return base::FxHash{}(static_cast<std::uint64_t>(t)); }
};
template <class V>
using ByTrack = std::unordered_map<std::uint32_t, V, TrackHash>;

// The selection test: every segment when the list is empty.
class Selection {
public:
    explicit Selection(const std::vector<std::string_view>& ids) : all_(ids.empty()), ids_(ids.begin(), ids.end()) {}
    [[nodiscard]] bool all() const { return all_; }
    [[nodiscard]] bool contains(std::string_view id) const { return all_ || ids_.contains(id); }
    [[nodiscard]] const IdSet& ids() const { return ids_; }

private:
    bool all_;
    IdSet ids_;
};

inline const std::string* group_of(const WorkingSegment& s) {
    return s.source && s.source->group ? &*s.source->group : nullptr;
}

inline bool is_layout_or_zoom(const WorkingSegment& s) {
    return s.source && (s.source->kind.is<store::SceneTimelineSegmentKind::Layout>() ||
                        s.source->kind.is<store::SceneTimelineSegmentKind::ScreenZoom>());
}

// The segments of a map by track, each track sorted by start (stable over the map's order).
ByTrack<std::vector<const WorkingSegment*>> by_track_sorted(const WorkingSegmentMap& map);

// The members of a moved segment's group (its group as `after` holds it) that start at
// `min_start` or later move with it, unless they move already.
void spread_to_groups(ShiftById& shift_by_id, const WorkingSegmentMap& after, const GroupMembers& group_members,
                      std::int64_t min_start);

// Changed segments take their shift in place (a removed one only drops it); every other
// segment that moves is appended as an update of its copy in `segments`. A shift of an id
// that is in neither is logged under `target` and skipped.
void apply_shifts(std::vector<SegmentChange>& changes, ShiftById shift_by_id, const WorkingSegmentMap& segments,
                  std::string_view target);

}  // namespace quenda::timeline_ops::detail
