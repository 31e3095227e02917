#pragma once

#include <cstdint>

namespace quenda::log {

// Whether a process with this id exists and may be signalled by this user at the moment
// of the call. Ids that are no single process (0, or too large for a process id, which
// would name a process group) answer false; a process of another user counts as not
// running. A process that has exited but is not reaped yet still counts as running.
bool is_process_running(std::uint32_t pid);

}  // namespace quenda::log
