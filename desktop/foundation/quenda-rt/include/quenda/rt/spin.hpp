#pragma once

// A bounded busy look, for hand-overs between threads that are usually over within a few
// microseconds: looking costs less than a sleep and a wake-up on both sides.

#include <chrono>

namespace quenda::rt {

// Whether `done()` came to hold within `limit`, looking with a processor pause between
// looks and reading the clock every 32 of them.
template <class Done>
bool spin_until(std::chrono::nanoseconds limit, Done done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
}

}  // namespace quenda::rt
