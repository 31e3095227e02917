#pragma once

// The timeline edit cases of the project reducer and the position and selection helpers
// they share. Every case resolves the project's timeline first and reads nothing else of
// the state than the project (and, for a take, the settings).

#include "../project_reducer.hpp"

#include <quenda/base/fx_hash.hpp>
#include <quenda/store/timeline.hpp>
#include <quenda/store/timeline_positions.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quenda::store::project {

// How a scene's bounds hold a position.
enum class ScenePositionRule : std::uint8_t {
    StartInclusive,  // start <= t < end
    EndInclusive,    // start < t <= end
    Exclusive,       // start < t < end
};

// The scene of the timeline with the id, or null.
[[nodiscard]] const ResolvedScene* scene_by_id(const ResolvedTimeline& resolved, std::string_view id);

struct SceneAt {
    const ResolvedScene* scene = nullptr;
    std::int64_t offset = 0;  // ticks into the scene
};
// The scene holding project ticks `t` under the rule (not limited to the timeline).
[[nodiscard]] std::optional<SceneAt> scene_at_time(const ResolvedTimeline& resolved, std::int64_t t,
                                                   ScenePositionRule rule);
// The scene holding an absolute position under the rule (not limited to the timeline), or
// the scene a relative position names (its length not consulted).
[[nodiscard]] std::optional<SceneAt> scene_at_position(const ResolvedTimeline& resolved,
                                                       const TimelinePosition& position, ScenePositionRule rule);

// The scenes the range overlaps and those a selection entry names, in timeline order.
[[nodiscard]] base::Result<std::vector<const ResolvedScene*>> scenes_for_range(
    const ResolvedTimeline& resolved, const TimelineRange& range, const std::vector<TimelineSelection>& selection);

// The selection followed by the layout segments over selected video clips and the
// screen-zoom segments over selected screen clips.
[[nodiscard]] std::vector<TimelineSelection> expand_selection(const ResolvedTimeline& resolved,
                                                              const std::vector<TimelineSelection>& selection);

// Whether the selection touches a group of the scene without holding all of it.
[[nodiscard]] bool group_partially_selected(const Scene& scene, const std::vector<TimelineSelection>& selection);

// "Absolute { project_time: 1.5 }", "Relative { scene_id: \"s1\", scene_time: 2 }".
[[nodiscard]] std::string position_text(const TimelinePosition& position);

// The segment ids of the selection, in order, referring to the selection's strings.
[[nodiscard]] std::vector<std::string_view> selection_ids(const std::vector<TimelineSelection>& selection);

// ---------------------------------------------------------------- cases
CaseResult add_take_to_scene(const ProjectCommand& c);
CaseResult right_trim(const ProjectCommand& c);
CaseResult left_trim(const ProjectCommand& c);
CaseResult cut_range_case(const ProjectCommand& c);
CaseResult right_untrim(const ProjectCommand& c);
CaseResult left_untrim(const ProjectCommand& c);
CaseResult split_case(const ProjectCommand& c);
CaseResult delete_segments(const ProjectCommand& c);
CaseResult move_segments(const ProjectCommand& c);
CaseResult change_transcript_text(const ProjectCommand& c);
CaseResult update_layout_for_range(const ProjectCommand& c);
CaseResult update_layouts_for_selection(const ProjectCommand& c);
CaseResult create_screen_zoom_for_range(const ProjectCommand& c);
CaseResult update_screen_zooms_for_selection(const ProjectCommand& c);
CaseResult apply_screen_zoom_hints(const ProjectCommand& c);

}  // namespace quenda::store::project
