#pragma once

// Shared pieces of the stored-records tests: opening the stores, and the records the
// crash test saves over one another.

#include <filesystem>

#include <quenda/store/model/model.hpp>
#include <quenda/store_persistence/account.hpp>

namespace stored_test {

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
