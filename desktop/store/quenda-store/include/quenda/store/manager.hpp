#pragma once

// The store manager: the live store, the per-project histories and the broadcast through
// which every applied change reaches the actors that follow the state. Copies share all
// three.
//
// Locks are always taken in this order and released in reverse: the store, the history
// map, one project's history. Both publications happen while the store's write lock is
// held, so a follower that receives an update and then takes a snapshot sees that update,
// and updates are broadcast in the order they were applied.

#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/history.hpp>
#include <quenda/store/store.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quenda::store {

// The lengths of a project's undo and redo queues when they were published.
struct HistoryUpdate {
    std::string project_id;
    std::uint32_t undo = 0;
    std::uint32_t redo = 0;

    friend bool operator==(const HistoryUpdate&, const HistoryUpdate&) = default;
};

// What the manager broadcasts: applied records in application order, or history counts.
struct StoreUpdate {
    std::variant<std::vector<GenericPatchRecord>, HistoryUpdate> value;

    [[nodiscard]] const std::vector<GenericPatchRecord>* patch() const {
        return std::get_if<std::vector<GenericPatchRecord>>(&value);
    }
    [[nodiscard]] const HistoryUpdate* history() const { return std::get_if<HistoryUpdate>(&value); }
};

// "Patch([GenericPatchRecord { sequence: 1, patch: GenericPatch { ... } }])" or
// "History(HistoryUpdate { project_id: \"p\", undo: 1, redo: 0 })".
[[nodiscard]] std::string debug_text(const StoreUpdate& update);

using StoreLock = std::shared_ptr<rt::RwLock<Store>>;
using HistoryMapLock = std::shared_ptr<rt::RwLock<HistoryMap>>;

class StoreManager {
public:
    // Updates a receiver may fall behind before it loses the oldest.
    static constexpr std::size_t kBroadcastCapacity = 10000;

    // The initial state at sequence 0, no histories, and no receivers yet; commands are
    // reduced under `environment`.
    explicit StoreManager(Environment environment = Environment::system());

    [[nodiscard]] StoreLock store() const { return store_; }
    [[nodiscard]] HistoryMapLock history() const { return history_; }
    [[nodiscard]] const Environment& environment() const { return *environment_; }

    // A receiver of the updates sent from now on.
    [[nodiscard]] rt::broadcast::Receiver<StoreUpdate> subscribe() const { return sender_.subscribe(); }

    // Send nothing when nobody listens or the list is empty; a failed send is logged
    // ("Failed to send store update ") and never reaches the caller.
    void publish_patches(std::vector<GenericPatchRecord> records) const;
    void publish_history(std::string project_id, const History& history) const;

private:
    StoreLock store_;
    HistoryMapLock history_;
    std::shared_ptr<const Environment> environment_;
    rt::broadcast::Sender<StoreUpdate> sender_;
};

// A step the undo handler runs on a group's commands before applying it; a failure puts
// the group back and ends the undo with that error.
using UndoCheck = std::function<base::Status(std::span<const HistoryEntry> group)>;

// The command handler: reduces the command, numbers and applies its patches, records their
// inverses for undo when the command carries an interaction id and names a project, and
// publishes (the history update first). Returns the applied records. A reducer's error
// changes nothing; a patch that cannot be applied takes back what the command had applied.
[[nodiscard]] rt::Task<base::Result<std::vector<GenericPatchRecord>>> handle_command(StoreManager manager,
                                                                                    GenericCommand command);

// Undo and redo of the newest group of a project; an empty queue does nothing. Publishes
// the records first, then the history. If an entry of the group cannot be applied, what
// it had applied is taken back, the entries not yet applied go back where they were, and
// those already applied move to the other queue as if the group had ended there.
[[nodiscard]] rt::Task<base::Result<std::vector<GenericPatchRecord>>> handle_undo(StoreManager manager,
                                                                                 std::string project_id,
                                                                                 UndoCheck check = {});
[[nodiscard]] rt::Task<base::Result<std::vector<GenericPatchRecord>>> handle_redo(StoreManager manager,
                                                                                 std::string project_id);

namespace view {

// A full copy of the state, taken under the read lock.
[[nodiscard]] rt::Task<Store> snapshot(StoreLock store);

}  // namespace view

}  // namespace quenda::store
