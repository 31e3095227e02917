#pragma once

// The task update queue: process task workers put their children's progress on it, the
// task actor's forwarder hands it to the requests' broadcasts.

#include <quenda/rt/mpsc.hpp>
#include <quenda/task/families.hpp>
#include <quenda/task/request.hpp>

#include <cstddef>
#include <utility>

namespace quenda::process::main::runtime::actors::task {

inline constexpr std::size_t kTaskUpdateQueueCapacity = 16;

using TaskUpdateEntry = std::pair<quenda::task::TaskRequestId, quenda::task::TaskUpdate>;
using TaskUpdateSender = rt::mpsc::Sender<TaskUpdateEntry>;

}  // namespace quenda::process::main::runtime::actors::task
