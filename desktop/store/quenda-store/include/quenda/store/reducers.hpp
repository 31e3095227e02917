#pragma once

// The node reducers. Each reads its node as it was before the command, appends at most one
// patch of that node through the node's patch builder (an empty patch appends nothing, a
// map removal is recorded only for a key the node holds) and ignores commands it does not
// know. Ids that name nothing are no error. Only the reducers that return a status fail.
// The time and fresh ids come from the environment, never from the system directly.

#include <quenda/base/error.hpp>
#include <quenda/store/store.hpp>

#include <string>
#include <vector>

namespace quenda::store {

// ---------------------------------------------------------------- root level

// The application node, then its children (activity, recent projects, the notification
// the scope names).
[[nodiscard]] base::Status apply_app_command(const App& app, const Root& root, const GenericCommand& command,
                                             PatchList& patches);
void apply_notification_command(const Notification& notification, const std::string& notification_id,
                                const GenericCommand& command, PatchList& patches);
void apply_activity_command(const Activity& activity, const Root& root, const GenericCommand& command,
                            PatchList& patches);
void apply_recent_projects_command(const RecentProjects& recent, const GenericCommand& command, PatchList& patches);
void reduce_app_children(const App& app, const Root& root, const GenericCommand& command, PatchList& patches);

void apply_capture_command(const Capture& capture, const GenericCommand& command, PatchList& patches);
void apply_feedback_reporting_command(const FeedbackReporting& feedback, const GenericCommand& command,
                                      PatchList& patches);
void apply_settings_command(const Settings& settings, const GenericCommand& command, PatchList& patches);
void reduce_recorder(const Recorder& recorder, const GenericCommand& command, PatchList& patches);
void reduce_project_loading_session(const ProjectLoadingSession& session, const std::string& session_id,
                                    const GenericCommand& command, PatchList& patches);

// ---------------------------------------------------------------- projects

// The project reducer: the project-wide cases, then the child nodes the scope names.
[[nodiscard]] base::Status apply_project_command(const Project& project, const Root& root,
                                                 const std::string& project_id, const GenericCommand& command,
                                                 const Environment& env, PatchList& patches);

[[nodiscard]] base::Status reduce_project_children(const Project& project, const Root& root,
                                                   const std::string& project_id, const GenericCommand& command,
                                                   const Environment& env, PatchList& patches);
[[nodiscard]] base::Status apply_scene_command(const Scene& scene, const std::string& project_id,
                                               const std::string& scene_id, const GenericCommand& command,
                                               const Environment& env, PatchList& patches);
void reduce_scene_children(const Scene& scene, const std::string& project_id, const std::string& scene_id,
                           const GenericCommand& command, PatchList& patches);
void apply_take_command(const Take& take, const std::string& project_id, const std::string& scene_id,
                        const std::string& take_id, const GenericCommand& command, PatchList& patches);
void reduce_take_children(const Take& take, const std::string& project_id, const std::string& scene_id,
                          const std::string& take_id, const GenericCommand& command, PatchList& patches);
void apply_media_command(const Media& media, const std::string& project_id, const std::string& media_id,
                         const GenericCommand& command, PatchList& patches);
void apply_playback_command(const Playback& playback, const std::string& project_id, const GenericCommand& command,
                            PatchList& patches);
void apply_project_source_command(const ProjectSource& source, const Root& root, const std::string& project_id,
                                  const std::string& project_source_id, const GenericCommand& command,
                                  PatchList& patches);
void apply_project_background_command(const ProjectBackground& background, const std::string& project_id,
                                      const GenericCommand& command, PatchList& patches);
void apply_wallpaper_command(const Wallpaper& wallpaper, const std::string& project_id,
                             const std::string& wallpaper_id, const GenericCommand& command, PatchList& patches);

// The affinities a project source bound to a capture source prefers: [id, name] for a
// camera or microphone, [name] for a screen or window.
[[nodiscard]] std::vector<std::string> source_affinities(const Source& source);

}  // namespace quenda::store
