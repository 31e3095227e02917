// Reduction of one command: the root-level step, then every node reducer in a fixed order.
// Every reducer reads the store as it was before the command; the patches are applied
// only after reduction, in the order they were appended.

#include <quenda/store/reducers.hpp>
#include <quenda/store/store.hpp>

#include <quenda/store/lookup.hpp>

namespace quenda::store {

base::Result<PatchList> Store::command_to_patches(const GenericCommand& command) const {
    PatchList patches;
    if (auto reduced = reduce(command, patches); !reduced) return std::unexpected(std::move(reduced.error()));
    return patches;
}

base::Status Store::reduce(const GenericCommand& command, PatchList& patches) const {
    // The commands that change the root itself: at most one root patch.
    RootPatchBuilder builder(root);
    builder.commit(patches);
    return reduce_nodes(command, patches);
}

base::Status Store::reduce_nodes(const GenericCommand& command, PatchList& patches) const {
    if (auto app = apply_app_command(root.app, root, command, patches); !app) return app;
    reduce_recorder(root.recorder, command, patches);
    apply_capture_command(root.capture, command, patches);
    apply_settings_command(root.settings, command, patches);
    apply_feedback_reporting_command(root.feedback_reporting, command, patches);

    if (!command.scope) return {};
    if (const std::string* project_id = command.scope->project_id()) {
        if (const Project* project = find_in(root.projects, *project_id)) {
            return apply_project_command(*project, root, *project_id, command, patches);
        }
    } else if (const auto* session = command.scope->get_if<ProjectLoadingSessionScope>()) {
        if (const auto* found = find_in(root.project_loading_sessions, session->project_loading_session_id)) {
            reduce_project_loading_session(*found, session->project_loading_session_id, command, patches);
        }
    }
    return {};
}

}  // namespace quenda::store
