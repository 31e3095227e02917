#pragma once

#include <cstddef>
#include <filesystem>

namespace quenda::log {

// One pass of removal of old sessions on a thread of its own, "log-gc"; returns at once.
void spawn_log_gc(std::filesystem::path log_dir, std::size_t keep);

// One pass: keeps the `keep` newest entries whose names read as session ids and tries to
// remove the older ones, each only while holding its session lock exclusively, so a
// session that a living process still writes is never removed. An entry that is no folder
// is no session; one the main process moved aside from a session's name is passed over
// without a word.
void log_gc(const std::filesystem::path& log_dir, std::size_t keep);

}  // namespace quenda::log
