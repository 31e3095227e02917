#pragma once

#include <chrono>

namespace quenda::sqlite_manager::detail {

// SQLite's unix file system closes a file under one lock of the whole process, which every open
// and close of any database takes as well. A close that its drive holds (a network share's flush)
// would so hold every database of the process, whatever drive it lies on. Once installed, each
// close SQLite makes runs on a thread of its own, waited for at most kFileCloseBound; past it the
// close is left to its drive, and SQLite goes on as if it had ended.
//
// A close takes the process's locks on its file away when it ends, as every close of a file
// does, however late its drive lets it end. Until it has ended, no lock is given on that file (a
// lock asked is refused as busy, which SQLite waits out or reports), so that no lock taken
// meanwhile is lost.
//
// Installed once, before the first connection opens; idempotent.
void bound_file_closes();

inline constexpr std::chrono::milliseconds kFileCloseBound{1000};

// How many closes are under way: made, and not yet ended.
int file_closes_under_way();

}  // namespace quenda::sqlite_manager::detail
