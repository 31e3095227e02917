#pragma once

// The undo and redo history of one project. A recorded command leaves an entry holding the
// inverse patches that undo it; undoing applies them and leaves a redo entry holding the
// inverses of that undo. Entries of one gesture (the same transaction or interaction as
// the group's newest entry) are undone and redone together.

#include <quenda/base/error.hpp>
#include <quenda/base/fx_hash.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/store.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quenda::store {

struct HistoryEntry {
    GenericCommand command;
    // The inverses of the entry's last application, newest first: applied in list order
    // they reverse it.
    std::vector<PatchPtr> patches;
};

struct History {
    // New entries go to the back; groups are taken from the back.
    std::deque<HistoryEntry> undo;
    std::deque<HistoryEntry> redo;

    void extend_undo(std::vector<HistoryEntry> entries);
    void extend_redo(std::vector<HistoryEntry> entries);
    // Appends to `undo` last element first: puts back a group taken by pop_undo_group.
    void extend_reversed(std::vector<HistoryEntry> entries);

    // One group from the back, the newest (the first taken) at index 0; empty when the
    // queue is.
    [[nodiscard]] std::vector<HistoryEntry> pop_undo_group();
    [[nodiscard]] std::vector<HistoryEntry> pop_redo_group();
    [[nodiscard]] static std::vector<HistoryEntry> pop_group(std::deque<HistoryEntry>& queue);
};

using ProjectHistory = std::shared_ptr<rt::RwLock<History>>;
// Project id to that project's history, each behind a lock of its own.
using HistoryMap = std::unordered_map<std::string, ProjectHistory, base::FxHash, std::equal_to<>>;

namespace history {

// The project's history, locked for writing; "Project not found" when the map holds no
// history for it. The map is searched at the call, so the task owns all it uses. The
// caller holds the map's lock for as long as it holds the result.
[[nodiscard]] rt::Task<base::Result<rt::WriteGuard<History>>> lock_project_history(const HistoryMap& map,
                                                                                    std::string project_id);

}  // namespace history

}  // namespace quenda::store
