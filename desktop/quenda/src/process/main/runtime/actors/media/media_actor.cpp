#include "process/main/runtime/actors/media/media_actor.hpp"

#include "process/main/runtime/actors/media/media_lookup.hpp"
#include "tasks/import_media/import_media.hpp"
#include "util/wait.hpp"

#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/lookup.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quenda::process::main::runtime::actors::media {
namespace {

namespace fs = std::filesystem;

rt::Task<base::Result<std::vector<store::Media>>> copy_medias(store::StoreLock store, std::string project_id) {
    auto reading = store->read();
    auto state = co_await std::move(reading);
    const store::Project* project = store::get_project(state->root, project_id);
    if (project == nullptr) co_return base::fail("Project not found for media resolution");
    std::vector<store::Media> medias;
    medias.reserve(project->medias.size());
    for (const auto& entry : project->medias) medias.push_back(entry.second);
    co_return medias;
}

// One check of the wait: each id names a media of the project that has a location.
rt::Task<base::Result<std::optional<bool>>> locations_shown(store::StoreLock store, std::string project_id,
                                                            std::vector<std::string> media_ids) {
    auto reading = store->read();
    auto state = co_await std::move(reading);
    const store::Project* project = store::get_project(state->root, project_id);
    if (project == nullptr) co_return std::optional<bool>();
    for (const std::string& id : media_ids) {
        const store::Media* media = store::get_media(*project, id);
        if (media == nullptr || !media->location) co_return std::optional<bool>();
    }
    co_return std::optional<bool>(true);
}

// The lookup under way: shared with the part under way, so that a part a drive holds past its
// bound keeps what it writes into.
struct MediaLookup {
    std::vector<store::Media> medias;
    std::size_t next = 0;
    MediaLocations locations;
};

// Whether the media folder is one.
base::Result<bool> is_media_folder(const fs::path& medias) {
    std::error_code ec;
    return fs::is_directory(medias, ec);
}

}  // namespace

// A project's resolution on a task of its own, once the one asked before it for the same project
// has ended: a media folder whose drive does not answer holds up its own project's alone.
rt::Task<void> resolve_in_turn(MediaActor actor, project::OpenedProject project,
                               std::optional<rt::JoinHandle<void>> before) {
    if (before) {
        auto waiting = std::move(*before);
        (void)co_await std::move(waiting);
    }
    auto resolving = resolve_project_medias(std::move(actor), std::move(project));
    auto resolved = co_await std::move(resolving);
    if (!resolved) QLOG_ERROR(kLogTarget, "Error resolving medias: {}", resolved.error().detailed());
}

rt::Task<base::Status> MediaActorHandle::resolve_medias(project::OpenedProject project) const {
    auto sending = requests.send(std::move(project));
    auto sent = co_await sending;
    if (!sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status{};
}

MediaActorHandle init_media_actor(store::StoreManager store_manager, task::TaskActorHandle tasks,
                                  project::ProjectActorHandle projects, CommandSender commands,
                                  recovery::RecoveryActorHandle recovery) {
    auto [sender, receiver] = rt::mpsc::channel<project::OpenedProject>(kMediaQueueCapacity);
    rt::spawn(run_media_actor(MediaActor{store_manager, std::move(commands), std::move(recovery)}, std::move(receiver)));
    return MediaActorHandle{std::move(store_manager), std::move(tasks), std::move(projects), std::move(sender)};
}

rt::Task<void> run_media_actor(MediaActor actor, rt::mpsc::Receiver<project::OpenedProject> requests) {
    // Each project's latest resolution, which the next one of that project waits for.
    std::map<std::string, rt::JoinHandle<void>> latest;
    for (;;) {
        auto next = co_await requests.recv();
        if (!next) co_return;
        std::erase_if(latest, [](const auto& entry) { return entry.second.is_finished(); });
        std::optional<rt::JoinHandle<void>> before;
        if (auto it = latest.find(next->project_id); it != latest.end()) {
            before.emplace(std::move(it->second));
            latest.erase(it);
        }
        std::string project_id = next->project_id;
        latest.emplace(std::move(project_id), rt::spawn(resolve_in_turn(actor, std::move(*next), std::move(before))));
    }
}

rt::Task<base::Status> resolve_project_medias(MediaActor actor, project::OpenedProject project) {
    QLOG_INFO(kLogTarget, "Resolving medias for project: {}", project.project_id);
    auto copying = copy_medias(actor.store_manager.store(), project.project_id);
    auto medias = co_await std::move(copying);
    if (!medias) co_return std::unexpected(std::move(medias.error()));

    // Each look at the media folder is a call about it within the bound: a drive that holds one
    // fails this project's resolution, naming the folder, and nothing else.
    const fs::path folder = project.medias_path;
    auto looking = folder_calls::call<bool>(folder, [folder] { return is_media_folder(folder); });
    auto found = co_await std::move(looking);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return base::fail("Medias folder not found in path: " + folder.string());
    // The copies the imports that ended with their process left: the listing in parts.
    auto sweeping = tasks::import_media::remove_abandoned_copies_in_steps(folder);
    if (auto swept = co_await std::move(sweeping); !swept) co_return std::unexpected(std::move(swept.error()));
    QLOG_INFO(kLogTarget, "Found {} medias, mapping locations", medias->size());

    // The lookup in parts, each a call about the folder: a project of thousands of medias on a
    // slow drive is looked at whole, and a drive that gives nothing for the bound fails it.
    auto lookup = std::make_shared<MediaLookup>(std::move(*medias));
    const rt::Clock clock = rt::current_clock();
    while (lookup->next < lookup->medias.size()) {
        auto looking_up = folder_calls::call<void>(folder, [lookup, folder, id = project.project_id, clock]() -> base::Status {
            lookup->next = map_media_locations_part(lookup->medias, lookup->next, folder, id, clock, lookup->locations);
            return {};
        });
        if (auto looked = co_await std::move(looking_up); !looked) co_return looked;
    }
    MediaLocations locations = std::move(lookup->locations);

    for (store::GenericCommand& command : locations.commands) {
        auto sending = actor.commands.send(std::move(command));
        auto sent = co_await std::move(sending);
        if (!sent) co_return base::fail(sent.error().to_error());
    }
    if (locations.corrupted_media_ids.empty()) co_return base::Status{};

    QLOG_WARN(kLogTarget, "Found {} corrupted medias, attempting recovery...", locations.corrupted_media_ids.size());
    util::wait::Condition<bool> condition = [store = actor.store_manager.store(), id = project.project_id,
                                             ids = locations.corrupted_media_ids] { return locations_shown(store, id, ids); };
    auto waiting = util::wait::wait_for_condition(std::move(condition), kLocationWait);
    auto waited = co_await std::move(waiting);
    if (!waited) QLOG_ERROR(kLogTarget, "Error while waiting for medias to be resolved: {}", waited.error().detailed());

    for (const std::string& media_id : locations.corrupted_media_ids) {
        auto recovering = actor.recovery.recover_media(project.project_id, media_id);
        auto requested = co_await std::move(recovering);
        if (!requested) co_return std::unexpected(std::move(requested.error()));
    }
    co_return base::Status{};
}

}  // namespace quenda::process::main::runtime::actors::media
