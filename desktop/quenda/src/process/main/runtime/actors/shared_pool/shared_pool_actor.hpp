#pragma once

// The consumer pool's housekeeping: 2 s after the start, and 2 s after each collection has
// ended, a collection on the blocking pool unmaps the frames' sections no longer in use and
// unlinks this user's sections that no live producer holds (what a killed service left).
// Nobody reaches the actor; it lives with the runtime.

#include <quenda/rt/clock.hpp>
#include <quenda/shared_pool/consumer.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace quenda::process::main::runtime::actors::shared_pool {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::shared_pool";
inline constexpr rt::Duration kGarbageCollectionPeriod = std::chrono::seconds(2);

// Starts the loop on the current runtime.
void init_shared_pool_actor(std::shared_ptr<quenda::shared_pool::ConsumerPool> pool);

}  // namespace quenda::process::main::runtime::actors::shared_pool
