#pragma once

// The working copy of one scene's timeline on which the timeline operations work: every
// time a whole number of ticks (1/10000 s), and beside each segment what an edit needs to
// know of its clip. A map built from a scene refers to the scene's id texts and segments
// without copying them, so it lives no longer than the state it was built from.

#include <quenda/base/fx_hash.hpp>
#include <quenda/store/model/types.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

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
struct Segment {
    SegmentId id;
    // The scene segment this one was made from; copies refer to the same one.
    const store::SceneTimelineSegment* segment = nullptr;
    std::int64_t start = 0;
    std::int64_t duration = 0;
    // Clip segments: where in the clip the segment begins.
    std::optional<std::int64_t> clip_start;
    // Clip segments: how long the clip's material runs (the clip's own duration, else its
    // media's), when known.
    std::optional<std::int64_t> source_duration;
    // The resolved timeline's track of the segment; 0 when it is on none.
    std::uint32_t track = 0;

    // A copy under a fresh random version-4 UUID of its own.
    [[nodiscard]] Segment with_new_id() const;

    friend bool operator==(const Segment&, const Segment&) = default;
};

using SegmentMap = std::unordered_map<SegmentId, Segment, SegmentIdHash, SegmentIdEqual>;

// The track number of every segment the resolved timeline places (numbers start at 1),
// keyed by the segment's id text.
using SegmentTracks = std::unordered_map<std::string_view, std::uint32_t, base::FxHash, std::equal_to<>>;

// One working segment per segment of the scene's timeline, keyed by (a reference to) its id.
[[nodiscard]] SegmentMap segments_from_scene(const store::Project& project, const SegmentTracks& tracks,
                                             const store::Scene& scene);

// What a range cut decided for one segment.
struct CutOutcome {
    // The part of a split segment behind the cut, under a new id.
    struct Added {
        Segment segment;
    };
    // A segment cut back at an edge, shortened by the cut, or moved.
    struct Changed {
        Segment before;
        Segment after;
    };
    // A segment wholly inside the cut.
    struct Removed {
        Segment segment;
    };
    std::variant<Added, Changed, Removed> value;
};

// A change of a segment map: Remove deletes the entry under the segment's id; Insert and
// Update put the segment under its id.
struct SegmentChange {
    struct Insert {
        Segment segment;
        friend bool operator==(const Insert&, const Insert&) = default;
    };
    struct Update {
        Segment segment;
        friend bool operator==(const Update&, const Update&) = default;
    };
    struct Remove {
        Segment segment;
        friend bool operator==(const Remove&, const Remove&) = default;
    };
    std::variant<Insert, Update, Remove> value;

    // Added gives Insert, Changed gives Update with its `after`, Removed gives Remove.
    [[nodiscard]] static SegmentChange from_outcome(const CutOutcome& outcome);

    friend bool operator==(const SegmentChange&, const SegmentChange&) = default;
};

}  // namespace quenda::timeline_ops
