/*
 * Proposes a source for each project slot that has none, by scoring connected sources against
 * slots and taking the highest pairs first. A score is the sum of remembered affinities and a kind
 * score, and a negative sum rules the pair out. Projects are worked out independently, so one
 * source may be proposed in several of them. The root is only read: the result is a proposal, and
 * the pairs point into the root while it is computed.
 */
#include "process/main/runtime/heuristics/source_binding.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

namespace quenda::process::main::runtime::heuristics::source_binding {

namespace {

using store::SourceKind;

// Added per matching key, so one match outweighs any kind score: a camera matched by id and name
// scores 2100, an unmatched default one 200.
constexpr std::int32_t kAffinityScore = 1000;
// Must stay below minus the highest affinity sum. With at most two keys per source that sum is
// 2000, leaving -98000, which the score >= 0 test rejects.
constexpr std::int32_t kOtherClass = -100000;
constexpr std::int32_t kDefaultDevice = 200;
constexpr std::int32_t kOtherDevice = 100;
constexpr std::int32_t kSameScreenKind = 100;

// A display and a window are one class: either can fill a screen slot.
bool same_class(const SourceKind& a, const SourceKind& b) { return a.index() == b.index(); }

const bool* window_flag(const SourceKind& kind) {
    const auto* screen = kind.get_if<SourceKind::Screen>();
    return screen == nullptr ? nullptr : &screen->is_window;
}

std::int32_t kind_score(const store::Source& source, const store::ProjectSource& slot) {
    if (!same_class(source.kind, slot.kind)) return kOtherClass;
    if (const bool* source_window = window_flag(source.kind)) {
        // The slot's flag can be dereferenced because same_class has already shown that the slot
        // is a screen too. A window for a display slot scores 0, which still allows the pair as a
        // last choice.
        return *source_window == *window_flag(slot.kind) ? kSameScreenKind : 0;
    }
    return source.is_default ? kDefaultDevice : kOtherDevice;
}

std::int32_t affinity_score(const store::Source& source, const std::vector<std::string>& affinities) {
    std::int32_t score = 0;
    for (const std::string& key : binding_keys(source)) {
        if (std::find(affinities.begin(), affinities.end(), key) != affinities.end()) score += kAffinityScore;
    }
    return score;
}

// The slot's own affinities, else those remembered for the slot of its class at its
// position among the project's slots of that class.
std::vector<std::string> affinities_of(const store::ProjectSource& slot,
                                       const std::vector<const store::ProjectSource*>& ordered,
                                       const std::vector<store::LatestProjectSourceConfig>& remembered) {
    if (!slot.preferred_source_affinities.empty()) return slot.preferred_source_affinities;
    // Counts the slots of this class before this one, then skips as many remembered configs of the
    // class. The second microphone slot has position 1, so it passes over the first microphone
    // config and takes the second; with too few configs it gets no affinities.
    std::size_t position = 0;
    for (const store::ProjectSource* other : ordered) {
        if (other->id == slot.id) break;
        if (same_class(other->kind, slot.kind)) ++position;
    }
    for (const store::LatestProjectSourceConfig& config : remembered) {
        if (!same_class(config.project_source_kind, slot.kind)) continue;
        if (position == 0) return config.preferred_source_affinities;
        --position;
    }
    return {};
}

struct Pair {
    const store::Source* source;
    const store::ProjectSource* slot;
    std::int32_t score;
};

}  // namespace

std::vector<std::string> binding_keys(const store::Source& source) {
    if (source.kind.is<SourceKind::Screen>()) return {source.name};
    return {source.id, source.name};
}

AutoSourceBindings compute_auto_source_bindings(const store::Root& root) {
    std::vector<const store::Source*> connected;
    for (const auto& [id, source] : root.app.sources) {
        if (source.status == store::SourceStatus::Connected) connected.push_back(&source);
    }
    const auto& remembered = root.app.activity.latest_project_sources_configs;

    AutoSourceBindings result;
    for (const auto& [project_id, project] : root.projects) {
        const std::vector<const store::ProjectSource*> ordered = project.sorted_sources();
        std::vector<Pair> pairs;
        for (const store::ProjectSource* slot : ordered) {
            const std::vector<std::string> affinities = affinities_of(*slot, ordered, remembered);
            for (const store::Source* source : connected) {
                const std::int32_t score = affinity_score(*source, affinities) + kind_score(*source, *slot);
                if (score >= 0) pairs.push_back({source, slot, score});
            }
        }
        // Being stable, the sort leaves equal scores in the order they were added, so the earlier
        // slot in the project's order chooses first.
        std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.score > b.score; });

        std::set<std::string> taken;
        std::map<std::string, std::string> bound;
        for (const Pair& pair : pairs) {
            // Every pair of an already bound slot marks its source taken, not only the
            // source the slot is bound to.
            if (pair.slot->binded_source) {
                taken.insert(pair.source->id);
                continue;
            }
            if (taken.contains(pair.source->id) || bound.contains(pair.slot->id)) continue;
            bound.emplace(pair.slot->id, pair.source->id);
            taken.insert(pair.source->id);
        }
        // Stored even when nothing was bound, so a project without proposals has an empty map.
        result.insert_or_assign(project_id, std::move(bound));
    }
    return result;
}

}  // namespace quenda::process::main::runtime::heuristics::source_binding
