/*
 * Builds projects in the running program for tests, by two routes. One asks for each thing as the
 * page does: a project, a scene, then the import of a clip. The other copies media files into the
 * new project's bundle and puts the scene, media and take on the runtime's command queue, leaving
 * what a finished recording would. Both begin with create_project() and poll store snapshots
 * before they rely on a change, because commands take effect some time after they are sent; a wait
 * that runs out becomes an error result.
 */
#include <quenda/app_testing/project_helper.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <quenda/base/uuid.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/store/model/model.hpp>

#include "process/main/runtime/actors/project/directory.hpp"
#include "util/paths.hpp"

namespace quenda::e2e {
namespace K = store::variants::CommandKind;

// The rig is held by reference, so it must outlive the helper.
struct ProjectHelper::Parts {
    explicit Parts(Rig& rig) : rig(rig) {}
    Rig& rig;
    media_testing::MediaFixtures media;
};

namespace {

// Asks the running program for a new project, as the page does, and gives its id.
base::Result<std::string> create_project(Rig& rig) {
    // The command brings no id back, so the new project is known only as an id absent from this
    // set: {a} before and {a, b} after gives b. The set must be taken before the send, or the new
    // project could already be in it and the wait would run out. Nothing else may create a project
    // meanwhile.
    std::set<std::string> before;
    for (const auto& [id, project] : rig.state().root.projects) before.insert(id);
    rig.send({K::RequestProjectCreate{std::nullopt, std::nullopt}});
    std::string created;
    const auto listed = [&] {
        const store::Store state = rig.state();
        for (const auto& [id, project] : state.root.projects) {
            if (before.contains(id)) continue;
            created = id;
            return true;
        }
        return false;
    };
    if (!eventually(listed)) return base::fail("the runtime never listed a new project");
    return created;
}

// The project bundles of the projects folder.
std::set<std::filesystem::path> project_bundles() {
    // A folder that is unknown or cannot be opened gives an empty set, not an error: with an error
    // code passed in, the iterator starts at its end.
    std::set<std::filesystem::path> bundles;
    auto folder = util::paths::default_projects_directory();
    if (!folder) return bundles;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*folder, ec)) {
        if (entry.is_directory(ec)) bundles.insert(entry.path());
    }
    return bundles;
}

}  // namespace

ProjectHelper::ProjectHelper(Rig& rig) : parts_(std::make_unique<Parts>(rig)) {}

// Defined here, where Parts is a complete type, as the owning pointer needs to delete it.
ProjectHelper::~ProjectHelper() = default;

base::Result<ProjectWithTake> ProjectHelper::make_project_with_take(double seconds) {
    Rig& rig = parts_->rig;
    const std::filesystem::path clip = parts_->media.h264("mp4", media_testing::VideoSpec{.seconds = seconds});

    // A new project, as the page asks for one.
    auto project_id = create_project(rig);
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    ProjectWithTake made;
    made.project_id = std::move(*project_id);

    // A scene for the take, as the page adds one; the store gives it its place.
    made.scene_id = base::new_uuid_v4();
    store::Scene scene;
    scene.id = made.scene_id;
    rig.send({K::ProjectSceneCreate{std::move(scene), {}, {}, true}, store::Scope{store::ProjectScope{made.project_id}}});
    // at() throws for an unknown id; it can be used because create_project() has already seen this
    // project in the store.
    const auto has_scene = [&] { return rig.state().root.projects.at(made.project_id).scenes.contains(made.scene_id); };
    if (!eventually(has_scene)) return base::fail("the store never had the scene of the new project");

    // The clip imported into the scene as the page imports it: a take of one clip per track.
    rig.send({K::RequestMediaImport{clip.string(), made.scene_id, false}, store::Scope{store::ProjectScope{made.project_id}}});
    // Each poll looks at a fresh snapshot and fills made as it goes. The ids may be set in a round
    // that still returns false, and a later round writes them again, so made is complete only once
    // this returns true.
    const auto has_take = [&] {
        const store::Store state = rig.state();
        const store::Project& project = state.root.projects.at(made.project_id);
        const auto& takes = project.scenes.at(made.scene_id).takes;
        if (takes.empty() || takes.begin()->second.clips.empty()) return false;
        made.take_id = takes.begin()->first;
        made.media_id = takes.begin()->second.clips.begin()->second.media;
        const auto media = project.medias.find(made.media_id);
        // A clip can name its media before that media is listed or ready, so both are waited for.
        // The path is read only after that, and stays empty if the media has no location.
        if (media == project.medias.end() || !(media->second.status == store::MediaStatus{store::MediaStatus::Ready{}})) return false;
        made.media_path = media->second.location.value_or("");
        return true;
    };
    if (!eventually(has_take)) return base::fail("the imported clip's take never reached the store");
    return made;
}

// The video is passed first and the voice second, and the paths and ids come back in that order,
// so index 0 is the video and index 1 the voice.
base::Result<ProjectWithRecordings> ProjectHelper::make_project_with_recordings(std::uint32_t width, std::uint32_t height,
                                                                                 double seconds, RecordedSource video) {
    const std::filesystem::path video_file = parts_->media.h264(
        "mp4", media_testing::VideoSpec{.width = width, .height = height, .fps = 30, .seconds = seconds}, false);
    const std::filesystem::path voice = parts_->media.wav(media_testing::AudioSpec{.seconds = seconds});
    auto made = make_project_with_take_of({{video_file, video, seconds}, {voice, RecordedSource::Microphone, seconds}});
    if (!made) return std::unexpected(std::move(made.error()));
    return ProjectWithRecordings{std::move(made->project_id), std::move(made->scene_id), std::move(made->take_id),
                                 made->media_paths[0], made->media_paths[1], made->media_ids[0], made->media_ids[1]};
}

base::Result<ProjectWithTakeOf> ProjectHelper::make_project_with_take_of(const std::vector<Recording>& recordings) {
    // Listed before the project is created, so that its bundle shows up as the difference.
    const auto bundles_before = project_bundles();
    auto project_id = create_project(parts_->rig);
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    // A recording leaves its files in its project's media folder, named after their media: the
    // program ties a project's media to those files when it opens the project.
    std::filesystem::path medias_folder;
    for (const auto& bundle : project_bundles()) {
        if (bundles_before.contains(bundle)) continue;
        // Exactly one new bundle is accepted. With {a} before and {a, b, c} now, b sets the folder
        // and c ends in this error, since the files could belong to either.
        if (!medias_folder.empty()) return base::fail("more than one project bundle appeared");
        medias_folder = bundle / process::main::runtime::actors::project::kMediasFolderName;
    }
    if (medias_folder.empty()) return base::fail("the new project's bundle was not found");
    std::error_code made_folder;
    std::filesystem::create_directories(medias_folder, made_folder);
    if (made_folder) return base::fail("the new project's media folder cannot be made: " + made_folder.message());

    // The scene and take ids are chosen here, so the commands and waits below can name them
    // without reading them back from the store.
    ProjectWithTakeOf made{std::move(*project_id), base::new_uuid_v4(), base::new_uuid_v4(), {}, {}};
    store::Scene scene;
    scene.id = made.scene_id;
    store::GenericCommand add_scene{.kind = store::CommandKind::ProjectSceneCreate{std::move(scene), {}, {}, true},
                                    .scope = store::Scope{store::ProjectScope{made.project_id}}};
    // A refused command would never show in the store, so it is reported at once instead of after
    // a full wait.
    if (auto sent = parts_->rig.command_sender().try_send(std::move(add_scene)); !sent)
        return base::fail("the runtime's command queue refused the scene");
    // Filled by has_scene from the same snapshot that shows the scene. If a project has several
    // sources of one kind, the last one visited is kept; a kind it lacks stays out of the map and
    // fails the lookup below.
    std::map<RecordedSource, std::string> sources;
    const auto has_scene = [&] {
        const store::Store state = parts_->rig.state();
        const auto found = state.root.projects.find(made.project_id);
        if (found == state.root.projects.end() || !found->second.scenes.contains(made.scene_id)) return false;
        for (const auto& [id, source] : found->second.sources) {
            if (source.kind.is<store::SourceKind::Screen>()) sources[RecordedSource::Screen] = id;
            if (source.kind.is<store::SourceKind::Camera>()) sources[RecordedSource::Camera] = id;
            if (source.kind.is<store::SourceKind::Microphone>()) sources[RecordedSource::Microphone] = id;
        }
        return true;
    };
    if (!eventually(has_scene)) return base::fail("the store never had the scene of the new project");

    // The recordings as a recording leaves them: one media per source, a clip of each.
    std::vector<store::Media> medias;
    double longest = 0.0;
    for (const Recording& recording : recordings) {
        const auto source = sources.find(recording.source);
        if (source == sources.end()) return base::fail("the new project has no source for a recording");
        store::Media m;
        m.id = base::new_uuid_v4();
        m.tracks = {recording.source == RecordedSource::Microphone ? store::MediaTrack::Audio : store::MediaTrack::Video};
        m.status = store::MediaStatus::Ready{};
        m.project_source = source->second;
        m.duration = recording.seconds;
        // The file keeps the extension of the recording: voice.wav for a media with id 7f becomes
        // 7f.wav.
        const std::filesystem::path file = medias_folder / (m.id + recording.file.extension().string());
        std::error_code copied;
        std::filesystem::copy_file(recording.file, file, copied);
        if (copied) return base::fail("a recording cannot be put in the project: " + copied.message());
        m.location = file.string();
        // Ids and paths are added in the order of the recordings, which lets callers match them by
        // index.
        made.media_ids.push_back(m.id);
        made.media_paths.push_back(file);
        longest = std::max(longest, recording.seconds);
        medias.push_back(std::move(m));
    }
    // The two times lie as far apart as the longest recording lasts: recordings of 2 and 3 seconds
    // give 1.0 and 4.0.
    store::Take take{made.take_id, std::string("Take 1"), 1.0, 1.0 + longest, {}};
    for (const store::Media& m : medias) {
        // front() is valid because each media above was given exactly one track.
        store::Clip clip{base::new_uuid_v4(), m.id, m.tracks.front(), 0.0, std::nullopt};
        take.clips.insert_or_assign(clip.id, clip);
    }
    const store::Scope scene_scope{store::SceneScope{made.project_id, made.scene_id}};
    store::GenericCommand create{.kind = store::CommandKind::TakeCreate{std::move(take), std::move(medias)},
                                 .scope = scene_scope};
    // This names the take that the command before it creates, so it has to be queued second. If
    // the first is refused, the check below does not send this one.
    store::GenericCommand place{
        .kind = store::CommandKind::ProjectTimelineTakeAddToScene{made.scene_id, made.take_id, false},
        .scope = scene_scope};
    if (!parts_->rig.command_sender().try_send(std::move(create)) || !parts_->rig.command_sender().try_send(std::move(place)))
        return base::fail("the runtime's command queue refused the take");
    // Waits for at least one segment per recording, so two recordings need two segments. An empty
    // list would be satisfied as soon as the scene is found.
    const auto on_timeline = [&] {
        const store::Store state = parts_->rig.state();
        const auto found = state.root.projects.find(made.project_id);
        return found != state.root.projects.end() && found->second.scenes.contains(made.scene_id) &&
               found->second.scenes.at(made.scene_id).timeline.segments.size() >= recordings.size();
    };
    if (!eventually(on_timeline)) return base::fail("the take never reached the scene's timeline");
    return made;
}

}  // namespace quenda::e2e
