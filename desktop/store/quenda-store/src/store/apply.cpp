// Applying patches: routing one patch to its node, and the sequence rule every holder of
// the state applies records with.

#include <quenda/store/store.hpp>

#include "internal.hpp"

#include <quenda/log/log.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/model/routing.hpp>

#include <algorithm>

namespace quenda::store {

namespace {

constexpr const char* kTarget = "quenda_store::store";

// Finds the node that a patch of type P belongs to and applies the patch there, handing back the
// inverse. An empty result means the scope leads to no node, which is not an error. The scope must
// not be null.
template <class P>
base::Result<std::optional<PatchKind>> route(Root& root, const P& patch, const Scope* scope) {
    auto* node = routing::NodeOf<P>::find(root, *scope);
    if (!node) return std::optional<PatchKind>();
    auto inverse = node->apply_patch(patch);
    if (!inverse) return std::unexpected(std::move(inverse.error()));
    return std::optional<PatchKind>(PatchKind(std::move(*inverse)));
}

}  // namespace

PatchSequenceError PatchSequenceError::non_contiguous() {
    return PatchSequenceError(Kind::NonContiguous, base::Error("Patch sequence is not contiguous"));
}

PatchSequenceError PatchSequenceError::wrap(base::Error error) { return PatchSequenceError(Kind::Error, std::move(error)); }

std::string PatchSequenceError::debug_text() const {
    if (kind_ == Kind::NonContiguous) return "NonContiguous";
    return "Error(" + error_.joined() + ")";
}

// Sequence 0 means nothing has been applied yet, so the first record accepted is number 1.
Store initial_store() { return Store{default_root(), 0}; }

base::Result<std::optional<GenericPatch>> apply_patch(Store& store, const GenericPatch& patch) {
    const Scope* scope = &patch.scope;
    auto inverse = std::visit([&](const auto& boxed) { return route(store.root, *boxed, scope); }, patch.kind.value);
    if (!inverse) return std::unexpected(std::move(inverse.error()));
    if (!*inverse) return std::optional<GenericPatch>();
    // The inverse keeps the patch's own scope, so applying it reaches the same node again.
    return std::optional<GenericPatch>(GenericPatch{std::move(**inverse), patch.scope});
}

namespace detail {

// Applies records in order and stops at the first gap or failure. With the store at 4 and records
// 4, 5 and 7, it ignores 4, applies 5 and stops at 7, leaving the store at 5.
Applied apply_records(Store& store, std::span<const GenericPatchRecord> records) {
    Applied out;
    out.inverses.reserve(records.size());
    for (const auto& record : records) {
        const std::uint32_t current = store.patch_sequence;
        if (record.sequence <= current) {
            QLOG_WARN(kTarget,
                      "Received patch with sequence number less than or equal to the current patch sequence number, "
                      "ignoring it. Current: {}, received: {}",
                      current, record.sequence);
            continue;
        }
        if (record.sequence != static_cast<std::uint32_t>(current + 1)) {
            out.error = PatchSequenceError::non_contiguous();
            return out;
        }
        auto inverse = apply_patch(store, *record.patch);
        if (!inverse) {
            out.error = PatchSequenceError::wrap(std::move(inverse.error()));
            return out;
        }
        // A patch whose node is gone has no inverse to keep, yet its number is still used up
        // below. Otherwise the next record would look like a gap.
        if (*inverse) out.inverses.push_back(std::make_shared<const GenericPatch>(std::move(**inverse)));
        // Moved on only after the patch has succeeded, so a failing record leaves the sequence at
        // the last good one.
        store.patch_sequence = current + 1;
    }
    return out;
}

}  // namespace detail

// On an error the records before the failing one stay applied, and their inverses are not
// returned.
std::expected<std::vector<PatchPtr>, PatchSequenceError> apply_sequenced_patches(
    Store& store, std::span<const GenericPatchRecord> records) {
    auto applied = detail::apply_records(store, records);
    if (applied.error) return std::unexpected(std::move(*applied.error));
    // Newest first, because changes have to be undone in the opposite order to the one they were
    // made in.
    std::reverse(applied.inverses.begin(), applied.inverses.end());
    return std::move(applied.inverses);
}

// Numbers patches from the one after the store's sequence: at 7, three patches get 8, 9 and 10.
// The store itself does not move, so a second call before they are applied gives the same numbers.
std::vector<GenericPatchRecord> number_patches(const Store& store, std::vector<PatchPtr> patches) {
    std::vector<GenericPatchRecord> records;
    records.reserve(patches.size());
    std::uint32_t sequence = store.patch_sequence;
    for (auto& patch : patches) records.push_back(make_record(++sequence, std::move(patch)));
    return records;
}

GenericPatchRecord make_record(std::uint32_t sequence, PatchPtr patch) {
    return GenericPatchRecord{sequence, json::Shared<GenericPatch>(std::move(patch))};
}

const std::string* take_id(const Scope& scope) { return routing::take_id(scope); }

// The ids are filled in by position: scene, take, project, then clip.
ClipScope clip_scope(const TakeScope& take, std::string clip_id) {
    return ClipScope{take.scene_id, take.take_id, take.project_id, std::move(clip_id)};
}

}  // namespace quenda::store
