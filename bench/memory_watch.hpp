#pragma once

// How far a run raised this process's peak resident memory: the peak is reset before the run,
// and the growth is the peak afterwards minus the resident memory before.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace quenda::bench {

inline long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}

// Resets the peak and returns the resident memory now, in kB.
inline long start_memory_watch() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb("VmRSS:");
}

inline double rss_growth_mb(long rss_before_kb) { return static_cast<double>(status_kb("VmHWM:") - rss_before_kb) / 1024.0; }

// Reports `mb` as the counter `counter` and fails the case when it is past `most_mb`; `what`
// names the figure in the failure ("peak resident memory", "peak resident memory grew by").
inline void hold_memory_target(benchmark::State& state, const char* counter, const char* what, double mb,
                               double most_mb) {
    state.counters[counter] = mb;
    if (mb <= most_mb) return;
    const std::string why = std::string(what) + " " + std::to_string(static_cast<long>(mb)) + " MB, more than " +
                            std::to_string(static_cast<long>(most_mb)) + " MB";
    state.SkipWithError(why.c_str());
}

}  // namespace quenda::bench
