#include "process/main/runtime/actors/player/player_actor.hpp"

#include <utility>

namespace quenda::process::main::runtime::actors::player {
namespace {

rt::Task<base::Status> send_request(rt::mpsc::Sender<PlayerActorRequest> requests, PlayerActorRequest request) {
    auto sending = requests.send(std::move(request));
    auto sent = co_await sending;
    if (!sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status{};
}

}  // namespace

rt::Task<base::Status> PlayerActorHandle::tear_down_project(std::string project_id) const {
    return send_request(requests, requests::TearDownProject{std::move(project_id)});
}

}  // namespace quenda::process::main::runtime::actors::player
