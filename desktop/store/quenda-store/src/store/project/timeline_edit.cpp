// The timeline edits: each command kind to its case.

#include "timeline_edit.hpp"

#include "timeline/edit.hpp"

namespace quenda::store::project {

namespace {

using K = CommandKind;

}  // namespace

// Tests the command's kind against each case in turn and returns that case's result unchanged,
// errors included. The kinds exclude one another, so the order of the tests does not affect the
// outcome.
CaseResult reduce_timeline_edit(const ProjectCommand& c) {
    const CommandKind& kind = c.command.kind;
    if (kind.is<K::ProjectTimelineTakeAddToScene>()) return add_take_to_scene(c);
    // Both trims share one function and pass it the same three payload fields. What still tells
    // right from left is the kind inside `c`, so the command has to go along.
    if (const auto* p = kind.get_if<K::ProjectTimelineClipRightTrim>()) return trim(p->selection, p->collapse, p->range, c);
    if (const auto* p = kind.get_if<K::ProjectTimelineClipLeftTrim>()) return trim(p->selection, p->collapse, p->range, c);
    if (kind.is<K::ProjectTimelineCutRange>()) return cut_range_case(c);
    if (kind.is<K::ProjectTimelineClipRightUntrim>()) return right_untrim(c);
    if (kind.is<K::ProjectTimelineClipLeftUntrim>()) return left_untrim(c);
    if (kind.is<K::ProjectTimelineSplit>()) return split_case(c);
    if (kind.is<K::ProjectTimelineDelete>()) return delete_segments(c);
    if (kind.is<K::ProjectTimelineMove>()) return move_segments(c);
    if (kind.is<K::ProjectTimelineTranscriptionChangeText>()) return change_transcript_text(c);
    if (kind.is<K::ProjectTimelineLayoutUpdateForRange>()) return update_layout_for_range(c);
    if (kind.is<K::ProjectTimelineLayoutUpdateForSelection>()) return update_layouts_for_selection(c);
    if (kind.is<K::ProjectTimelineScreenZoomCreateForRange>()) return create_screen_zoom_for_range(c);
    if (kind.is<K::ProjectTimelineScreenZoomUpdateForSelection>()) return update_screen_zooms_for_selection(c);
    if (kind.is<K::ProjectTimelineScreenZoomApplyHints>()) return apply_screen_zoom_hints(c);
    // Any other kind is no timeline edit: no patch is recorded here, and the caller is told to go
    // on to the nested nodes.
    return Next::NestedNodes;
}

}  // namespace quenda::store::project
