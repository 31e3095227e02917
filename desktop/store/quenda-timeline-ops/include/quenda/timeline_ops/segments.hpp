#pragma once

// The working copy of one scene's timeline on which the timeline operations work: every
// time a whole number of ticks (1/10000 s), and beside each segment what an edit needs to
// know of its clip. A map built from a scene refers to the scene's id texts and segments
// without copying them, so it lives no longer than the state it was built from.

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/store/environment.hpp>
#include <quenda/store/model/types.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quenda::timeline_ops {

// A segment id: a reference to text owned elsewhere (the key in the scene's map), or text
// of its own (a piece an operation made). Copying keeps a reference a reference and copies
// owned text; ids compare and hash by their text alone.
class SegmentId {
public:
    SegmentId() = default;
    [[nodiscard]] static SegmentId borrowed(std::string_view text) {
        SegmentId id;
        id.borrowed_ = text;
        return id;
    }
    [[nodiscard]] static SegmentId owned(std::string text) {
        SegmentId id;
        id.owned_ = std::move(text);
        id.is_owned_ = true;
        return id;
    }

    [[nodiscard]] std::string_view text() const { return is_owned_ ? std::string_view(owned_) : borrowed_; }
    [[nodiscard]] bool is_owned() const { return is_owned_; }

    friend bool operator==(const SegmentId& a, const SegmentId& b) { return a.text() == b.text(); }

private:
    std::string owned_;
    std::string_view borrowed_;
    bool is_owned_ = false;
};

struct SegmentIdHash {
    using is_transparent = void;
    std::size_t operator()(const SegmentId& id) const noexcept { return base::fx_hash(id.text()); }
    std::size_t operator()(std::string_view text) const noexcept { return base::fx_hash(text); }
};

struct SegmentIdEqual {
    using is_transparent = void;
    static std::string_view text(const SegmentId& id) { return id.text(); }
    static std::string_view text(std::string_view s) { return s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return text(a) == text(b);
    }
};

// One working segment. Times are ticks relative to the scene's start.
struct WorkingSegment {
    // Clip segments: where in the clip the segment begins.
    std::optional<std::int64_t> clip_start;
    // Clip segments: how long the clip runs (its own duration, else its media's), when known.
    std::optional<std::int64_t> clip_duration;
    SegmentId id;
    // The stored segment this one was made from; pieces cut from it refer to it too.
    const store::SceneTimelineSegment* source = nullptr;
    std::int64_t start = 0;
    std::int64_t duration = 0;
    // The resolved timeline's row of the segment; 0 when it has none.
    std::uint32_t track = 0;

    [[nodiscard]] std::int64_t end() const { return start + duration; }

    // A copy under a fresh id of its own, taken from the environment.
    [[nodiscard]] WorkingSegment with_new_id(const store::Environment& env) const;

    friend bool operator==(const WorkingSegment&, const WorkingSegment&) = default;
};

using WorkingSegmentMap = std::unordered_map<SegmentId, WorkingSegment, SegmentIdHash, SegmentIdEqual>;

// The row of every segment the resolved timeline places (rows start at 1), keyed by the
// segment's id text.
using SegmentRows = std::unordered_map<std::string_view, std::uint32_t, base::FxHash, std::equal_to<>>;

// One working segment per segment of the scene's timeline, keyed by (a reference to) its
// id; `rows` is the resolved timeline's row map.
[[nodiscard]] WorkingSegmentMap build_working_segments(const store::Project& project, const SegmentRows& rows,
                                                       const store::Scene& scene);

// What a range cut decided for one segment, before shifts are settled.
struct PendingChange {
    // A piece cut out of a segment, under a fresh id.
    struct Insert {
        WorkingSegment segment;
    };
    // An existing segment as it was and as it becomes.
    struct Update {
        WorkingSegment before;
        WorkingSegment after;
    };
    // A segment that disappears wholly.
    struct Remove {
        WorkingSegment segment;
    };
    std::variant<Insert, Update, Remove> value;
};

// A change of a segment map as the operations return it: Remove deletes the entry under
// the segment's id; Insert and Update put the segment under its id.
struct SegmentChange {
    struct Insert {
        WorkingSegment segment;
        friend bool operator==(const Insert&, const Insert&) = default;
    };
    struct Update {
        WorkingSegment segment;
        friend bool operator==(const Update&, const Update&) = default;
    };
    struct Remove {
        WorkingSegment segment;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    std::variant<Insert, Update, Remove> value;

    [[nodiscard]] const WorkingSegment& segment() const;
    [[nodiscard]] WorkingSegment& segment();

    // Insert gives Insert, Update gives Update with its `after`, Remove gives Remove.
    [[nodiscard]] static SegmentChange from_pending(const PendingChange& pending);

    friend bool operator==(const SegmentChange&, const SegmentChange&) = default;
};

// The map as it is after the changes, in list order.
[[nodiscard]] WorkingSegmentMap apply_segment_changes(const WorkingSegmentMap& map,
                                                      std::span<const SegmentChange> changes);

// Writes the changes of one scene as one scene-timeline patch appended to `patches` (none
// when nothing changes). Pieces shorter than 10 ticks are not written and a segment updated
// below that is removed; pieces of one group (or collapse group) share one fresh group id
// per call. New pieces are stamped with the environment's clock, fresh group ids are its
// own. Fails only when the clock fails while a piece is written; then nothing is appended.
[[nodiscard]] base::Status commit_segment_changes(std::string_view project_id, const store::Scene& scene,
                                                  std::span<const SegmentChange> changes,
                                                  std::vector<store::GenericPatch>& patches,
                                                  const store::Environment& env);

}  // namespace quenda::timeline_ops
