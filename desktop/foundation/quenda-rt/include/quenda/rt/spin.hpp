#pragma once

// A bounded busy look, for hand-overs between threads that are usually over within a few
// microseconds: looking costs less than a sleep and a wake-up on both sides.

#include <chrono>
#include <thread>

namespace quenda::rt {

// Whether `done()` came to hold within `limit`. The first looks are a processor pause
// apart, with the clock read every 32 of them; after them, the thread gives its processor
// to any other thread ready to run there between looks (with more busy threads than
// processors, the thread whose work is awaited may be waiting for this one's processor),
// and reads the clock after every look, since a yield may last a time slice.
template <class Done>
bool spin_until(std::chrono::nanoseconds limit, Done done) {
    constexpr unsigned kPausedLooks = 64;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        if (i <= kPausedLooks) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (i % 32 != 0) continue;
        } else {
            std::this_thread::yield();
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

}  // namespace quenda::rt
