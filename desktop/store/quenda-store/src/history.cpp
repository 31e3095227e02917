/*
 * Keeps the undo and redo queues, with the newest entry at the back of each. Groups are popped
 * newest first, so a group put back on the queue it came from must be reversed.
 */
#include <quenda/store/history.hpp>

#include <iterator>

namespace quenda::store {

void History::extend_undo(std::vector<HistoryEntry> entries) {
    undo.insert(undo.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

void History::extend_redo(std::vector<HistoryEntry> entries) {
    redo.insert(redo.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

// Puts back a group popped from undo: C, B, A is appended as A, B, C, so C is the newest again.
void History::extend_reversed(std::vector<HistoryEntry> entries) {
    undo.insert(undo.end(), std::make_move_iterator(entries.rbegin()), std::make_move_iterator(entries.rend()));
}

std::vector<HistoryEntry> History::pop_undo_group() { return pop_group(undo); }

std::vector<HistoryEntry> History::pop_redo_group() { return pop_group(redo); }

std::vector<HistoryEntry> History::pop_group(std::deque<HistoryEntry>& queue) {
    std::vector<HistoryEntry> group;
    if (queue.empty()) return group;
    group.push_back(std::move(queue.back()));
    queue.pop_back();
    // Every member is compared with the newest entry, never with the one taken before it.
    const auto transaction = group.front().command.transaction;
    // A copy, because push_back below may reallocate the group and a reference into its first
    // entry would dangle.
    const auto interaction = group.front().command.interaction;
    while (!queue.empty()) {
        const GenericCommand& c = queue.back().command;
        const bool same_transaction = transaction && c.transaction && *c.transaction == *transaction;
        const bool same_interaction = interaction && c.interaction && *c.interaction == *interaction;
        // The group ends at the first entry that shares neither id, so matching entries further
        // down stay queued.
        if (!same_transaction && !same_interaction) break;
        group.push_back(std::move(queue.back()));
        queue.pop_back();
    }
    return group;
}

namespace history {
namespace {

// Null when the map has no history for the project.
rt::Task<base::Result<rt::WriteGuard<History>>> lock_history(ProjectHistory lock) {
    if (!lock) co_return base::fail("Project not found");
    auto guard = co_await lock->write();
    co_return std::move(guard);
}

}  // namespace

// The lookup happens in the call itself, not in the task, which holds its own share of the lock
// and no longer needs the map reference.
rt::Task<base::Result<rt::WriteGuard<History>>> lock_project_history(const HistoryMap& map, std::string project_id) {
    const auto it = map.find(project_id);
    return lock_history(it == map.end() ? nullptr : it->second);
}

}  // namespace history

}  // namespace quenda::store
