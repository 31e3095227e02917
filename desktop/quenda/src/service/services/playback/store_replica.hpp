#pragma once

// The playback service's copy of the main process's store for the project it plays. The
// main process sends one snapshot, then every batch of sequenced patch records; the replica
// applies them with the store's own rule and tells the service whether the batch can have
// changed what is rendered.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <quenda/rt/sync.hpp>
#include <quenda/store/store.hpp>

#include "shared/timeline/render/project_provider.hpp"

namespace quenda::service::playback {

inline constexpr const char* kPlaybackTarget = "quenda::service::services::playback";

// Whether any record's patch kind changes what is rendered: media, scene timelines and their
// segments, the project's timeline and background, wallpapers.
[[nodiscard]] bool is_relevant_batch(std::span<const store::GenericPatchRecord> records);

// The render factor of the video thread at a playback speed: one frame drawn in every 1, 2, 4
// or 8. A speed that is not a number gives 1.
[[nodiscard]] std::uint64_t render_factor_for_speed(double playback_speed);

// What a batch of records did to the replica.
struct PatchOutcome {
    bool relevant = false;           // a record's kind changes what is rendered
    bool selection_changed = false;  // the project's timeline selection differs after the batch
};

// The replica: the store and the id of the project played, behind one asynchronous mutex. As
// a project provider, a guard holds the mutex until it is dropped.
class StoreReplica final : public timeline::render::ProjectProvider {
public:
    StoreReplica(store::Store store, std::string project_id);

    [[nodiscard]] rt::Task<base::Result<timeline::render::ProjectGuardPtr>> acquire() override;

    // Replaces the store; the project id stays. The render timeline is not rebuilt here.
    [[nodiscard]] rt::Task<void> apply_snapshot(store::Store snapshot);

    // Applies the records in order under the lock. A gap ends with the error "Patch sequence
    // is not contiguous" (what was applied before it stays applied).
    [[nodiscard]] rt::Task<base::Result<PatchOutcome>> apply_patch_records(
        std::vector<store::GenericPatchRecord> records);

    struct State {
        store::Store store;
        std::string project_id;
    };

private:
    std::shared_ptr<rt::Mutex<State>> state_;
};

}  // namespace quenda::service::playback
