#pragma once

// For end-to-end tests that need a project: the running program makes it, as its page asks
// ("request.project.create"), and its first scene gets one take of a short ffmpeg-made clip (a
// test pattern with a 440 Hz tone) imported as the page imports one ("request.media.import"):
// one clip per track of the imported media.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <quenda/base/error.hpp>

#include <quenda/app_testing/e2e_rig.hpp>

namespace quenda::e2e {

struct ProjectWithTake {
    std::string project_id;
    std::string scene_id;
    std::string take_id;
    std::string media_id;
    // The imported copy in the project's media folder.
    std::filesystem::path media_path;
};

// The project source a recording was made from; a Microphone's recording is sound, the
// others' video.
enum class RecordedSource { Screen, Camera, Microphone };

// One file of a take as a recording leaves it: the medium of one of the project's sources.
struct Recording {
    std::filesystem::path file;
    RecordedSource source = RecordedSource::Screen;
    double seconds = 2.0;
};

// A take of recordings on its scene's timeline.
struct ProjectWithTakeOf {
    std::string project_id;
    std::string scene_id;
    std::string take_id;
    // The media of the recordings and their files in the project's media folder, in their
    // order.
    std::vector<std::string> media_ids;
    std::vector<std::filesystem::path> media_paths;
};

// A take of two recordings on its scene's timeline: a video (of the project's Screen or
// Camera source) and a microphone's WAV.
struct ProjectWithRecordings {
    std::string project_id;
    std::string scene_id;
    std::string take_id;
    // The recordings' files in the project's media folder.
    std::filesystem::path video_path;
    std::filesystem::path voice_path;
    std::string video_media_id;
    std::string voice_media_id;
};

class ProjectHelper {
public:
    explicit ProjectHelper(Rig& rig);
    ~ProjectHelper();
    ProjectHelper(const ProjectHelper&) = delete;
    ProjectHelper& operator=(const ProjectHelper&) = delete;

    // A new project with one take of a `seconds`-long clip; the store holds all of it, the
    // media ready, when this returns.
    base::Result<ProjectWithTake> make_project_with_take(double seconds = 2.0);
    // A new project whose first scene's timeline plays a generated `width` x `height` H.264
    // video of `video`'s source and a microphone's WAV, `seconds` each; the store holds all of
    // it when this returns.
    base::Result<ProjectWithRecordings> make_project_with_recordings(std::uint32_t width, std::uint32_t height,
                                                                     double seconds = 2.0,
                                                                     RecordedSource video = RecordedSource::Screen);
    // A new project whose first scene's timeline plays one take of `recordings`; the store
    // holds all of it when this returns.
    base::Result<ProjectWithTakeOf> make_project_with_take_of(const std::vector<Recording>& recordings);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace quenda::e2e
