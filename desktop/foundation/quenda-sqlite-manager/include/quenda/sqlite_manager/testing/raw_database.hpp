#pragma once

// Test support: plain SQL on a database file, apart from the manager, to look at what it
// wrote or to prepare what it should meet.

#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace quenda::sqlite_manager::testing {

class RawDatabase {
public:
    explicit RawDatabase(const std::filesystem::path& path);
    ~RawDatabase();
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    // Runs the statements; fails the calling test on an error.
    void exec(const std::string& sql);
    // Every row of a query, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    [[nodiscard]] sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace quenda::sqlite_manager::testing
