/*
 * Turns deletion requests into state commands: each coroutine validates or looks up its target,
 * asks the user where needed, then queues the command that changes the store. None of them edits
 * the store directly, so the change takes its turn in the command queue. Refusals differ: for
 * project contents and takes a refusal ends as success, for scenes as a failure. Parameters are
 * taken by value because the coroutines go on across awaits after their caller has returned.
 */
#include "process/main/runtime/actors/command/deletion_handlers.hpp"

#include "process/main/runtime/actors/command/handlers.hpp"

#include <quenda/store/lookup.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::command::handlers {
namespace {

namespace K = store::variants::CommandKind;

// What the contents dialog names, by the two flags; none for a request that deletes nothing.
std::optional<std::string> contents_noun(bool delete_medias, bool delete_takes) {
    // The test for both flags must come first, since either single test would also match that
    // case.
    if (delete_medias && delete_takes) return "medias and takes";
    if (delete_medias) return "medias";
    if (delete_takes) return "takes";
    return std::nullopt;
}

// The scene as the store has it now; none when it or its project is gone.
rt::Task<std::optional<store::Scene>> scene_in_store(store::StoreLock store, std::string project_id,
                                                     std::string scene_id) {
    // The read guard is held until this coroutine returns. The scene is copied out, so the store
    // is not kept locked while a message box waits for the user.
    auto state = co_await store->read();
    const store::Scene* scene = store::get_scene(state->root, project_id, scene_id);
    if (!scene) co_return std::nullopt;
    co_return *scene;
}

}  // namespace

rt::Task<base::Status> delete_project_contents(CommandSender commands, project::ProjectActorHandle project,
                                               dialog::DialogActor dialog, std::string project_id, bool delete_medias,
                                               bool delete_takes) {
    const std::optional<std::string> noun = contents_noun(delete_medias, delete_takes);
    // The noun doubles as the validity check: without one there is nothing to name, and the
    // request fails before any dialog opens.
    if (!noun) co_return base::fail("Invalid delete project contents command");
    auto asking = confirm(std::move(dialog), "Delete ALL " + *noun + "?",
                          "Are you REALLY sure you want to delete all " + *noun +
                              " in the project? THE ACTION IS IRREVERSIBLE.",
                          true);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed) co_return base::Status{};
    if (delete_medias) {
        // Files already removed when this fails stay removed; the state keeps its media.
        auto deleting = project.delete_medias(project_id);
        if (auto deleted = co_await std::move(deleting); !deleted) co_return deleted;
    }
    // One command carries both flags. It has no interaction, so the store records no undo step for
    // it. The project id is moved only here, since the media deletion above still needed it.
    store::GenericCommand command{.kind = K::ProjectContentsDelete{delete_medias, delete_takes},
                                  .scope = store::Scope(store::ProjectScope{std::move(project_id)})};
    auto sending = send_command(std::move(commands), std::move(command));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> delete_scene(CommandSender commands, store::StoreLock store, dialog::DialogActor dialog,
                                    std::string project_id, std::string scene_id, std::optional<store::Scope> scope,
                                    std::optional<std::uint32_t> interaction) {
    auto reading = scene_in_store(std::move(store), std::move(project_id), std::move(scene_id));
    const std::optional<store::Scene> scene = co_await std::move(reading);
    if (!scene) co_return base::fail("Scene not found for scene delete command");
    // A scene without takes is deleted without a question. The test uses the copy read above, not
    // the store at the moment of the answer.
    if (!scene->takes.empty()) {
        auto asking = confirm(std::move(dialog), "Delete scene with recordings?",
                              "This scene contains recorded tracks. If you proceed, the recordings will be lost. Do "
                              "you want to proceed?",
                              true);
        const bool confirmed = co_await std::move(asking);
        if (!confirmed) co_return base::fail("User cancelled undo");
    }
    // The kind has no payload: the scope names the scene, and the interaction passes through so
    // that the store can make an undo step.
    store::GenericCommand command{.kind = K::ProjectSceneDelete{}, .scope = std::move(scope), .interaction = interaction};
    auto sending = send_command(std::move(commands), std::move(command));
    co_return co_await std::move(sending);
}

rt::Task<base::Status> delete_take(CommandSender commands, dialog::DialogActor dialog, std::optional<store::Scope> scope,
                                   std::optional<std::uint32_t> interaction, bool close_take_preview_dialog) {
    auto asking = confirm(std::move(dialog), "Delete take?", "Are you sure you want to delete this take?", false);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed) co_return base::Status{};
    // Copied out before the scope is moved into the deletion command, because the closing command
    // below needs the id afterwards.
    std::optional<std::string> project_id;
    if (const std::string* id = scope ? scope->project_id() : nullptr) project_id = *id;
    store::GenericCommand command{.kind = K::TakeDelete{}, .scope = std::move(scope), .interaction = interaction};
    // The sender is copied here and moved only in the last send, as two commands may go out. The
    // deletion is queued first, so it is handled before the dialog closes.
    auto sending = send_command(commands, std::move(command));
    // If the deletion could not be queued, the preview dialog is left open.
    if (auto sent = co_await std::move(sending); !sent) co_return sent;
    // A scope without a project also ends here, as a success: the take's deletion is queued and
    // there is no dialog to name.
    if (!close_take_preview_dialog || !project_id) co_return base::Status{};
    store::GenericCommand close{.kind = K::ProjectTakePreviewDialogClose{},
                                .scope = store::Scope(store::ProjectScope{std::move(*project_id)})};
    auto closing = send_command(std::move(commands), std::move(close));
    co_return co_await std::move(closing);
}

}  // namespace quenda::process::main::runtime::actors::command::handlers
