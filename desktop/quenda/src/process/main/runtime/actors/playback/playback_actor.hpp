#pragma once

// The playback actor's handle, as far as other actors use it so far: the project actor tells
// it that a project has closed, so that a playback session of that project is torn down.

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>

#include <cstddef>
#include <string>
#include <variant>

namespace quenda::process::main::runtime::actors::playback {

inline constexpr std::size_t kRequestCapacity = 100;

namespace requests {

struct ProjectClosed {
    std::string project_id;
};

}  // namespace requests

using PlaybackActorRequest = std::variant<requests::ProjectClosed>;

struct PlaybackActorHandle {
    rt::mpsc::Sender<PlaybackActorRequest> requests;

    // Waits for room in the queue; fails only when the queue is closed, with its send error.
    [[nodiscard]] rt::Task<base::Status> project_closed(std::string project_id) const;
};

}  // namespace quenda::process::main::runtime::actors::playback
