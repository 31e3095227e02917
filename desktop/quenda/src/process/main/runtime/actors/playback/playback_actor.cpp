#include "process/main/runtime/actors/playback/playback_actor.hpp"

#include <utility>

namespace quenda::process::main::runtime::actors::playback {
namespace {

rt::Task<base::Status> send_request(rt::mpsc::Sender<PlaybackActorRequest> requests, PlaybackActorRequest request) {
    auto sending = requests.send(std::move(request));
    auto sent = co_await sending;
    if (!sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status{};
}

}  // namespace

rt::Task<base::Status> PlaybackActorHandle::project_closed(std::string project_id) const {
    return send_request(requests, requests::ProjectClosed{std::move(project_id)});
}

}  // namespace quenda::process::main::runtime::actors::playback
