// The nodes below a project that commands change one at a time: scenes, takes, media,
// project sources, wallpapers, the playback state and the timeline background; and the
// routing that hands a command to the node its scope names.

#include <quenda/store/reducers.hpp>

#include <quenda/store/lookup.hpp>

namespace quenda::store {

namespace {

using K = CommandKind;

}  // namespace

// The strings by which a source can be recognised again. A screen gives its name alone; any other
// source gives its id first and then its name, so a source with id "m1" and name "Mic" yields
// "m1", "Mic".
std::vector<std::string> source_affinities(const Source& source) {
    if (source.kind.is<SourceKind::Screen>()) return {source.name};
    return {source.id, source.name};
}

// Passes the command to the project-wide nodes, then to the one child its scope names. A child
// that is not in the project is skipped without an error, so a successful status does not prove
// that something changed. Errors can come from the scene branch alone.
base::Status reduce_project_children(const Project& project, const Root& root, const std::string& project_id,
                                     const GenericCommand& command, const Environment& env, PatchList& patches) {
    // These two need no scope and run for every command; each tests the kind itself and does
    // nothing for a kind that is not its own.
    apply_project_background_command(project.timeline.background, project_id, command, patches);
    apply_playback_command(project.playback, project_id, command, patches);
    if (!command.scope) return {};
    const Scope& scope = *command.scope;
    // Takes are reached through this branch as well, since their scope also carries a scene id.
    // When the scene is not found, the other kinds of scope are not tried.
    if (const std::string* scene_id = scope.scene_id()) {
        if (const Scene* scene = find_in(project.scenes, *scene_id)) {
            return apply_scene_command(*scene, project_id, *scene_id, command, env, patches);
        }
    } else if (const auto* s = scope.get_if<ProjectSourceScope>()) {
        if (const ProjectSource* source = find_in(project.sources, s->project_source_id)) {
            apply_project_source_command(*source, root, project_id, s->project_source_id, command, patches);
        }
    } else if (const auto* m = scope.get_if<MediaScope>()) {
        if (const Media* media = find_in(project.medias, m->media_id)) {
            apply_media_command(*media, project_id, m->media_id, command, patches);
        }
    } else if (const auto* w = scope.get_if<WallpaperScope>()) {
        if (const Wallpaper* wallpaper = find_in(project.wallpapers, w->wallpaper_id)) {
            apply_wallpaper_command(*wallpaper, project_id, w->wallpaper_id, command, patches);
        }
    }
    return {};
}

// Records the scene's own change first and then passes the command down to the take in its scope.
// The scene is read as it was before the command, because changes go to the patch list and not
// into the scene.
base::Status apply_scene_command(const Scene& scene, const std::string& project_id, const std::string& scene_id,
                                 const GenericCommand& command, const Environment& env, PatchList& patches) {
    ScenePatchBuilder builder(scene, project_id, scene_id);
    const auto& kind = command.kind;
    if (const auto* c = kind.get_if<K::ProjectSceneNameUpdate>()) {
        builder.set_name(c->name);
    } else if (const auto* c = kind.get_if<K::ProjectSceneScriptUpdate>()) {
        // The clock can fail, so it is read before anything is recorded; on error neither the
        // script nor its update time reaches the patches.
        auto now = env.clock();
        if (!now) return std::unexpected(std::move(now.error()));
        builder.set_script(c->script).set_last_script_update(*now);
    } else if (const auto* c = kind.get_if<K::TakeCreate>()) {
        builder.insert_take(c->take.id, c->take);
    } else if (kind.is<K::TakeDelete>()) {
        // The take to delete comes from the scope and not from the payload. Without one the
        // command fails before the commit.
        const std::string* take = command.scope ? take_id(*command.scope) : nullptr;
        if (!take) return base::fail("No take id in scope");
        builder.remove_take(*take);
    }
    // Must follow the cases above, and puts the scene's patch ahead of the take's in the list.
    builder.commit(patches);
    // Also runs after a take is deleted. The take is then still found in the unchanged scene, but
    // its reducer has no case for that kind and sets no field.
    reduce_scene_children(scene, project_id, scene_id, command, patches);
    return {};
}

void reduce_scene_children(const Scene& scene, const std::string& project_id, const std::string& scene_id,
                           const GenericCommand& command, PatchList& patches) {
    // The scene's timeline has no command of its own: timeline edits are project commands.
    const std::string* id = command.scope ? take_id(*command.scope) : nullptr;
    // A command scoped to the scene itself ends here.
    if (!id) return;
    if (const Take* take = find_in(scene.takes, *id)) {
        apply_take_command(*take, project_id, scene_id, *id, command, patches);
    }
}

// Has the same shape as the scene's reducer: set the take's own field, commit, then go on to its
// children. Other kinds pass through without setting a field.
void apply_take_command(const Take& take, const std::string& project_id, const std::string& scene_id,
                        const std::string& take_id, const GenericCommand& command, PatchList& patches) {
    TakePatchBuilder builder(take, project_id, scene_id, take_id);
    if (const auto* c = command.kind.get_if<K::TakeNameUpdate>()) {
        builder.set_name(c->name);
    } else if (const auto* c = command.kind.get_if<K::TakeEndedAtUpdate>()) {
        builder.set_ended_at(c->ended_at);
    }
    builder.commit(patches);
    reduce_take_children(take, project_id, scene_id, take_id, command, patches);
}

void reduce_take_children(const Take&, const std::string&, const std::string&, const std::string&,
                          const GenericCommand&, PatchList&) {
    // Clips have no command of their own: their offsets change with project commands.
}

// The ids are enough to address the patch, so the current media is not read. The caller has
// already checked that it exists.
void apply_media_command(const Media&, const std::string& project_id, const std::string& media_id,
                         const GenericCommand& command, PatchList& patches) {
    MediaPatchBuilder builder(project_id, media_id);
    const auto& kind = command.kind;
    if (const auto* c = kind.get_if<K::MediaTranscriptionStatusUpdate>()) {
        builder.set_transcription_status(c->status);
    } else if (const auto* c = kind.get_if<K::MediaStatusUpdate>()) {
        builder.set_status(c->status);
    } else if (const auto* c = kind.get_if<K::MediaDurationUpdate>()) {
        builder.set_duration(c->duration);
    } else if (const auto* c = kind.get_if<K::MediaLocationUpdate>()) {
        // Both locations come from the one command and are set together, so the cursor tracking
        // cannot be left pointing to the file of an earlier location.
        builder.set_location(c->location).set_cursor_tracking_location(c->cursor_tracking_location);
    } else if (const auto* c = kind.get_if<K::MediaAudioStatsUpdate>()) {
        builder.set_audio_stats(c->audio_stats);
    }
    builder.commit(patches);
}

// The builder is made inside the test, so other kinds commit nothing. An update replaces all five
// fields at once, which means the sender must supply the full playback state and not just what
// changed.
void apply_playback_command(const Playback&, const std::string& project_id, const GenericCommand& command,
                            PatchList& patches) {
    if (const auto* c = command.kind.get_if<K::PlaybackUpdate>()) {
        PlaybackPatchBuilder builder(project_id);
        builder.set_time(c->time)
            .set_duration(c->duration)
            .set_playback_speed(c->playback_speed)
            .set_status(c->status)
            .set_video_metadata(c->video_metadata);
        builder.commit(patches);
    }
}

// Needs the root as well as the project, because the list of sources present on the machine
// belongs to the app and not to the project.
void apply_project_source_command(const ProjectSource&, const Root& root, const std::string& project_id,
                                  const std::string& project_source_id, const GenericCommand& command,
                                  PatchList& patches) {
    ProjectSourcePatchBuilder builder(project_id, project_source_id);
    const auto& kind = command.kind;
    if (const auto* c = kind.get_if<K::ProjectSourceEnabledUpdate>()) {
        builder.set_enabled(c->enabled);
    } else if (const auto* c = kind.get_if<K::ProjectSourceBindingUpdate>()) {
        // A source the machine does not list binds with no affinities.
        const Source* source = c->source ? find_in(root.app.sources, *c->source) : nullptr;
        // The binding, the affinities and the configuration change together, so the preferences
        // describe the source that was bound last. A command without a source therefore also
        // empties the affinities.
        builder.set_binded_source(c->source)
            .set_preferred_source_affinities(source ? source_affinities(*source) : std::vector<std::string>{})
            .set_preferred_source_configuration(c->configuration);
    } else if (const auto* c = kind.get_if<K::ProjectSourcePreferredSourceConfigurationUpdate>()) {
        // Changes the configuration alone; the bound source and its affinities stay.
        builder.set_preferred_source_configuration(c->configuration);
    }
    builder.commit(patches);
}

// Called for every command that reaches the project's children, so the test on the kind is what
// keeps unrelated commands from writing a background patch.
void apply_project_background_command(const ProjectBackground&, const std::string& project_id,
                                      const GenericCommand& command, PatchList& patches) {
    if (const auto* c = command.kind.get_if<K::ProjectTimelineBackgroundMainKindUpdate>()) {
        ProjectBackgroundPatchBuilder builder(project_id);
        builder.set_main_kind(c->main_kind);
        builder.commit(patches);
    }
}

// Changes the path of one wallpaper in place, while the project command for wallpapers replaces
// the whole map. Other kinds leave the patch list untouched.
void apply_wallpaper_command(const Wallpaper&, const std::string& project_id, const std::string& wallpaper_id,
                             const GenericCommand& command, PatchList& patches) {
    if (const auto* c = command.kind.get_if<K::ProjectWallpaperHighResPathUpdate>()) {
        WallpaperPatchBuilder builder(project_id, wallpaper_id);
        builder.set_high_res_path(c->high_res_path);
        builder.commit(patches);
    }
}

}  // namespace quenda::store
