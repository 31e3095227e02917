// Temporary: the reducers until the command vocabulary lands.
#include <quenda/store/reducers.hpp>

namespace quenda::store {

// Accepts every command: it reports success, adds no patch and calls no child reducer.
base::Status apply_app_command(const App&, const Root&, const GenericCommand&, PatchList&) { return {}; }
// Leaves the patch list as it was, whatever the command.
void apply_capture_command(const Capture&, const GenericCommand&, PatchList&) {}
void apply_feedback_reporting_command(const FeedbackReporting&, const GenericCommand&, PatchList&) {}
void apply_settings_command(const Settings&, const GenericCommand&, PatchList&) {}
void reduce_recorder(const Recorder&, const GenericCommand&, PatchList&) {}
void reduce_project_loading_session(const ProjectLoadingSession&, const std::string&, const GenericCommand&,
                                    PatchList&) {}
// Returns success without a patch, which a caller cannot tell from a command that had nothing to
// change.
base::Status apply_project_command(const Project&, const Root&, const std::string&, const GenericCommand&,
                                   PatchList&) {
    return {};
}

}  // namespace quenda::store
