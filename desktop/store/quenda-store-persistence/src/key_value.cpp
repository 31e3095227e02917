/*
 * Reads and replaces the text rows of a key/value table, one transaction per call. The work on the
 * connection is packed into a job that owns its statements and data and is run on the acquired
 * transaction. Values pass through as plain text; turning them into fields is left to the callers.
 */
#include <quenda/store_persistence/key_value.hpp>

#include <fmt/format.h>

namespace quenda::store_persistence {

using sqlite_manager::Connection;

// Gives one entry per requested key, in the order of the keys. The transaction is not committed,
// as it changes nothing.
rt::Task<base::Result<std::vector<std::optional<std::string>>>> read_stored_texts(KeyValueTable table,
                                                                                   std::vector<std::string> keys) {
    auto acquiring = table.db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    using Texts = std::vector<std::optional<std::string>>;
    // The table name is one of the program's own constants, never outside input.
    std::move_only_function<base::Result<Texts>(Connection&)> job =
        [select = fmt::format("SELECT value FROM {} WHERE key = ?", table.table),
         keys = std::move(keys)](Connection& c) -> base::Result<Texts> {
        Texts texts;
        texts.reserve(keys.size());
        for (const std::string& key : keys) {
            auto row = c.fetch_first(select, {key});
            if (!row) return std::unexpected(std::move(row.error()));
            // The outer result reports a failed query, the inner optional a missing row. A missing
            // row still takes its place: for three keys with the second absent, the result is
            // text, nothing, text.
            if (!*row) {
                texts.emplace_back();
                continue;
            }
            auto text = (*row)->text("value");
            if (!text) return std::unexpected(std::move(text.error()));
            texts.emplace_back(std::move(*text));
        }
        return texts;
    };
    auto reading = tx->run<Texts>(std::move(job));
    co_return co_await std::move(reading);
}

// Replaces the table as a whole: a stored key that is not among the rows is gone afterwards, and
// an empty list of rows leaves the table empty.
rt::Task<base::Status> write_stored_texts(KeyValueTable table, std::vector<std::pair<std::string, std::string>> rows) {
    auto acquiring = table.db.acquire();
    auto tx = co_await std::move(acquiring);
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    std::vector<std::string> clears{fmt::format("DELETE FROM {}", table.table)};
    for (std::string_view other : table.also_cleared) clears.push_back(fmt::format("DELETE FROM {}", other));
    std::move_only_function<base::Status(Connection&)> job =
        [clears = std::move(clears), insert = fmt::format("INSERT INTO {} (key, value) VALUES (?, ?)", table.table),
         rows = std::move(rows)](Connection& c) -> base::Status {
            // The deletes run first, so an insert does not meet an old row with its key.
            for (const std::string& clear : clears) {
                if (auto done = c.execute(clear); !done) return std::unexpected(std::move(done.error()));
            }
            for (const auto& [key, value] : rows) {
                if (auto done = c.execute(insert, {key, value}); !done) return std::unexpected(std::move(done.error()));
            }
            return {};
        };
    auto writing = tx->run<void>(std::move(job));
    // An error returns before the commit, so the deletes of a failed write are not committed
    // without their inserts.
    if (auto written = co_await std::move(writing); !written) co_return written;
    auto committing = tx->commit();
    co_return co_await std::move(committing);
}

}  // namespace quenda::store_persistence
