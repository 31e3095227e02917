#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quenda::bench {

// The hardware threads this process may run on (all of them unless pinned, as with taskset).
inline int all_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

}  // namespace quenda::bench
