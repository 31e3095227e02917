#pragma once

// The settings actor: loads the settings node from "settings.db" at start and rewrites the database
// whenever an applied update touches the node (or the follower lagged).

#include "process/main/runtime/actors/follower/node_follower.hpp"

#include <string_view>

namespace quenda::process::main::runtime::actors::settings {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::settings";

// Starts the actor on the current runtime; returns at once and cannot fail.
void spawn_settings_actor(follower::FollowerContext context);

// Whether the update is a batch holding a SettingsPatch.
[[nodiscard]] bool touches_settings(const store::StoreUpdate& update);

}  // namespace quenda::process::main::runtime::actors::settings
