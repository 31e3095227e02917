#include "process/main/runtime/actors/player/player_actor.hpp"

#include "process/main/runtime/actors/queue.hpp"

#include <utility>

namespace quenda::process::main::runtime::actors::player {
namespace {

rt::Task<base::Status> send_request(rt::mpsc::Sender<PlayerActorRequest> requests, PlayerActorRequest request) {
    return queue_request(std::move(requests), std::move(request));
}

}  // namespace

rt::Task<base::Status> PlayerActorHandle::tear_down_project(std::string project_id) const {
    return send_request(requests, requests::TearDownProject{std::move(project_id)});
}

}  // namespace quenda::process::main::runtime::actors::player
