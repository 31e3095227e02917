#pragma once

// The signals a child of posix_spawn starts with, for every way this layer spawns one.

#include <signal.h>
#include <spawn.h>

#include <span>

namespace quenda::platform::detail {

// Every signal at its default action and only `held` blocked, whatever this process has set:
// a child ignores or blocks nothing it did not ask for.
inline void start_with_default_signals(posix_spawnattr_t& attributes, std::span<const int> held) {
    sigset_t every;
    sigset_t blocked;
    ::sigfillset(&every);
    ::sigemptyset(&blocked);
    for (const int signal : held) ::sigaddset(&blocked, signal);
    ::posix_spawnattr_setsigdefault(&attributes, &every);
    ::posix_spawnattr_setsigmask(&attributes, &blocked);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace quenda::platform::detail
