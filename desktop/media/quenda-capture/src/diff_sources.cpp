/*
 * Compares two listings of sources by id and gives the new current list together with the entries
 * that changed. Each listing is indexed first, so a repeated id counts once. In the changes, new
 * and altered sources come first, in the fresh list's order, and vanished ones follow.
 */
#include <quenda/capture/source_manager.hpp>

#include <string>
#include <unordered_map>

namespace quenda::capture {

namespace {

struct IdIndex {
    std::vector<std::string> order;                  // first occurrence of each id
    std::unordered_map<std::string, std::size_t> last;  // id -> its last entry

    explicit IdIndex(const SourceList& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto id = list[i].source->id();
            // Ids a, b, a give the order a, b and the last entries a: 2, b: 1. try_emplace copies
            // the id, so it can still be moved into order below.
            auto [it, inserted] = last.try_emplace(id, i);
            if (inserted) {
                order.push_back(std::move(id));
            } else {
                it->second = i;
            }
        }
    }
};

bool same_state(const SourceEntry& a, const SourceEntry& b) {
    return a.status == b.status && a.authorized == b.authorized && a.source->is_default() == b.source->is_default();
}

}  // namespace

SourceDiff diff_sources(const SourceList& previous, const SourceList& fresh) {
    const IdIndex before(previous);
    const IdIndex now(fresh);
    SourceDiff diff;
    for (const auto& id : now.order) {
        const SourceEntry& entry = fresh[now.last.at(id)];
        const auto old = before.last.find(id);
        if (old != before.last.end() && same_state(previous[old->second], entry)) {
            // Unchanged state keeps the old object: a new title alone is not news.
            diff.current.push_back(previous[old->second]);
            continue;
        }
        diff.current.push_back(entry);
        diff.changes.push_back(entry);
    }
    for (const auto& id : before.order) {
        if (now.last.contains(id)) continue;
        const SourceEntry& gone = previous[before.last.at(id)];
        // Reported as a change but left out of current, so a later diff against current does not
        // report it again.
        diff.changes.push_back({gone.source, SourceStatus::Disconnected, gone.authorized});
    }
    return diff;
}

}  // namespace quenda::capture
