#pragma once

// The watch over the spawner's starts, each with the deadline its caller gave it.

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace quenda::platform::detail {

// Runs `spawn` on the calling thread with its deadline watched. `spawn` starts one child at a
// time by posix_spawn (one after another where it looks a program up), sets `pid` to the one
// it started and returns an errno; `given_up` tells it that the watch has given the start up.
// A child of this thread still in its exec at the deadline, or made after it (the thread was
// slow to reach its fork), is sent SIGKILL, which ends it as its exec returns, before its
// program has run; `on_ended` is then called, once, on the watch's thread and before this
// returns (it must wait on nothing: the watch of every start waits for it). Returns ETIMEDOUT,
// with the child ended and reaped, when the deadline passed before `spawn` returned; otherwise
// what `spawn` returned.
int spawn_by(std::chrono::steady_clock::time_point deadline, pid_t& pid,
             const std::function<int(pid_t& pid, const std::function<bool()>& given_up)>& spawn,
             std::function<void()> on_ended = {});

}  // namespace quenda::platform::detail
