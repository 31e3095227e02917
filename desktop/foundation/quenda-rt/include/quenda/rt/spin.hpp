#pragma once

// A bounded busy look, for hand-overs between threads that are usually over within a few
// microseconds: looking costs less than a sleep and a wake-up on both sides.

#include <sched.h>

#include <chrono>

namespace quenda::rt {

// Whether `done()` came to hold within `limit`, reading the clock every 32 looks. The
// first looks are a processor pause apart; after them, the thread gives its processor to
// any other thread ready to run there between looks: with more busy threads than
// processors, the thread whose work is awaited may be waiting for this one's processor.
template <class Done>
bool spin_until(std::chrono::nanoseconds limit, Done done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        if (i > 64) {
            sched_yield();
        } else {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
}

}  // namespace quenda::rt
