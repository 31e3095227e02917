#pragma once

#include <quenda/store/store.hpp>

#include <optional>
#include <span>
#include <vector>

namespace quenda::store::detail {

// The records applied with their inverses (oldest first), and why it stopped early.
struct Applied {
    std::vector<PatchPtr> inverses;
    std::optional<PatchSequenceError> error;
};

// The sequence rule of apply_sequenced_patches, keeping the inverses of what was applied
// when it stops early, so that a caller can take those changes back.
Applied apply_records(Store& store, std::span<const GenericPatchRecord> records);

}  // namespace quenda::store::detail
