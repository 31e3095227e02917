#pragma once

#include <chrono>
#include <string_view>

#include <quenda/base/error.hpp>

namespace quenda::sqlite_manager::detail {

// SQLite's unix file system makes some of its calls about a file under one lock of the whole
// process, which every open and close of any database takes as well: the closes, and, as a
// database opens, the path's look (the stat that seeks a descriptor to reuse) and the new
// descriptor's (its fstat). A call there that its drive holds (a network share gone away) would so
// hold every database of the process, whatever drive it lies on. Once installed:
//
// - each close SQLite makes runs on a thread of its own, waited for at most kFileCloseBound; past
//   it the close is left to its drive, and SQLite goes on as if it had ended. A close takes the
//   process's locks on its file away when it ends, as every close of a file does, however late
//   its drive lets it end. Until it has ended, no lock is given on that file (a lock asked is
//   refused as busy, which SQLite waits out or reports), so that no lock taken meanwhile is lost;
// - each look (stat, fstat) SQLite makes as a database opens while that lock is taken (a try of
//   it tells; taken by another thread for a moment, the look counts as well) runs on a thread of its own, waited for
//   at most kFileLookBound; past it the look fails with an I/O error (EIO), so that SQLite lets
//   the lock go, and the database's open fails. The look is left to its drive; a close of its
//   descriptor meanwhile is made once the look has ended, without waiting (its drive holds it),
//   so that the close knows its file: with SQLite's next close of that file when another of its
//   descriptors is open, since SQLite, which knew nothing of the file, let it go whatever locks
//   the process holds there. Looks made outside an open (a statement's) hold only their own
//   database, and are made as they come, whoever holds that lock meanwhile.
//
// Installed once, before the first connection opens; idempotent.
void bound_file_calls();

// Held over each open of a database (sqlite3_open_v2), on its thread: SQLite makes its looks
// under its lock only there.
class DatabaseOpening {
public:
    DatabaseOpening();
    ~DatabaseOpening();
    DatabaseOpening(const DatabaseOpening&) = delete;
    DatabaseOpening& operator=(const DatabaseOpening&) = delete;
};

inline constexpr std::chrono::milliseconds kFileCloseBound{1000};
inline constexpr std::chrono::milliseconds kFileLookBound{1000};

// How many closes are under way: made, and not yet ended.
int file_closes_under_way();
// How many looks made on a thread of their own have not ended yet.
int file_looks_under_way();
// How many looks this thread made were left to their drive past kFileLookBound: a call that
// fails with its count changed failed because a drive did not answer.
unsigned file_looks_left_on_this_thread();

// The error of a call that failed so, about the database file at `path` (is_unanswered()).
base::Error look_not_answered(std::string_view path);

}  // namespace quenda::sqlite_manager::detail
