#pragma once

// How many worker threads the runtime running the calling task has: what a multi-thread runtime
// asked for one worker per processor started (one for each processor the process may run on).

#include <cstddef>

namespace quenda::rt {

// The worker threads of the runtime running the calling task or blocking job (0 for a
// current-thread runtime); fatal outside a runtime.
[[nodiscard]] std::size_t current_runtime_workers();

}  // namespace quenda::rt
