#pragma once

// A row written into the test table `t` in a transaction of its own.

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>

namespace quenda::sqlite_manager::tests {

inline rt::Task<base::Status> insert_row(SqliteManager db) {
    auto acquiring = db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(tx.error());
    auto inserting = tx->execute("INSERT INTO t (v) VALUES (1)");
    if (auto inserted = co_await std::move(inserting); !inserted) co_return std::unexpected(inserted.error());
    auto committing = std::move(*tx).commit();
    co_return co_await std::move(committing);
}

}  // namespace quenda::sqlite_manager::tests
