#pragma once

// The player actor's handle, as far as other actors use it so far: the project actor tells
// it that a project has closed, so that a player session of that project ends.

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>

#include <cstddef>
#include <string>
#include <variant>

namespace quenda::process::main::runtime::actors::player {

inline constexpr std::size_t kRequestCapacity = 100;

namespace requests {

struct TearDownProject {
    std::string project_id;
};

}  // namespace requests

using PlayerActorRequest = std::variant<requests::TearDownProject>;

struct PlayerActorHandle {
    rt::mpsc::Sender<PlayerActorRequest> requests;

    // Waits for room in the queue; fails only when the actor has ended.
    [[nodiscard]] rt::Task<base::Status> tear_down_project(std::string project_id) const;
};

}  // namespace quenda::process::main::runtime::actors::player
