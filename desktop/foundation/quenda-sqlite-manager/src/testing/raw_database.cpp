/*
 * Runs SQL straight through SQLite's C API on one connection, held from construction to
 * destruction, and aborts the process with SQLite's message on any failure, so callers get no
 * error to check.
 */
#include <quenda/sqlite_manager/testing/raw_database.hpp>

#include <cstdlib>
#include <iostream>

#include <sqlite3.h>

namespace quenda::sqlite_manager::testing {

namespace {

[[noreturn]] void die(sqlite3* db, const std::string& sql) {
    std::cerr << "raw SQL failed: " << sql << ": " << sqlite3_errmsg(db) << '\n';
    std::abort();
}

}  // namespace

RawDatabase::RawDatabase(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // A failed open normally still leaves a handle in db_, which is where the message comes
        // from.
        die(db_, "open " + path.string());
    }
}

RawDatabase::~RawDatabase() { sqlite3_close_v2(db_); }

void RawDatabase::exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(db_, sql);
}

// Gives each value as text: "SELECT 1, NULL" returns {{"1", "NULL"}}. Only the first statement in
// `sql` runs, unlike in exec().
std::vector<std::vector<std::string>> RawDatabase::rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die(db_, sql);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string>& row = out.emplace_back();
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            // The byte count, read after the text conversion, keeps any embedded zero bytes.
            row.emplace_back(text == nullptr ? "NULL"
                                             : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
    }
    sqlite3_finalize(stmt);
    // The loop also ends on an error, which only rc tells from the last row.
    if (rc != SQLITE_DONE) die(db_, sql);
    return out;
}

}  // namespace quenda::sqlite_manager::testing
