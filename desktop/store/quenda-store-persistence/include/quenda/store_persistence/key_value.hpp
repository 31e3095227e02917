#pragma once

// The key/value record: a table of (key, JSON text) rows, one per stored field. A record
// is read key by key, a missing key keeping the field's starting value, and written whole
// (the table emptied and every field inserted again) in one transaction.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/json/json.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>

namespace quenda::store_persistence {

// One stored field of a record.
template <class Record>
struct StoredField {
    std::string_view key;
    // Reads the field's stored JSON text into the record.
    base::Status (*read)(std::string_view json, Record& record);
    // The JSON text to store; nothing leaves no row.
    std::optional<std::string> (*write)(const Record& record);
};

// One key/value table of a database. `also_cleared` names further tables every save
// empties.
struct KeyValueTable {
    sqlite_manager::SqliteManager db;
    std::string_view table;
    std::vector<std::string_view> also_cleared;
};

// The stored texts of `keys`, in order; nothing for a missing key. Reads in one
// transaction that is dropped, never committed.
rt::Task<base::Result<std::vector<std::optional<std::string>>>> read_stored_texts(KeyValueTable table,
                                                                                   std::vector<std::string> keys);

// Replaces every row of the table by `rows` (key, JSON text), in one transaction.
rt::Task<base::Status> write_stored_texts(KeyValueTable table, std::vector<std::pair<std::string, std::string>> rows);

template <class Record>
rt::Task<base::Result<Record>> load_record(KeyValueTable table, std::span<const StoredField<Record>> fields,
                                           Record record) {
    std::vector<std::string> keys;
    keys.reserve(fields.size());
    for (const auto& f : fields) keys.emplace_back(f.key);
    auto reading = read_stored_texts(std::move(table), std::move(keys));
    auto texts = co_await std::move(reading);
    if (!texts) co_return std::unexpected(std::move(texts.error()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& text = (*texts)[i];
        if (!text) continue;
        if (auto read = fields[i].read(*text, record); !read) co_return std::unexpected(std::move(read.error()));
    }
    // A record that tells whether it was loaded is, now.
    if constexpr (requires { record.loaded = true; }) record.loaded = true;
    co_return record;
}

template <class Record>
rt::Task<base::Status> save_record(KeyValueTable table, std::span<const StoredField<Record>> fields, Record record) {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(fields.size());
    for (const auto& f : fields) {
        if (auto text = f.write(record)) rows.emplace_back(std::string(f.key), std::move(*text));
    }
    auto writing = write_stored_texts(std::move(table), std::move(rows));
    co_return co_await std::move(writing);
}

// Fields whose stored form is the field's own JSON form.
template <auto Member>
struct Plain;
template <class Record, class T, T Record::*Member>
struct Plain<Member> {
    using Owner = Record;
    static base::Status read(std::string_view json, Record& record) {
        auto value = json::from_text<T>(json);
        if (!value) return std::unexpected(base::Error(value.error()));
        record.*Member = std::move(*value);
        return {};
    }
    static std::optional<std::string> write(const Record& record) { return json::to_text(record.*Member); }
};

template <auto Member>
constexpr auto plain_field(std::string_view key) {
    using P = Plain<Member>;
    return StoredField<typename P::Owner>{key, &P::read, &P::write};
}

}  // namespace quenda::store_persistence
