/*
 * Turns the recorder's active target into a list of capture sources, with two lookups per slot:
 * the project's own source first, then the app source it is bound to. The first lookup that fails
 * ends the walk, so a caller gets the complete list or an error, not a part of it.
 */
#include "process/main/runtime/selectors/source.hpp"

#include <quenda/store/lookup.hpp>

namespace quenda::process::main::runtime::selectors::source {

SourceSelectorError SourceSelectorError::missing_active_target() {
    return SourceSelectorError(Kind::MissingActiveTarget, base::Error("missing active target"));
}

SourceSelectorError SourceSelectorError::unbinded_source() {
    return SourceSelectorError(Kind::UnbindedSource, base::Error("unbinded source"));
}

SourceSelectorError SourceSelectorError::other(base::Error error) {
    return SourceSelectorError(Kind::Other, std::move(error));
}

std::string SourceSelectorError::debug_text() const {
    switch (kind_) {
        case Kind::MissingActiveTarget: return "MissingActiveTarget";
        case Kind::UnbindedSource: return "UnbindedSource";
        case Kind::Other: break;
    }
    // The other two kinds have a fixed message, so their name is enough; here the wrapped error's
    // text is what tells one failure from another.
    return "Other(" + error_.joined() + ")";
}

std::expected<std::vector<SelectedRecordingSource>, SourceSelectorError> select_recording_target(
    const store::Root& root) {
    const auto& target = root.recorder.active_target;
    if (!target) return std::unexpected(SourceSelectorError::missing_active_target());
    const store::Project* project = store::find_in(root.projects, target->project_id);
    if (project == nullptr) {
        return std::unexpected(
            SourceSelectorError::other(base::Error("Requested to start recording with an invalid project target")));
    }
    // Shared by two failures, a slot id the project lacks and a bound id the app lacks, so the
    // message does not tell which it was.
    const auto invalid_source = [] {
        return std::unexpected(
            SourceSelectorError::other(base::Error("Requested to start recording with an invalid source target")));
    };
    std::vector<SelectedRecordingSource> selected;
    selected.reserve(target->sources.size());
    // A target without sources is no error: the loop is skipped and the list comes back empty.
    for (const std::string& project_source_id : target->sources) {
        const store::ProjectSource* slot = store::find_in(project->sources, project_source_id);
        if (slot == nullptr) return invalid_source();
        // Must come before the next lookup, which dereferences the binding. With a first slot
        // bound and a second unbound, the first slot's entry is dropped and the result is
        // UnbindedSource.
        if (!slot->binded_source) return std::unexpected(SourceSelectorError::unbinded_source());
        const store::Source* bound = store::find_in(root.app.sources, *slot->binded_source);
        if (bound == nullptr) return invalid_source();
        selected.push_back({*slot->binded_source, slot->preferred_source_configuration, project_source_id, bound->kind});
    }
    return selected;
}

}  // namespace quenda::process::main::runtime::selectors::source
