// The selection of timeline segments and the selected time range.

#include "project_reducer.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace quenda::store::project {

namespace {

using K = CommandKind;

// Builds a new list of selected scene and segment id pairs for a command and writes it to the
// project as a whole. The add and xor cases, and update unless told not to, first widen the given
// entries to whole groups. Add and xor then combine them with the selection the project already
// holds, while select-all walks the scenes directly. These four cases end in one helper that
// commits the list as a patch, so the project is only read here. The time range is a separate
// value with a patch of its own.
bool holds(const std::vector<TimelineSelection>& list, const TimelineSelection& entry) {
    return is_selected(list, entry.scene_id, entry.segment_id);
}

CaseResult set_selection(const ProjectCommand& c, std::vector<TimelineSelection> selection) {
    ProjectPatchBuilder builder(c.project, c.project_id);
    builder.set_timeline_selection(std::move(selection));
    builder.commit(c.patches);
    return Next::NestedNodes;
}

}  // namespace

bool is_selected(const std::vector<TimelineSelection>& selection, std::string_view scene_id,
                 std::string_view segment_id) {
    return std::any_of(selection.begin(), selection.end(), [&](const TimelineSelection& s) {
        return s.scene_id == scene_id && s.segment_id == segment_id;
    });
}

// Drops the scene id and keeps the segment ids, so a caller looping over one scene's segments can
// test each by id alone. A scene without entries gives an empty set, and duplicate entries
// collapse into one.
IdSet selected_in_scene(const std::vector<TimelineSelection>& selection, std::string_view scene_id) {
    IdSet ids;
    for (const TimelineSelection& e : selection) {
        if (e.scene_id == scene_id) ids.insert(e.segment_id);
    }
    return ids;
}

std::vector<TimelineSelection> expand_selection_groups(const Project& project,
                                                       const std::vector<TimelineSelection>& selection) {
    // Groups in the order they are first met (scenes and segments in map order), each with
    // its members in that order.
    struct Group {
        std::vector<TimelineSelection> members;
        bool selected = false;
    };
    std::vector<Group> groups;
    // Maps a group id to its position in `groups`. It is declared outside the scene loop, so a
    // group with segments in several scenes is gathered as one. The keys are views, so they rely
    // on the project's strings outliving this map.
    std::unordered_map<std::string_view, std::size_t> index;
    for (const auto& [scene_id, scene] : project.scenes) {
        const IdSet selected = selected_in_scene(selection, scene_id);
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            if (!segment.group) continue;
            const auto [it, added] = index.try_emplace(*segment.group, groups.size());
            if (added) groups.emplace_back();
            Group& group = groups[it->second];
            group.members.push_back(TimelineSelection{scene_id, segment_id});
            if (selected.contains(segment_id)) group.selected = true;
        }
    }
    // The given entries stay first and in order; missing members follow. With a group of a, b and
    // c and the selection [b], the result is [b, a, c].
    std::vector<TimelineSelection> out = selection;
    for (const Group& group : groups) {
        if (!group.selected) continue;
        for (const TimelineSelection& member : group.members) {
            if (!holds(out, member)) out.push_back(member);
        }
    }
    return out;
}

CaseResult update_timeline_selection(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectTimelineSelectionUpdate>();
    if (p.prevent_group_selection.value_or(false)) return set_selection(c, p.selection);
    return set_selection(c, expand_selection_groups(c.project, p.selection));
}

CaseResult add_timeline_selection(const ProjectCommand& c) {
    std::vector<TimelineSelection> out = c.project.timeline_selection;
    for (TimelineSelection& entry : expand_selection_groups(c.project, c.payload<K::ProjectTimelineSelectionAdd>().selection)) {
        if (!holds(out, entry)) out.push_back(std::move(entry));
    }
    return set_selection(c, std::move(out));
}

CaseResult xor_timeline_selection(const ProjectCommand& c) {
    // Membership is that of the selection before the command, never of the list being built.
    const std::vector<TimelineSelection>& before = c.project.timeline_selection;
    std::vector<TimelineSelection> out = before;
    for (TimelineSelection& entry : expand_selection_groups(c.project, c.payload<K::ProjectTimelineSelectionXor>().selection)) {
        if (holds(before, entry)) {
            // With [a, b] selected and [b, c] given, neither grouped, b is erased and c appended,
            // which leaves [a, c].
            std::erase(out, entry);
        } else {
            out.push_back(std::move(entry));
        }
    }
    return set_selection(c, std::move(out));
}

CaseResult select_all_timeline(const ProjectCommand& c) {
    std::vector<TimelineSelection> out;
    for (const auto& [scene_id, scene] : c.project.scenes) {
        for (const auto& [segment_id, segment] : scene.timeline.segments) out.push_back({scene_id, segment_id});
    }
    return set_selection(c, std::move(out));
}

CaseResult update_timeline_range(const ProjectCommand& c) {
    ProjectPatchBuilder builder(c.project, c.project_id);
    builder.set_timeline_range(c.payload<K::ProjectTimelineRangeUpdate>().range);
    builder.commit(c.patches);
    return Next::NestedNodes;
}

}  // namespace quenda::store::project
