#pragma once

// Tables shared by the operations; all hold references into the input map or the changes.

#include <quenda/timeline_ops/segments.hpp>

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

}  // namespace quenda::timeline_ops::detail
