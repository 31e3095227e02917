#pragma once

// A plain SQLite connection opened with the settings the SQLite manager gives its own, for
// the loops the manager's benchmarks are measured against.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quenda::bench {

inline sqlite3* open_like_manager(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
        std::fprintf(stderr, "benchmark setup failed: raw connection to %s\n", path.c_str());
        std::abort();
    }
    return db;
}

}  // namespace quenda::bench
