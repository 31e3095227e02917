#pragma once

// Test support: a SQLite file system, installed as the process's default, that forwards
// to the one it replaces and counts the operations that change files (write, sync,
// truncate, delete). At the chosen one it ends the process with SIGKILL before the
// operation happens, as a killed process would end. Syncs are counted but not performed:
// what a killed process wrote stays with the kernel, so they change nothing it can see.

//
// Installed by install_sync_holding_vfs instead, the same file system ends nothing and passes
// every operation on, syncs included; once hold_syncs has armed it, the syncs of the chosen
// files wait first, as on a drive whose flush is slow or never answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quenda::sqlite_manager::testing {

// Installs the file system; `kill_at` counts from 1, 0 only counts. Call before the first
// database is opened; a later call keeps the installed one, with this call's `kill_at`.
void install_killing_vfs(std::uint64_t kill_at);

// Installs the file system that holds syncs, armed by nothing yet. Call before the first
// database is opened, instead of install_killing_vfs; a second call (another fixture of the same
// program) changes nothing.
void install_sync_holding_vfs();

// The next sync of a file whose path contains `path_part` waits `hold` before it is passed
// on; without `hold`, that sync and every later one of those files never return (until
// release_held_syncs). Each path part is armed beside those armed before; arming one again
// replaces its hold.
void hold_syncs(std::string path_part, std::optional<std::chrono::milliseconds> hold);

// Once install_sync_holding_vfs has installed the file system: every later open of a file whose
// path contains `path_part` (its journals too) waits `delay` first, as on a drive slow to
// answer; where `fails`, it then fails as a drive's read error (SQLITE_IOERR) would. Arming a
// part again replaces its rule; release_held_syncs disarms it.
void delay_opens(std::string path_part, std::chrono::milliseconds delay, bool fails);

// Disarms every hold and lets every sync held for good go on, as a drive that answers again: a
// test that holds one releases it before its databases close.
void release_held_syncs();

// The syncs waiting now that hold_syncs held for good.
std::size_t syncs_held_for_good();

// The file-changing operations counted so far.
std::uint64_t counted_file_operations();

}  // namespace quenda::sqlite_manager::testing
