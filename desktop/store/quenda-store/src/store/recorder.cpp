// The recorder node and the progress of projects being opened.

#include <quenda/store/reducers.hpp>

namespace quenda::store {

// The new value comes from the command alone, which is why the recorder node is not read. A
// command has one kind, so the chain sets at most one field; for a kind it does not list, the
// commit runs on a builder where nothing was set.
void reduce_recorder(const Recorder&, const GenericCommand& command, PatchList& patches) {
    using K = CommandKind;
    RecorderPatchBuilder builder;
    const auto& kind = command.kind;
    if (const auto* c = kind.get_if<K::RecorderCountdownUpdate>()) {
        builder.set_countdown(c->countdown);
    } else if (const auto* c = kind.get_if<K::RecorderMainPreviewSourceUpdate>()) {
        builder.set_main_preview_source(c->source);
    } else if (const auto* c = kind.get_if<K::RecorderActiveTargetUpdate>()) {
        builder.set_active_target(c->target);
    } else if (const auto* c = kind.get_if<K::RecorderActiveTakeUpdate>()) {
        builder.set_active_take(c->take);
    } else if (const auto* c = kind.get_if<K::RecorderStatusUpdate>()) {
        builder.set_status(c->status);
    }
    builder.commit(patches);
}

// The caller has already looked the session up, so session_id names one that existed before the
// command. Builder and commit sit inside the branch, so other commands leave the patch list
// untouched.
void reduce_project_loading_session(const ProjectLoadingSession&, const std::string& session_id,
                                    const GenericCommand& command, PatchList& patches) {
    if (const auto* c = command.kind.get_if<CommandKind::ProjectLoadingSessionStatusUpdate>()) {
        ProjectLoadingSessionPatchBuilder builder(session_id);
        builder.set_status(c->status);
        builder.commit(patches);
    }
}

}  // namespace quenda::store
