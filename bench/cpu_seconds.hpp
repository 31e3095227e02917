#pragma once

#include <sys/resource.h>

namespace quenda::bench {

// Processor seconds (user and system) in a resource usage report.
inline double cpu_seconds(const rusage& usage) {
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor seconds used so far by this process (`who` RUSAGE_SELF) or its finished children
// (RUSAGE_CHILDREN).
inline double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return cpu_seconds(usage);
}

}  // namespace quenda::bench
