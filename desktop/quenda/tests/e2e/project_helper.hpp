#pragma once

// For end-to-end tests that need a project: a project actor and an import actor of the
// helper's own (with their task actor, whose workers are this program) on the rig's store and
// command queue, which make a project whose first scene has one take holding one media, a
// short ffmpeg-made clip (a test pattern with a 440 Hz tone) imported as the page would.
// The runtime's own project commands are not wired yet, so the runtime's project actor does
// not know the project; the store, and every actor reading it, does.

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

    // A new project with one take of a `seconds`-long clip; the store holds all of it when
    // this returns.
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
