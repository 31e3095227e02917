#pragma once

// For end-to-end tests that need a project: the running program makes it, as its page asks
// ("request.project.create"), and its first scene gets one take of a short ffmpeg-made clip (a
// test pattern with a 440 Hz tone) imported as the page imports one ("request.media.import"):
// one clip per track of the imported media.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <quenda/base/error.hpp>

#include "e2e_rig.hpp"

namespace quenda::e2e {

struct ProjectWithTake {
    std::string project_id;
    std::string scene_id;
    std::string take_id;
    std::string media_id;
    // The imported copy in the project's media folder.
    std::filesystem::path media_path;
};

// A take of two recordings on its scene's timeline: a screen video and a microphone's WAV,
// recorded by the project's Screen and Microphone sources.
struct ProjectWithRecordings {
    std::string project_id;
    std::string scene_id;
    std::string take_id;
    std::filesystem::path screen_path;
    std::filesystem::path voice_path;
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
    // screen video and a WAV of `seconds` each; the store holds all of it when this returns.
    base::Result<ProjectWithRecordings> make_project_with_recordings(std::uint32_t width, std::uint32_t height,
                                                                     double seconds = 2.0);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace quenda::e2e
