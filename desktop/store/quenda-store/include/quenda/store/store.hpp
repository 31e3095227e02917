#pragma once

// The application state and the one way it changes: commands reduce to node patches, the
// patches are numbered into records, and every holder of the state (the main process's
// store, the playback service's replica) applies records in sequence with the same rule.

#include <quenda/base/error.hpp>
#include <quenda/store/environment.hpp>
#include <quenda/store/model/model.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::store {

// The patches of one command, in the order the reducers appended them.
using PatchList = std::vector<GenericPatch>;

// A patch shared, never copied, between the applied records (`GenericPatchRecord`, one
// numbered change), the broadcast and the history.
using PatchPtr = std::shared_ptr<const GenericPatch>;

// The record that applies `patch` as change number `sequence`.
[[nodiscard]] GenericPatchRecord make_record(std::uint32_t sequence, PatchPtr patch);

// Why records could not be applied in sequence.
class PatchSequenceError {
public:
    enum class Kind : std::uint8_t { NonContiguous, Error };

    static PatchSequenceError non_contiguous();
    static PatchSequenceError wrap(base::Error error);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is_non_contiguous() const { return kind_ == Kind::NonContiguous; }
    // "Patch sequence is not contiguous", or the wrapped error's message.
    [[nodiscard]] const std::string& message() const { return error_.message(); }
    [[nodiscard]] const base::Error& error() const { return error_; }
    // For log lines: "NonContiguous", or "Error(" with the wrapped error's message and
    // causes, each after ": ", then ")".
    [[nodiscard]] std::string debug_text() const;

private:
    PatchSequenceError(Kind kind, base::Error error) : kind_(kind), error_(std::move(error)) {}
    Kind kind_;
    base::Error error_;
};

// `Store` (the model's record): the whole application state and the sequence number of the
// last record applied to it. It changes only by applying sequenced records.

// A store holding the initial state at sequence 0.
[[nodiscard]] Store initial_store();

// The patches that carry out a command, read from the state as it is, with the time and
// fresh ids taken from `env`; an error of any reducer discards every patch of the command.
// Changes nothing.
[[nodiscard]] base::Result<PatchList> command_to_patches(const Store& store, const GenericCommand& command,
                                                         const Environment& env = Environment::system());
// The root-level step, then every node reducer; appends to `patches`.
[[nodiscard]] base::Status reduce(const Store& store, const GenericCommand& command, PatchList& patches,
                                  const Environment& env = Environment::system());
[[nodiscard]] base::Status reduce_nodes(const Store& store, const GenericCommand& command, PatchList& patches,
                                        const Environment& env = Environment::system());

// Applies one patch to the node its kind and scope name and returns the patch that undoes
// it, or nothing when no node takes it (then nothing changed). A patch whose list indices
// do not fit its node is refused before anything changes.
[[nodiscard]] base::Result<std::optional<GenericPatch>> apply_patch(Store& store, const GenericPatch& patch);

// Applies records in order: a record at or below the current sequence is skipped with a
// warning, the next one is applied, a gap stops with NonContiguous (what was applied stays
// applied). Returns the inverse patches newest first: applied in list order they undo the
// records.
[[nodiscard]] std::expected<std::vector<PatchPtr>, PatchSequenceError> apply_sequenced_patches(
    Store& store, std::span<const GenericPatchRecord> records);

// Numbers patches from the store's next sequence, in list order.
[[nodiscard]] std::vector<GenericPatchRecord> number_patches(const Store& store, std::vector<PatchPtr> patches);

// Whether the patch changes what a project is saved with (not its view state).
[[nodiscard]] bool is_persistent(const GenericPatch& patch);

// The scope of a take (for a take or one of its clips); null for other scopes.
[[nodiscard]] const std::string* take_id(const Scope& scope);
// The scope of a clip of the take a take scope names.
[[nodiscard]] ClipScope clip_scope(const TakeScope& take, std::string clip_id);

}  // namespace quenda::store
