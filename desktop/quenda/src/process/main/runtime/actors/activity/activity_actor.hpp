#pragma once

// The activity actor: loads the activity node from "activity.db" at start and rewrites the database
// whenever an applied update touches the node (or the follower lagged).

#include "process/main/runtime/actors/follower/node_follower.hpp"

#include <string_view>

namespace quenda::process::main::runtime::actors::activity {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::activity";

// Starts the actor on the current runtime; returns at once and cannot fail.
void spawn_activity_actor(follower::FollowerContext context);

// Whether the update is a batch holding a ActivityPatch.
[[nodiscard]] bool touches_activity(const store::StoreUpdate& update);

}  // namespace quenda::process::main::runtime::actors::activity
