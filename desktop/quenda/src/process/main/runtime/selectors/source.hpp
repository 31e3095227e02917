#pragma once

// The capture sources a recording uses: the recorder's active target resolved, slot by
// slot, to the capture source each project source is bound to.

#include <quenda/base/error.hpp>
#include <quenda/store/model/model.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quenda::process::main::runtime::selectors::source {

struct SelectedRecordingSource {
    std::string source_id;
    std::optional<store::SourceConfiguration> configuration;
    std::string project_source_id;
    store::SourceKind kind;
    friend bool operator==(const SelectedRecordingSource&, const SelectedRecordingSource&) = default;
};

// Why the target could not be resolved. Callers tell the kinds apart: a missing target or an
// unbound slot may resolve later, a wrong reference never will.
class SourceSelectorError {
public:
    enum class Kind : std::uint8_t { MissingActiveTarget, UnbindedSource, Other };

    static SourceSelectorError missing_active_target();
    static SourceSelectorError unbinded_source();
    static SourceSelectorError other(base::Error error);

    [[nodiscard]] Kind kind() const { return kind_; }
    // "missing active target", "unbinded source", or the wrapped error's message.
    [[nodiscard]] const std::string& message() const { return error_.message(); }
    // The error as a value callers can wrap with context.
    [[nodiscard]] const base::Error& error() const { return error_; }
    // "MissingActiveTarget", "UnbindedSource", or "Other(" with the wrapped error's message
    // and causes, each after ": ", then ")".
    [[nodiscard]] std::string debug_text() const;

    friend bool operator==(const SourceSelectorError&, const SourceSelectorError&) = default;

private:
    SourceSelectorError(Kind kind, base::Error error) : kind_(kind), error_(std::move(error)) {}
    Kind kind_;
    base::Error error_;
};

// The one error type of a recording request whose target cannot be resolved.
using RecordingTargetError = SourceSelectorError;

// One entry per project source of the target, in the target's order. Reads only.
[[nodiscard]] std::expected<std::vector<SelectedRecordingSource>, SourceSelectorError> select_recording_target(
    const store::Root& root);

}  // namespace quenda::process::main::runtime::selectors::source
