#include "process/main/runtime/actors/playback/playback_actor.hpp"

#include "process/main/runtime/actors/queue.hpp"

#include <utility>

namespace quenda::process::main::runtime::actors::playback {
namespace {

rt::Task<base::Status> send_request(rt::mpsc::Sender<PlaybackActorRequest> requests, PlaybackActorRequest request) {
    return queue_request(std::move(requests), std::move(request));
}

}  // namespace

rt::Task<base::Status> PlaybackActorHandle::project_closed(std::string project_id) const {
    return send_request(requests, requests::ProjectClosed{std::move(project_id)});
}

}  // namespace quenda::process::main::runtime::actors::playback
