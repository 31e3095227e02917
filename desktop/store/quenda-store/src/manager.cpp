#include <quenda/store/manager.hpp>

#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/store/model/describe.hpp>

#include "store/internal.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace quenda::store {

namespace {

constexpr const char* kManagerTarget = "quenda_store::manager";
constexpr const char* kStoreTarget = "quenda_store::store";

std::uint32_t count32(std::size_t n) { return static_cast<std::uint32_t>(n); }

// What applying one list of patches as the next records left behind.
struct Outcome {
    std::vector<GenericPatchRecord> records;  // every record applied, to be published
    std::vector<PatchPtr> inverses;           // newest first; empty after a failure
    std::optional<base::Error> error;
};

// Applies patches as the next records. When one cannot be applied, the inverses of those
// that were are applied after them, so that the list as a whole changed nothing.
Outcome apply_all_or_nothing(Store& store, std::vector<PatchPtr> patches) {
    Outcome out;
    const std::uint32_t start = store.patch_sequence;
    out.records = number_patches(store, std::move(patches));
    auto applied = detail::apply_records(store, out.records);
    if (!applied.error) {
        out.inverses = std::move(applied.inverses);
        std::reverse(out.inverses.begin(), out.inverses.end());
        return out;
    }
    out.records.resize(store.patch_sequence - start);
    out.error = applied.error->error();
    std::reverse(applied.inverses.begin(), applied.inverses.end());
    auto rollback = number_patches(store, std::move(applied.inverses));
    auto undone = detail::apply_records(store, rollback);
    if (undone.error) {
        // An inverse is made from the state it undoes, so this does not happen; if it
        // did, what was applied is still published so that followers stay in step.
        QLOG_ERROR(kStoreTarget, "Failed to take back a partly applied change: {}", undone.error->message());
        rollback.resize(store.patch_sequence - start - out.records.size());
    }
    out.records.insert(out.records.end(), rollback.begin(), rollback.end());
    return out;
}

std::vector<PatchPtr> share(PatchList patches) {
    std::vector<PatchPtr> out;
    out.reserve(patches.size());
    for (auto& p : patches) out.push_back(std::make_shared<const GenericPatch>(std::move(p)));
    return out;
}

void append(std::vector<GenericPatchRecord>& to, std::vector<GenericPatchRecord> from) {
    if (to.empty()) {
        to = std::move(from);
        return;
    }
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

enum class Direction { Undo, Redo };

// The shared part of undo and redo: applies a group taken from one queue, entry by entry,
// and moves the applied entries to the other queue.
base::Status apply_group(Store& store, History& history, std::vector<HistoryEntry> group, Direction direction,
                         std::vector<GenericPatchRecord>& published) {
    std::vector<HistoryEntry> moved;
    moved.reserve(group.size());
    base::Status status;
    for (std::size_t done = 0; done < group.size(); ++done) {
        Outcome outcome = apply_all_or_nothing(store, group[done].patches);
        append(published, std::move(outcome.records));
        if (outcome.error) {
            // The entries not applied go back exactly where they were, the newest at the back.
            std::deque<HistoryEntry>& from = direction == Direction::Undo ? history.undo : history.redo;
            from.insert(from.end(), std::make_move_iterator(group.rbegin()),
                        std::make_move_iterator(group.rend() - static_cast<std::ptrdiff_t>(done)));
            status = std::unexpected(std::move(*outcome.error));
            break;
        }
        moved.push_back(HistoryEntry{std::move(group[done].command), std::move(outcome.inverses)});
    }
    if (direction == Direction::Undo) {
        history.extend_redo(std::move(moved));
    } else {
        history.extend_undo(std::move(moved));
    }
    return status;
}

rt::Task<base::Result<std::vector<GenericPatchRecord>>> handle_history(StoreManager manager, std::string project_id,
                                                                      Direction direction, UndoCheck check) {
    StoreLock store_lock = manager.store();
    HistoryMapLock map_lock = manager.history();
    auto store = co_await store_lock->write();
    auto map = co_await map_lock->read();
    auto locked = co_await history::lock_project_history(*map, project_id);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    History& history = **locked;

    std::vector<HistoryEntry> group = direction == Direction::Undo ? history.pop_undo_group() : history.pop_redo_group();
    if (group.empty()) co_return std::vector<GenericPatchRecord>{};
    if (check) {
        if (auto checked = check(group); !checked) {
            history.extend_reversed(std::move(group));
            co_return std::unexpected(std::move(checked.error()));
        }
    }

    std::vector<GenericPatchRecord> published;
    auto status = apply_group(*store, history, std::move(group), direction, published);
    // The group moved between the queues even when its entries applied nothing (a recorded
    // command that changed nothing), so the counts are always published.
    manager.publish_patches(published);
    manager.publish_history(project_id, history);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return published;
}

}  // namespace

std::string debug_text(const StoreUpdate& update) {
    if (const auto* history = update.history()) {
        return "History(HistoryUpdate { project_id: " + json::debug_text(history->project_id) +
               ", undo: " + std::to_string(history->undo) + ", redo: " + std::to_string(history->redo) + " })";
    }
    return "Patch(" + json::debug_text(*update.patch()) + ")";
}

StoreManager::StoreManager(Environment environment)
    : store_(std::make_shared<rt::RwLock<Store>>(initial_store())),
      history_(std::make_shared<rt::RwLock<HistoryMap>>()),
      environment_(std::make_shared<const Environment>(std::move(environment))),
      sender_(rt::broadcast::channel<StoreUpdate>(kBroadcastCapacity).first) {}

void StoreManager::publish_patches(std::vector<GenericPatchRecord> records) const {
    if (records.empty()) return;
    if (sender_.receiver_count() == 0) return;
    auto sent = sender_.send(StoreUpdate{std::move(records)});
    if (!sent) {
        QLOG_ERROR(kManagerTarget, "Failed to send store update SendError({})", debug_text(sent.error().value));
    }
}

void StoreManager::publish_history(std::string project_id, const History& history) const {
    if (sender_.receiver_count() == 0) return;
    HistoryUpdate update{std::move(project_id), count32(history.undo.size()), count32(history.redo.size())};
    auto sent = sender_.send(StoreUpdate{std::move(update)});
    if (!sent) {
        QLOG_ERROR(kManagerTarget, "Failed to send store update SendError({})", debug_text(sent.error().value));
    }
}

rt::Task<base::Result<std::vector<GenericPatchRecord>>> handle_command(StoreManager manager, GenericCommand command) {
    StoreLock store_lock = manager.store();
    HistoryMapLock map_lock = manager.history();
    auto store = co_await store_lock->write();

    // A command that names a project gets the project's history, made on first use.
    const std::string* project_id = command.scope ? command.scope->project_id() : nullptr;
    std::optional<rt::WriteGuard<HistoryMap>> map;
    std::optional<rt::WriteGuard<History>> history;
    if (project_id) {
        auto map_guard = co_await map_lock->write();
        map.emplace(std::move(map_guard));
        auto [it, inserted] = (*map)->try_emplace(*project_id);
        if (inserted) it->second = std::make_shared<rt::RwLock<History>>();
        ProjectHistory project_history = it->second;
        auto history_guard = co_await project_history->write();
        history.emplace(std::move(history_guard));
    }

    auto patches = command_to_patches(*store, command, manager.environment());
    if (!patches) co_return std::unexpected(std::move(patches.error()));

    Outcome outcome = apply_all_or_nothing(*store, share(std::move(*patches)));
    if (outcome.error) {
        manager.publish_patches(outcome.records);
        co_return std::unexpected(std::move(*outcome.error));
    }
    if (history && command.interaction) {
        std::string id = *project_id;  // it points into the command, which moves to the entry
        (*history)->undo.push_back(HistoryEntry{std::move(command), std::move(outcome.inverses)});
        manager.publish_history(std::move(id), **history);
    }
    manager.publish_patches(outcome.records);
    co_return std::move(outcome.records);
}

rt::Task<base::Result<std::vector<GenericPatchRecord>>> handle_undo(StoreManager manager, std::string project_id,
                                                                   UndoCheck check) {
    co_return co_await handle_history(std::move(manager), std::move(project_id), Direction::Undo, std::move(check));
}

rt::Task<base::Result<std::vector<GenericPatchRecord>>> handle_redo(StoreManager manager, std::string project_id) {
    UndoCheck no_check;
    co_return co_await handle_history(std::move(manager), std::move(project_id), Direction::Redo, std::move(no_check));
}

namespace view {

rt::Task<Store> snapshot(StoreLock store) {
    auto guard = co_await store->read();
    Store copy = *guard;
    co_return copy;
}

}  // namespace view

}  // namespace quenda::store
