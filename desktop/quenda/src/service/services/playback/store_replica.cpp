/*
 * Keeps a private copy of the store behind one asynchronous mutex that readers and writers both
 * lock. The public methods pass the shared state by value to free coroutines, so a running
 * coroutine or a live guard keeps the mutex alive even after the replica object is gone. Patches
 * change the store in place, and their outcome is found by comparing the project's selection
 * before and after.
 */
#include "service/services/playback/store_replica.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <quenda/log/log.hpp>
#include <quenda/store/lookup.hpp>

namespace quenda::service::playback {

namespace {

using timeline::render::ProjectGuard;
using timeline::render::ProjectGuardPtr;
using Replica = rt::Mutex<StoreReplica::State>;

const store::Project* find_project(const StoreReplica::State& state) {
    return store::get_project(state.store.root, state.project_id);
}

// Returns a copy, since apply_records compares it after the store has been changed in place. A
// missing project gives an empty list, the same as a project with nothing selected.
std::vector<store::TimelineSelection> selection_of(const StoreReplica::State& state) {
    const auto* project = find_project(state);
    return project ? project->timeline_selection : std::vector<store::TimelineSelection>{};
}

class ReplicaGuard final : public ProjectGuard {
public:
    ReplicaGuard(std::shared_ptr<Replica> replica, rt::MutexGuard<StoreReplica::State> lock)
        : replica_(std::move(replica)), lock_(std::move(lock)) {}
    [[nodiscard]] const store::Project* project() const override { return find_project(*lock_); }

private:
    std::shared_ptr<Replica> replica_;  // outlives the lock, which releases it
    rt::MutexGuard<StoreReplica::State> lock_;
};

rt::Task<base::Result<ProjectGuardPtr>> lock_replica(std::shared_ptr<Replica> replica) {
    // Once taken, the lock moves into the guard together with the pointer, so snapshots and
    // patches wait until the caller drops the guard.
    auto lock = co_await replica->lock();
    co_return ProjectGuardPtr(std::make_unique<ReplicaGuard>(std::move(replica), std::move(lock)));
}

rt::Task<void> replace_store(std::shared_ptr<Replica> replica, store::Store snapshot) {
    QLOG_INFO(kPlaybackTarget, "Received store snapshot, applying it...");
    auto lock = co_await replica->lock();
    lock->store = std::move(snapshot);
}

rt::Task<base::Result<PatchOutcome>> apply_records(std::shared_ptr<Replica> replica,
                                                   std::vector<store::GenericPatchRecord> records) {
    PatchOutcome outcome;
    // Relevance depends on the records alone, so it is settled before the lock; both readings of
    // the selection need the lock.
    outcome.relevant = is_relevant_batch(records);
    auto lock = co_await replica->lock();
    const auto before = selection_of(*lock);
    auto applied = store::apply_sequenced_patches(lock->store, records);
    if (!applied) co_return base::fail(applied.error().error());
    outcome.selection_changed = selection_of(*lock) != before;
    co_return outcome;
}

}  // namespace

bool is_relevant_batch(std::span<const store::GenericPatchRecord> records) {
    return std::ranges::any_of(records, [](const store::GenericPatchRecord& record) {
        const auto& kind = record.patch->kind;
        return kind.is<store::MediaPatch>() || kind.is<store::SceneTimelinePatch>() ||
               kind.is<store::SceneTimelineSegmentPatch>() || kind.is<store::ProjectTimelinePatch>() ||
               kind.is<store::ProjectBackgroundPatch>() || kind.is<store::WallpaperPatch>();
    });
}

std::uint64_t render_factor_for_speed(double playback_speed) {
    // The 0.01 lets a speed just under a step count as that step: 3.995 becomes 4.005 and gives 4,
    // while 3.9 becomes 3.91 and gives 2. Infinity gives 8; zero and negative speeds give 1.
    const double s = playback_speed + 0.01;
    if (std::isnan(s)) return 1;
    if (s >= 8.0) return 8;
    if (s >= 4.0) return 4;
    if (s >= 2.0) return 2;
    return 1;
}

StoreReplica::StoreReplica(store::Store store, std::string project_id)
    : state_(std::make_shared<Replica>(State{std::move(store), std::move(project_id)})) {}

rt::Task<base::Result<ProjectGuardPtr>> StoreReplica::acquire() { return lock_replica(state_); }

rt::Task<void> StoreReplica::apply_snapshot(store::Store snapshot) { return replace_store(state_, std::move(snapshot)); }

rt::Task<base::Result<PatchOutcome>> StoreReplica::apply_patch_records(std::vector<store::GenericPatchRecord> records) {
    return apply_records(state_, std::move(records));
}

}  // namespace quenda::service::playback
