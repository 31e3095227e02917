#pragma once

// The player service: plays a fixed set of single media files for one player of the user
// interface. One decoder thread per media feeds one playback session; the transport commands
// of the main process go to the session, and the player's status, position, speed and
// duration come back with every frame's shared-memory reference.

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/services.hpp>

#include "service/kinds.hpp"
#include "service/types.hpp"

namespace quenda::service {

namespace player {

inline constexpr const char* kPlayerTarget = "quenda::service::services::player";

rt::Task<base::Status> run_player_service(store::PlayerArgs args, ServiceConnection<PlayerKind> connection,
                                          rt::CancellationToken termination);

}  // namespace player

namespace services {

class PlayerService {
public:
    rt::Task<base::Status> run(store::PlayerArgs args, ServiceConnection<PlayerKind> connection,
                               rt::CancellationToken termination) {
        return player::run_player_service(std::move(args), std::move(connection), std::move(termination));
    }
};

}  // namespace services
}  // namespace quenda::service
