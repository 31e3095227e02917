/*
 * Builds test projects inside a running Rig: it starts its own project and import actors on a
 * private runtime and wires them to the rig's store manager and command sender, so that their work
 * lands in the rig's store. Project creation and import run as coroutines that the calling thread
 * blocks on and that return their result. Scenes and takes go in as commands, which give no
 * answer, so after sending them the code polls the store for the new ids before it goes on. A step
 * that needs an earlier one's result therefore comes after that wait.
 */
#include "project_helper.hpp"

#include <optional>
#include <utility>

#include <quenda/base/fatal.hpp>
#include <quenda/base/uuid.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/cache/cache_actor.hpp"
#include "process/main/runtime/actors/import/import_actor.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace quenda::e2e {
namespace actors = process::main::runtime::actors;

// Holds the rig by reference, so the Rig must outlive the helper. The optionals start empty
// because their values can only be made once the runtime exists; start() fills the first three.
struct ProjectHelper::Parts {
    explicit Parts(Rig& rig) : rig(rig) {}
    Rig& rig;
    testing::TempDir cache;
    media_testing::MediaFixtures media;
    std::optional<ipc::IpcManagerHandle> ipc;
    std::optional<actors::project::ProjectActorHandle> projects;
    std::optional<actors::import::ImportActor> importer;
    // Last, so that the actors' tasks go before what they use.
    std::optional<rt::Runtime> runtime;
};

namespace {

// Runs on the helper's runtime and hands the handles back through the pointers. If the IPC manager
// fails to start, it returns before touching them, so all three optionals stay empty.
rt::Task<base::Status> start(Rig* rig, std::optional<ipc::IpcManagerHandle>* ipc,
                             std::optional<actors::project::ProjectActorHandle>* projects,
                             std::optional<actors::import::ImportActor>* importer, std::filesystem::path cache) {
    auto started = ipc::IpcManager::start(ipc::IpcAddress::name("e2e-project-helper.sock"));
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto cache_actor = actors::cache::init_cache_actor({std::move(cache), "1", "e2e"});
    auto tasks = actors::task::init_task_actor(*started, cache_actor, rig->command_sender());
    actors::project::ProjectActorLinks links;
    links.tasks = tasks;
    // Must come before the importer, which takes the project handle out of this optional.
    projects->emplace(actors::project::spawn_project_actor(rig->store_manager(), rig->command_sender(), std::move(links)));
    importer->emplace(actors::import::ImportActor{tasks, rig->command_sender(), **projects});
    // Moved out last: the task actor above is made from *started, which is not to be used after
    // this.
    ipc->emplace(std::move(*started));
    co_return base::Status{};
}

// Takes the handle by value, so the coroutine's frame keeps its own while it is suspended.
rt::Task<base::Result<actors::project::OpenedProject>> create_project(actors::project::ProjectActorHandle projects) {
    auto creating = projects.create(std::nullopt);
    co_return co_await std::move(creating);
}

rt::Task<base::Result<store::Media>> import_clip(actors::import::ImportActor importer, std::string project_id,
                                                 std::filesystem::path clip) {
    auto importing = importer.import_media(std::move(project_id), std::move(clip), std::nullopt);
    co_return co_await std::move(importing);
}

}  // namespace

// Either leaves a helper with all its actors running or ends in base::fatal, so the other methods
// dereference the optionals unchecked. The pointers given to start() stay valid because Parts
// lives on the heap and block_on returns only when the coroutine is done.
ProjectHelper::ProjectHelper(Rig& rig) : parts_(std::make_unique<Parts>(rig)) {
    auto runtime = rt::Runtime::multi_thread(1, "e2e-projects");
    if (!runtime) base::fatal(runtime.error().message());
    parts_->runtime.emplace(std::move(*runtime));
    auto started = parts_->runtime->block_on(start(&parts_->rig, &parts_->ipc, &parts_->projects,
                                                   &parts_->importer, parts_->cache.path()));
    if (!started) base::fatal(started.error().detailed());
}

// Defaulted here and not in the header, because unique_ptr needs the complete Parts to delete it.
ProjectHelper::~ProjectHelper() = default;

base::Result<ProjectWithTake> ProjectHelper::make_project_with_take(double seconds) {
    const std::filesystem::path clip = parts_->media.h264("mp4", media_testing::VideoSpec{.seconds = seconds});
    auto opened = parts_->runtime->block_on(create_project(*parts_->projects));
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto media = parts_->runtime->block_on(import_clip(*parts_->importer, opened->project_id, clip));
    if (!media) return std::unexpected(std::move(media.error()));

    // A scene for the take, as the page adds one; the store gives it its place.
    ProjectWithTake made{opened->project_id, base::new_uuid_v4(), base::new_uuid_v4(), media->id, {}};
    store::Scene scene;
    scene.id = made.scene_id;
    store::GenericCommand add_scene{.kind = store::CommandKind::ProjectSceneCreate{std::move(scene), {}, {}, true},
                                    .scope = store::Scope{store::ProjectScope{made.project_id}}};
    // Success only means that the command was queued, not that the store has applied it; hence the
    // wait below.
    if (auto sent = parts_->rig.command_sender().try_send(std::move(add_scene)); !sent)
        return base::fail("the runtime's command queue refused the scene");
    // Names what the latest poll lacked, for the error text. With the project there but neither
    // media nor scene, it says "the media"; once the media is in, it says "the scene".
    std::string missing = "the project";
    const auto has_scene_and_media = [&] {
        // A local held for the whole poll, since found and project point into it.
        const store::Store state = parts_->rig.state();
        const auto found = state.root.projects.find(made.project_id);
        if (found == state.root.projects.end()) return false;
        const store::Project& project = found->second;
        missing = project.medias.contains(made.media_id) ? "the scene" : "the media";
        if (!project.medias.contains(made.media_id) || !project.scenes.contains(made.scene_id)) return false;
        // Reached only on the poll that succeeds. A media without a location gives an empty path,
        // not an error.
        made.media_path = project.medias.at(made.media_id).location.value_or("");
        return true;
    };
    if (!eventually(has_scene_and_media)) return base::fail("the store never had " + missing + " of the new project");

    store::Clip whole{base::new_uuid_v4(), made.media_id, store::MediaTrack::Video, 0.0, media->duration};
    store::Take take{made.take_id, std::string("Take 1"), 0.0, seconds, {}};
    take.clips.insert_or_assign(whole.id, whole);
    // The media list is empty here because the import has already put the media into the project.
    // The scope names the scene, which is why the scene had to be in the store first.
    store::GenericCommand command{.kind = store::CommandKind::TakeCreate{std::move(take), {}},
                                  .scope = store::Scope{store::SceneScope{made.project_id, made.scene_id}}};
    if (auto sent = parts_->rig.command_sender().try_send(std::move(command)); !sent)
        return base::fail("the runtime's command queue refused the take");
    const auto has_take = [&] {
        const store::Store state = parts_->rig.state();
        const auto found = state.root.projects.find(made.project_id);
        // The checks run left to right and stop at the first false, so at() is never asked for a
        // missing scene, which would throw.
        return found != state.root.projects.end() && found->second.scenes.contains(made.scene_id) &&
               found->second.scenes.at(made.scene_id).takes.contains(made.take_id);
    };
    if (!eventually(has_take)) return base::fail("the take never reached the store");
    return made;
}

// Goes round the importer: the media records are written by hand around the generated files and
// enter the project together with the take.
base::Result<ProjectWithRecordings> ProjectHelper::make_project_with_recordings(std::uint32_t width, std::uint32_t height,
                                                                                 double seconds) {
    const std::filesystem::path screen = parts_->media.h264(
        "mp4", media_testing::VideoSpec{.width = width, .height = height, .fps = 30, .seconds = seconds}, false);
    const std::filesystem::path voice = parts_->media.wav(media_testing::AudioSpec{.seconds = seconds});
    auto opened = parts_->runtime->block_on(create_project(*parts_->projects));
    if (!opened) return std::unexpected(std::move(opened.error()));

    ProjectWithRecordings made{opened->project_id, base::new_uuid_v4(), base::new_uuid_v4(), screen, voice};
    store::Scene scene;
    scene.id = made.scene_id;
    store::GenericCommand add_scene{.kind = store::CommandKind::ProjectSceneCreate{std::move(scene), {}, {}, true},
                                    .scope = store::Scope{store::ProjectScope{made.project_id}}};
    if (auto sent = parts_->rig.command_sender().try_send(std::move(add_scene)); !sent)
        return base::fail("the runtime's command queue refused the scene");
    std::optional<std::string> screen_source;
    std::optional<std::string> voice_source;
    // Besides testing for the scene, it notes the ids of the project's Screen and Microphone
    // sources. If there are several of one kind, the last one visited wins.
    const auto has_scene = [&] {
        const store::Store state = parts_->rig.state();
        const auto found = state.root.projects.find(made.project_id);
        if (found == state.root.projects.end() || !found->second.scenes.contains(made.scene_id)) return false;
        for (const auto& [id, source] : found->second.sources) {
            if (source.kind.is<store::SourceKind::Screen>()) screen_source = id;
            if (source.kind.is<store::SourceKind::Microphone>()) voice_source = id;
        }
        return true;
    };
    if (!eventually(has_scene)) return base::fail("the store never had the scene of the new project");
    if (!screen_source || !voice_source) return base::fail("the new project has no screen or microphone source");

    // The recordings as a recording leaves them: one media per source, a clip of each.
    const auto media_of = [](const std::filesystem::path& file, store::MediaTrack track, std::string source,
                             double duration) {
        store::Media m;
        m.id = base::new_uuid_v4();
        m.tracks = {track};
        m.status = store::MediaStatus::Ready{};
        m.project_source = std::move(source);
        m.duration = duration;
        m.location = file.string();
        return m;
    };
    const store::Media screen_media = media_of(screen, store::MediaTrack::Video, *screen_source, seconds);
    const store::Media voice_media = media_of(voice, store::MediaTrack::Audio, *voice_source, seconds);
    // The take starts at 1.0, not at zero: with 2 seconds of recording it spans 1.0 to 3.0, while
    // its clips below are given 0.0.
    store::Take take{made.take_id, std::string("Take 1"), 1.0, 1.0 + seconds, {}};
    for (const store::Media* m : {&screen_media, &voice_media}) {
        // front() is valid because media_of always sets one track.
        store::Clip clip{base::new_uuid_v4(), m->id, m->tracks.front(), 0.0, std::nullopt};
        take.clips.insert_or_assign(clip.id, clip);
    }
    const store::Scope scene_scope{store::SceneScope{made.project_id, made.scene_id}};
    // The clips refer to their media by id, so both media travel in the same command as the take.
    store::GenericCommand create{.kind = store::CommandKind::TakeCreate{std::move(take), {screen_media, voice_media}},
                                 .scope = scene_scope};
    store::GenericCommand place{
        .kind = store::CommandKind::ProjectTimelineTakeAddToScene{made.scene_id, made.take_id, false},
        .scope = scene_scope};
    // The order matters: the second command places the take that the first one creates. If the
    // first is refused, the second is not sent.
    if (!parts_->rig.command_sender().try_send(std::move(create)) || !parts_->rig.command_sender().try_send(std::move(place)))
        return base::fail("the runtime's command queue refused the take");
    const auto on_timeline = [&] {
        const store::Store state = parts_->rig.state();
        const auto found = state.root.projects.find(made.project_id);
        // One segment is not enough: the wait ends only when the timeline has at least two, for a
        // take made of two clips.
        return found != state.root.projects.end() && found->second.scenes.contains(made.scene_id) &&
               found->second.scenes.at(made.scene_id).timeline.segments.size() >= 2;
    };
    if (!eventually(on_timeline)) return base::fail("the take never reached the scene's timeline");
    return made;
}

}  // namespace quenda::e2e
