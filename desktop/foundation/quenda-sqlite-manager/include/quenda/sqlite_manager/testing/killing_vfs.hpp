#pragma once

// Test support: a SQLite file system, installed as the process's default, that forwards
// to the one it replaces and counts the operations that change files (write, sync,
// truncate, delete). At the chosen one it ends the process with SIGKILL before the
// operation happens, as a killed process would end. Syncs are counted but not performed:
// what a killed process wrote stays with the kernel, so they change nothing it can see.

#include <cstdint>

namespace quenda::sqlite_manager::testing {

// Installs the file system; `kill_at` counts from 1, 0 only counts. Call once, before the
// first database is opened.
void install_killing_vfs(std::uint64_t kill_at);

// The file-changing operations counted so far.
std::uint64_t counted_file_operations();

}  // namespace quenda::sqlite_manager::testing
