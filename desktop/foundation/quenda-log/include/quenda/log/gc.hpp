#pragma once

#include <cstddef>
#include <filesystem>

namespace quenda::log {

// One pass of removal of old sessions on a thread of its own, "log-gc"; returns at once.
void spawn_log_gc(std::filesystem::path log_dir, std::size_t keep);

// One pass: keeps the `keep` newest of the program's own sessions (folders whose names read
// as session ids and that hold nothing but what the program puts there: open_own_session of
// session_folder.hpp) and tries to remove the older ones, each only while holding its session
// lock exclusively, so a session that a living process still writes is never removed. A
// removal takes only the lock and the process files; a folder that holds anything else stays.
// Whatever else the log directory holds is neither counted nor touched: a name that is no
// session id is warned of by name, the numbered entries that are no sessions of the program
// by their count in one line; an entry the main process moved aside from a session's name is
// passed over without a word.
void log_gc(const std::filesystem::path& log_dir, std::size_t keep);

}  // namespace quenda::log
