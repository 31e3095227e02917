#include <quenda/store_persistence/key_value.hpp>

#include <fmt/format.h>

namespace quenda::store_persistence {

using sqlite_manager::Connection;

rt::Task<base::Result<std::vector<std::optional<std::string>>>> read_stored_texts(KeyValueTable table,
                                                                                   std::vector<std::string> keys) {
    auto tx = co_await table.db.acquire();
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    using Texts = std::vector<std::optional<std::string>>;
    // The table name is one of the program's own constants, never outside input.
    co_return co_await tx->run<Texts>([select = fmt::format("SELECT value FROM {} WHERE key = ?", table.table),
                                       keys = std::move(keys)](Connection& c) -> base::Result<Texts> {
        Texts texts;
        texts.reserve(keys.size());
        for (const std::string& key : keys) {
            auto row = c.fetch_first(select, {key});
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) {
                texts.emplace_back();
                continue;
            }
            auto text = (*row)->text("value");
            if (!text) return std::unexpected(std::move(text.error()));
            texts.emplace_back(std::move(*text));
        }
        return texts;
    });
}

rt::Task<base::Status> write_stored_texts(KeyValueTable table, std::vector<std::pair<std::string, std::string>> rows) {
    auto tx = co_await table.db.acquire();
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    std::vector<std::string> clears{fmt::format("DELETE FROM {}", table.table)};
    for (std::string_view other : table.also_cleared) clears.push_back(fmt::format("DELETE FROM {}", other));
    auto written = co_await tx->run<void>(
        [clears = std::move(clears), insert = fmt::format("INSERT INTO {} (key, value) VALUES (?, ?)", table.table),
         rows = std::move(rows)](Connection& c) -> base::Status {
            for (const std::string& clear : clears) {
                if (auto done = c.execute(clear); !done) return std::unexpected(std::move(done.error()));
            }
            for (const auto& [key, value] : rows) {
                if (auto done = c.execute(insert, {key, value}); !done) return std::unexpected(std::move(done.error()));
            }
            return {};
        });
    if (!written) co_return written;
    co_return co_await tx->commit();
}

}  // namespace quenda::store_persistence
