/*
 * Turns a scene's stored timeline into working segments in ticks, applies lists of changes to maps
 * of them, and writes a final list back as a patch in seconds. A working segment points at its
 * stored segment all the way through; the write copies that stored segment and overwrites the
 * times, so fields the working form lacks are carried over. The scene must therefore stay alive
 * and in place from the build until the commit.
 */
#include <quenda/timeline_ops/segments.hpp>

#include <quenda/store/lookup.hpp>
#include <quenda/store/model/builders.hpp>
#include <quenda/time/ticks.hpp>

namespace quenda::timeline_ops {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the one that takes the
// alternative held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// How long the clip runs: its own duration, else its media's.
std::optional<std::int64_t> clip_duration_of(const store::Project& project, const std::string& scene_id,
                                             const std::string& take_id, const std::string& clip_id) {
    const store::Clip* clip = store::get_clip(project, scene_id, take_id, clip_id);
    if (!clip) return std::nullopt;
    if (clip->duration) return time::seconds_to_ticks(*clip->duration);
    const store::Media* media = store::get_media(project, clip->media);
    if (media && media->duration) return time::seconds_to_ticks(*media->duration);
    // With no length known, extend_range lets the segment grow to the right without a limit from
    // its clip.
    return std::nullopt;
}

// Pieces shorter than a thousandth of a second are not kept.
bool too_short(const WorkingSegment& w) { return time::ticks_to_seconds(w.duration) < 0.001; }

// The kind with the working segment's clip start, for clip kinds.
void set_clip_start(store::SceneTimelineSegmentKind& kind, const WorkingSegment& w) {
    // A segment without a clip start keeps its kind exactly as stored.
    if (!w.clip_start) return;
    const double clip_start = time::ticks_to_seconds(*w.clip_start);
    if (auto* v = kind.get_if<store::SceneTimelineSegmentKind::VideoClip>()) v->clip_start = clip_start;
    if (auto* a = kind.get_if<store::SceneTimelineSegmentKind::AudioClip>()) a->clip_start = clip_start;
}

// Points at the field inside the kind, so that the caller can overwrite it in place; null for a
// kind that is not a clip.
std::optional<std::string>* collapse_group_of(store::SceneTimelineSegmentKind& kind) {
    if (auto* v = kind.get_if<store::SceneTimelineSegmentKind::VideoClip>()) return &v->collapse_group_id;
    if (auto* a = kind.get_if<store::SceneTimelineSegmentKind::AudioClip>()) return &a->collapse_group_id;
    return nullptr;
}

using Renames = std::unordered_map<std::string, std::string, base::FxHash, std::equal_to<>>;

// The first request for an old id takes a fresh one and later requests get the same. Two pieces
// cut from members of g1 thus end up together in one new group, while the updated left parts stay
// in g1. The returned reference survives later insertions, since the map does not move its
// elements.
const std::string& renamed(Renames& renames, const std::string& old_id, const store::Environment& env) {
    auto it = renames.find(old_id);
    if (it == renames.end()) it = renames.emplace(old_id, env.new_id()).first;
    return it->second;
}

}  // namespace

WorkingSegment WorkingSegment::with_new_id(const store::Environment& env) const {
    WorkingSegment copy = *this;
    // No stored segment holds this text, so the copy owns it. Its source still points at the
    // segment it was cut from, which the commit needs.
    copy.id = SegmentId::owned(env.new_id());
    return copy;
}

WorkingSegmentMap build_working_segments(const store::Project& project, const SegmentRows& rows,
                                         const store::Scene& scene) {
    WorkingSegmentMap map;
    map.reserve(scene.timeline.segments.size());
    for (const auto& [id, stored] : scene.timeline.segments) {
        WorkingSegment s;
        s.id = SegmentId::borrowed(id);
        s.source = &stored;
        s.start = time::seconds_to_ticks(stored.start);
        s.duration = time::seconds_to_ticks(stored.duration);
        std::visit(
            [&](const auto& kind) {
                using K = std::decay_t<decltype(kind)>;
                // The choice is made at compile time, because the branch reads fields that another
                // kind need not have.
                if constexpr (std::is_same_v<K, store::SceneTimelineSegmentKind::VideoClip> ||
                              std::is_same_v<K, store::SceneTimelineSegmentKind::AudioClip>) {
                    // The kind's own scene id: a clip may come from another scene's take.
                    s.clip_start = time::seconds_to_ticks(kind.clip_start);
                    s.clip_duration = clip_duration_of(project, kind.scene_id, kind.take_id, kind.clip_id);
                }
            },
            stored.kind.value);
        if (const auto it = rows.find(std::string_view(id)); it != rows.end()) s.track = it->second;
        // Copying a borrowed id copies the reference, so key and segment both point at the text in
        // the scene's map.
        SegmentId key = s.id;
        map.insert_or_assign(std::move(key), std::move(s));
    }
    return map;
}

const WorkingSegment& SegmentChange::segment() const {
    return std::visit([](const auto& c) -> const WorkingSegment& { return c.segment; }, value);
}

// The mutable form lets apply_shifts move a changed segment where it lies in the list.
WorkingSegment& SegmentChange::segment() {
    return std::visit([](auto& c) -> WorkingSegment& { return c.segment; }, value);
}

// An update's state before the cut is dropped here, which is why cut_range works out a track's
// loss from the pending list and not from this result.
SegmentChange SegmentChange::from_pending(const PendingChange& pending) {
    return std::visit(Overloaded{
                          [](const PendingChange::Insert& c) { return SegmentChange{Insert{c.segment}}; },
                          [](const PendingChange::Update& c) { return SegmentChange{Update{c.after}}; },
                          [](const PendingChange::Remove& c) { return SegmentChange{Remove{c.segment}}; },
                      },
                      pending.value);
}

WorkingSegmentMap apply_segment_changes(const WorkingSegmentMap& map, std::span<const SegmentChange> changes) {
    // The changes go into a copy, so pointers that the caller holds into the input map stay valid.
    WorkingSegmentMap out = map;
    for (const SegmentChange& change : changes) {
        const WorkingSegment& w = change.segment();
        if (std::holds_alternative<SegmentChange::Remove>(change.value)) {
            // Removing an id that is not in the map does nothing.
            if (const auto it = out.find(w.id.text()); it != out.end()) out.erase(it);
        } else {
            // A later change of the same id replaces the earlier one.
            out.insert_or_assign(w.id, w);
        }
    }
    return out;
}

base::Status commit_segment_changes(std::string_view project_id, const store::Scene& scene,
                                    std::span<const SegmentChange> changes, std::vector<store::GenericPatch>& patches,
                                    const store::Environment& env) {
    store::SceneTimelinePatchBuilder builder(scene.timeline, std::string(project_id), scene.id);
    Renames groups;
    Renames collapse_groups;
    for (const SegmentChange& change : changes) {
        const WorkingSegment& w = change.segment();
        // Each change needs a source, even a removal, since the pointer is followed before the
        // kind of change is known.
        const store::SceneTimelineSegment& s = *w.source;
        if (std::holds_alternative<SegmentChange::Insert>(change.value)) {
            if (too_short(w)) continue;
            store::SceneTimelineSegment piece = s;
            piece.id = std::string(w.id.text());
            piece.start = time::ticks_to_seconds(w.start);
            piece.duration = time::ticks_to_seconds(w.duration);
            auto now = env.clock();
            // The builder holds the edits until its commit at the end, so leaving here has not
            // touched the caller's list.
            if (!now) return std::unexpected(std::move(now.error()));
            piece.created_at = *now;
            set_clip_start(piece.kind, w);
            // Pieces cut from one group form a new group of their own.
            if (piece.group) piece.group = renamed(groups, *piece.group, env);
            if (auto* collapse = collapse_group_of(piece.kind); collapse && *collapse) {
                *collapse = renamed(collapse_groups, **collapse, env);
            }
            std::string id = piece.id;
            builder.insert_segment(std::move(id), std::move(piece));
        } else if (std::holds_alternative<SegmentChange::Update>(change.value)) {
            // The scene already holds this segment, so skipping it as for a new piece would leave
            // it at its old length. An update to 9 ticks, 0.0009 s, becomes a removal.
            if (too_short(w)) {
                builder.remove_segment(w.id.text());
                continue;
            }
            // Group, collapse group and creation time stay as stored; an update changes just the
            // times.
            store::SceneTimelineSegment updated = s;
            set_clip_start(updated.kind, w);
            updated.start = time::ticks_to_seconds(w.start);
            updated.duration = time::ticks_to_seconds(w.duration);
            builder.insert_segment(s.id, std::move(updated));
        } else {
            builder.remove_segment(w.id.text());
        }
    }
    builder.commit(patches);
    return {};
}

}  // namespace quenda::timeline_ops
