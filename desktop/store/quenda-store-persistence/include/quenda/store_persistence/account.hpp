#pragma once

// The signed-in account's values, kept in "account.db"; the login session is stored
// protected for the user, never as readable text.

#include <filesystem>
#include <optional>
#include <string>

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sqlite_manager/sqlite_manager.hpp>

namespace quenda::store_persistence {

struct AccountValues {
    std::optional<std::string> session;
    std::optional<std::string> account_id;
    std::optional<std::string> email;
    std::optional<std::string> picture_url;
    friend bool operator==(const AccountValues&, const AccountValues&) = default;
};

// The key file beside the account database.
inline constexpr const char* kAccountKeyFileName = "account.key";

class AccountStorage {
public:
    static rt::Task<base::Result<AccountStorage>> open(std::filesystem::path path);

    [[nodiscard]] rt::Task<base::Result<AccountValues>> load() const;
    [[nodiscard]] rt::Task<base::Status> save(AccountValues values) const;

private:
    AccountStorage(sqlite_manager::SqliteManager db, std::filesystem::path key_file)
        : db_(std::move(db)), key_file_(std::move(key_file)) {}
    sqlite_manager::SqliteManager db_;
    std::filesystem::path key_file_;
};

}  // namespace quenda::store_persistence
