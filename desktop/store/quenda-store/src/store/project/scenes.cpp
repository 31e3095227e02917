// Scenes: created, ordered, focused, deleted, split and merged. Split and merge work on
// scripts; takes and timeline segments are not carried across.

#include "project_reducer.hpp"

#include "utils/scene_names.hpp"

#include <quenda/rich_text/rich_text.hpp>
#include <quenda/store/lookup.hpp>
#include <quenda/store_core/sequence.hpp>

namespace quenda::store::project {

namespace {

using K = CommandKind;
using store_core::generate_lseq;
using store_core::scene_neighbours;

// Returns a pointer to the id inside the command, so nothing is copied and it is valid as long as
// the command is. Callers dereference twice, once for the result and once for the pointer.
base::Result<const std::string*> scene_scope_id(const ProjectCommand& c) {
    const auto* scope = c.command.scope ? c.command.scope->get_if<SceneScope>() : nullptr;
    if (!scope) return base::fail("Expected a scene scope");
    return &scope->scene_id;
}

// Puts the cursor of a neighbour's script at `position` and makes that scene active.
CaseResult move_cursor_to(const ProjectCommand& c, const Scene& scene, std::uint64_t position) {
    // A scene without a script has no cursor to place but still becomes active.
    if (scene.script) {
        RichText script = *scene.script;
        // Both ends are the same position, which makes a bare cursor and drops any earlier
        // selected range.
        script.selection = Selection{position, position};
        ScenePatchBuilder builder(scene, c.project_id, scene.id);
        builder.set_script(std::move(script));
        builder.commit(c.patches);
    }
    ProjectPatchBuilder project(c.project, c.project_id);
    project.set_active_scene(scene.id);
    project.commit(c.patches);
    return Next::NestedNodes;
}

}  // namespace

CaseResult create_scene(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectSceneCreate>();
    auto key = generate_lseq(c.project.scenes, p.after, p.before);
    if (!key) return std::unexpected(std::move(key.error()));
    Scene scene = p.scene;
    // Whatever key the payload's scene carried is replaced by the one made from its requested
    // neighbours.
    scene.seq = std::move(*key);
    ProjectPatchBuilder builder(c.project, c.project_id);
    // Leaving `prevent_focus` unset means the new scene takes the focus.
    if (!p.prevent_focus.value_or(false)) builder.set_active_scene(scene.id);
    // Copied out first because the scene itself is moved from in the insert call.
    const std::string id = scene.id;
    builder.insert_scene(id, std::move(scene));
    builder.commit(c.patches);
    return Next::NestedNodes;
}

CaseResult move_scenes(const ProjectCommand& c) {
    const auto& p = c.payload<K::ProjectScenesMove>();
    // All ids are resolved before the first patch is made, so an unknown id fails the whole move
    // with nothing appended.
    std::vector<const Scene*> moved;
    for (const std::string& id : p.scenes) {
        const Scene* scene = find_in(c.project.scenes, id);
        if (!scene) return base::fail("Scene " + id + " not found");
        moved.push_back(scene);
    }
    // Each key is made against the keys given so far, so the scenes land together in list
    // order after `after` (or before `before`). Only ids and keys are tracked: a copy of
    // the scenes would carry their scripts, takes and timelines along.
    struct SceneKey {
        std::string id;
        LSeq seq;
    };
    store_core::Map<SceneKey> working;
    working.reserve(c.project.scenes.size());
    // Holds the scenes that are not moving too, since new keys have to fit among theirs.
    for (const auto& [key, scene] : c.project.scenes) working.insert_or_assign(key, SceneKey{scene.id, scene.seq});
    std::optional<std::string> previous = p.after;
    const std::optional<std::string> following = p.before;
    for (const Scene* scene : moved) {
        auto key = generate_lseq(working, previous, following);
        if (!key) return std::unexpected(std::move(key.error()));
        ScenePatchBuilder builder(*scene, c.project_id, scene->id);
        builder.set_seq(*key);
        builder.commit(c.patches);
        // The next key must see this one. Moving X and Y after A keys X after A, then makes X the
        // `previous` for Y. The unchecked lookup relies on a scene being stored in the map under
        // its own id.
        find_in(working, scene->id)->seq = std::move(*key);
        previous = scene->id;
    }
    return Next::NestedNodes;
}

CaseResult update_active_scene(const ProjectCommand& c) {
    const auto* scope = c.command.scope ? c.command.scope->get_if<SceneScope>() : nullptr;
    ProjectPatchBuilder builder(c.project, c.project_id);
    // A command without a scene scope leaves the project with no active scene.
    builder.set_active_scene(scope ? std::optional<std::string>(scope->scene_id) : std::nullopt);
    builder.commit(c.patches);
    return Next::NestedNodes;
}

CaseResult move_to_end_of_previous_scene(const ProjectCommand& c) {
    auto id = scene_scope_id(c);
    if (!id) return std::unexpected(std::move(id.error()));
    const Scene* previous = scene_neighbours(c.project.scenes, **id).previous;
    // With no scene before this one the command succeeds without patches; the next-scene case does
    // the same at the other end.
    if (!previous) return Next::NestedNodes;
    // The 0 for a missing script is never used, because move_cursor_to then sets no selection.
    return move_cursor_to(c, *previous, previous->script ? rich_text::end_position(*previous->script) : 0);
}

CaseResult move_to_start_of_next_scene(const ProjectCommand& c) {
    auto id = scene_scope_id(c);
    if (!id) return std::unexpected(std::move(id.error()));
    const Scene* next = scene_neighbours(c.project.scenes, **id).next;
    if (!next) return Next::NestedNodes;
    // The cursor goes to position 1 in a script with content and to 0 in an empty one.
    return move_cursor_to(c, *next, next->script && !next->script->content.empty() ? 1 : 0);
}

CaseResult delete_scene(const ProjectCommand& c) {
    auto id = scene_scope_id(c);
    if (!id) return std::unexpected(std::move(id.error()));
    const std::string& scene_id = **id;
    ProjectPatchBuilder builder(c.project, c.project_id);
    builder.remove_scene(scene_id);
    // Deleting a scene that is not active leaves the focus alone.
    if (c.project.active_scene == scene_id) {
        // The focus goes to the scene before, else the one after.
        const auto around = scene_neighbours(c.project.scenes, scene_id);
        // The patches are not applied yet, so the deleted scene is still in `c.project` and its
        // neighbours can be found. Of A, B and C, deleting an active B focuses A, and deleting an
        // active A focuses B. Deleting the only scene clears the focus.
        const Scene* focus = around.previous ? around.previous : around.next;
        builder.set_active_scene(focus ? std::optional<std::string>(focus->id) : std::nullopt);
    }
    builder.commit(c.patches);
    return Next::NestedNodes;
}

CaseResult split_scene(const ProjectCommand& c) {
    auto id = scene_scope_id(c);
    if (!id) return std::unexpected(std::move(id.error()));
    const auto around = scene_neighbours(c.project.scenes, **id);
    if (!around.scene) return base::fail("Scene not found");
    const Scene& scene = *around.scene;
    if (!scene.script) return Next::NestedNodes;
    const std::int32_t position = c.payload<K::ProjectSceneSplit>().position;
    // Checked before the cast below, which would turn -1 into the largest unsigned value.
    if (position < 0) return base::fail("out of range integral type conversion attempted");

    // The split works on a copy, which keeps the scene's id, key, name and other contents for the
    // first half.
    Scene first = scene;
    auto tail = rich_text::split(*first.script, static_cast<std::uint64_t>(position));
    if (!tail) return std::unexpected(std::move(tail.error()));

    std::vector<std::string> names;
    for (const auto& [key, other] : c.project.scenes) {
        // Unnamed scenes are left out of the list handed to next_scene_name.
        if (other.name) names.push_back(*other.name);
    }
    Scene second;
    second.id = c.env.new_id();
    // Sorts the second half directly after the first. When the split scene is the last, there is
    // no upper bound.
    second.seq = store_core::lseq_between(scene.seq, around.next ? std::optional<LSeq>(around.next->seq) : std::nullopt);
    second.name = next_scene_name(scene.name, names);
    second.script = std::move(*tail);
    second.last_script_update = scene.last_script_update;

    ProjectPatchBuilder builder(c.project, c.project_id);
    builder.set_active_scene(second.id);
    const std::string first_id = first.id;
    // Goes back under the id it already had, while the second half is added under its new one.
    builder.insert_scene(first_id, std::move(first));
    const std::string second_id = second.id;
    builder.insert_scene(second_id, std::move(second));
    builder.commit(c.patches);
    return Next::NestedNodes;
}

CaseResult merge_scene_with_previous(const ProjectCommand& c) {
    auto id = scene_scope_id(c);
    if (!id) return std::unexpected(std::move(id.error()));
    const auto around = scene_neighbours(c.project.scenes, **id);
    if (!around.previous) return base::fail("No previous scene to merge with");
    const Scene& current = *around.scene;
    // The previous scene is the base, so its id, key and name survive the merge.
    Scene merged = *around.previous;
    // If only the current scene has a script, it is taken over whole; if only the previous one
    // has, or neither, `merged` stays as copied.
    if (merged.script && current.script) {
        rich_text::append(*merged.script, *current.script);
    } else if (current.script) {
        merged.script = current.script;
    }
    ProjectPatchBuilder builder(c.project, c.project_id);
    builder.remove_scene(current.id);
    // The current scene is being removed, so the focus goes to the merged one. The id is read here
    // before `merged` is moved from.
    builder.set_active_scene(merged.id);
    const std::string merged_id = merged.id;
    builder.insert_scene(merged_id, std::move(merged));
    builder.commit(c.patches);
    return Next::NestedNodes;
}

}  // namespace quenda::store::project
