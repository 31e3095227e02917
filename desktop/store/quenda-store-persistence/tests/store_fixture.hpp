#pragma once

// Shared pieces of the stored-records tests: opening, saving and loading a store in one
// call, and the records the crash test saves over one another.

#include <filesystem>
#include <optional>
#include <utility>

#include <quenda/rt/rt.hpp>

#include <quenda/store/model/model.hpp>
#include <quenda/store_persistence/account.hpp>

namespace stored_test {

template <class Storage>
quenda::rt::Task<quenda::base::Result<Storage>> open_storage(std::filesystem::path path) {
    auto opening = Storage::open(std::move(path));
    co_return co_await std::move(opening);
}

template <class Storage, class Record>
quenda::rt::Task<quenda::base::Status> save_one(std::filesystem::path path, Record record) {
    auto opening = Storage::open(std::move(path));
    auto s = co_await std::move(opening);
    if (!s) co_return std::unexpected(s.error());
    auto saving = s->save(std::move(record));
    co_return co_await std::move(saving);
}

template <class Storage>
auto load_one(std::filesystem::path path)
    -> quenda::rt::Task<decltype(quenda::rt::block_on(std::declval<Storage>().load()))> {
    auto opening = Storage::open(std::move(path));
    auto s = co_await std::move(opening);
    if (!s) co_return std::unexpected(s.error());
    auto loading = s->load();
    co_return co_await std::move(loading);
}

// Opens the store at `path` and loads or saves its record.
template <class Storage>
auto load(const std::filesystem::path& path) {
    return quenda::rt::block_on(load_one<Storage>(path));
}
template <class Storage, class Record>
quenda::base::Status save(const std::filesystem::path& path, Record record) {
    return quenda::rt::block_on(save_one<Storage, Record>(path, std::move(record)));
}

struct Records {
    quenda::store::Settings settings;
    quenda::store::Activity activity;
    quenda::store_persistence::AccountValues account;
    friend bool operator==(const Records&, const Records&) = default;
};

Records first_records();
Records second_records();

// Saves the three records into "settings.db", "activity.db" and "account.db" of `dir`;
// fatal on an error.
void save_records(const std::filesystem::path& dir, const Records& records);
// Loads them back; nothing when a load fails.
std::optional<Records> load_records(const std::filesystem::path& dir);

}  // namespace stored_test
