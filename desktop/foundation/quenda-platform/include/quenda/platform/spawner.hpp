#pragma once

// The process that starts this process's children. A child started by a process that holds a
// file of a user's drive inherits it until its exec, even a file closed at exec: that close
// is a call to the drive (a FUSE drive's flush), and a drive that no longer answers keeps the
// child there for good, before it has even begun. So the children are started by a small
// process forked at the very start, before any user's file is open, which holds nothing but
// its link to this one. It is the program's own image started afresh (an exec of it in a role
// of its own, taken before main): a fork of a process whose other threads may hold a lock of
// the allocator can safely do no more than exec. Asked over a socket pair (the program, its
// arguments, its environment, the descriptors it is given and the moment its caller gives up),
// it starts the child with posix_spawn, answers its pid and a pidfd of it, reaps it when it
// ends and tells how it ended. Each start runs on a thread of its own there, which then waits
// for its child's end: a start a drive holds (its program, or a folder of its PATH, on one that
// stopped answering) holds no other start and no other child's end. A child starts in the
// folder the program was started in, which the spawner keeps as its own working folder through
// its fork and exec and the child inherits without a call to its drive; in "/" once that
// folder has been removed. The spawner ends with this process (its parent-death signal, and
// the link's end).
//
// spawn_process and the functions beside it use it once it is started; until then, or once it
// has gone, they start their children themselves, as before.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>

namespace quenda::platform {

// Forks the spawner. To be called once, from the thread that lives as long as the process (the
// spawner ends when it ends), as early as possible: before the process opens any user's file.
// A second call does nothing. On failure the children are started as before.
base::Status start_spawner();

// Started, and not gone.
bool spawner_running();

// Told once, on the thread that saw it, when the spawner has ended (after it is reaped): how it
// ended ("killed by signal 9"). From then on children are started here.
using SpawnerEndHandler = std::function<void(const std::string& how)>;
void on_spawner_end(SpawnerEndHandler handler);

// How long the start of a child may take before its request fails: a child that does not
// start within it holds nothing of the caller, and never runs (one whose exec a drive held
// past it is ended as it starts).
inline constexpr std::chrono::seconds kSpawnBound{10};

extern const base::ErrorKind kNoSpawner;

// A child started, and a pidfd of it (close-on-exec, the caller's to close).
struct SpawnedChild {
    pid_t pid = -1;
    int pidfd = -1;
};

// Starts a child as spawn_process does (posix_spawnp of `program` with `argv`, which includes
// argv[0], and `environment` but its PWD, whose PATH the program is looked up in), with the caller's
// standard input, output and error but where `dups` (descriptor, number in the child) says
// otherwise. `held` signals stay blocked. Fails "the child did not start within <bound>" once
// `bound` has passed and the spawner has ended a child still in its exec (a spawner held up is
// waited for a second more at most); of kind kNoSpawner when the request reached no spawner
// (none started, or it had gone), which started nothing.
base::Result<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& environment, std::span<const int> held,
                                       std::span<const std::pair<int, int>> dups,
                                       std::chrono::milliseconds bound = kSpawnBound);

// For wait_child_end: as long as the child runs.
inline constexpr std::chrono::milliseconds kNoBound = std::chrono::milliseconds::max();

// Waits until the child has ended, leaving it to reap, for up to `bound`: 0, ETIMEDOUT, or the
// errno (ECHILD once the spawner that would tell it has gone).
int wait_child_end(pid_t pid, std::chrono::milliseconds bound);
// The wait status (as waitpid gives it) of an ended child, which is reaped then: nothing while
// it runs, or once `error` is set (the errno).
std::optional<int> reap_child(pid_t pid, int& error);
// The wait status of an ended child without reaping it, waiting for it up to `wait`.
std::optional<int> ended_child_status(pid_t pid, std::chrono::milliseconds wait);
// A child of the spawner that nobody here will reap: its end is forgotten once told.
void forget_child(pid_t pid);

}  // namespace quenda::platform
