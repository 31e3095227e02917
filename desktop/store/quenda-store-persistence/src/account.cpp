/*
 * Keeps the signed-in account's values as rows of a key/value table, with the session stored in
 * protected form. A save seals the session through the platform layer, encodes it as base64 behind
 * a marker and only then replaces the rows. A load reads the rows first and undoes those steps if
 * the marker is there. Opening derives the key file's path from the database's folder, and loads
 * and saves both pass that path on, so the two files belong together.
 */
#include <quenda/store_persistence/account.hpp>

#include <array>
#include <string_view>

#include <openssl/evp.h>

#include <quenda/platform/protect.hpp>
#include <quenda/store_persistence/key_value.hpp>
#include <quenda/store_persistence/migrations.hpp>

namespace quenda::store_persistence {

namespace {

// Marks a protected session. A cookie value cannot hold ";", so a plain session never
// begins with it.
constexpr std::string_view kProtectedPrefix = "dp1;";

// Three bytes become four characters, with a started group counted as whole: 4 bytes give 4 * ((4
// + 2) / 3) = 8. EVP_EncodeBlock also writes a terminating zero after them, which falls on the
// string's own terminator.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

base::Result<std::string> unbase64(std::string_view text) {
    // Base64 with padding comes in groups of four characters, and the buffer size below relies on
    // that.
    if (text.size() % 4 != 0) return base::fail("protected session is not valid base64");
    std::string out(3 * (text.size() / 4), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return base::fail("protected session is not valid base64");
    // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives n = 3, and taking off 2
    // leaves the single byte "A". Without this the sealed data would end in extra zeros.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// The keys are the names under which existing databases hold the values; a renamed key no longer
// finds its old row.
const std::array<StoredField<AccountValues>, 4> kFields = {{
    plain_field<&AccountValues::session>("account_session"),
    plain_field<&AccountValues::account_id>("account_id"),
    plain_field<&AccountValues::email>("account_email"),
    plain_field<&AccountValues::picture_url>("account_picture_url"),
}};

KeyValueTable table(sqlite_manager::SqliteManager db) { return {std::move(db), "account_values", {}}; }

// Absent values leave no row; every stored value is a JSON string.
std::vector<std::pair<std::string, std::string>> present_rows(const AccountValues& values) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& field : kFields) {
        // A field without a value may come as no text or as JSON null, and both are left out. A
        // string whose content is the word null carries JSON quotes, so it is still stored.
        if (auto text = field.write(values); text && *text != "null") rows.emplace_back(std::string(field.key), *text);
    }
    return rows;
}

rt::Task<base::Result<AccountValues>> load_account(sqlite_manager::SqliteManager db, std::filesystem::path key_file) {
    auto loading = load_record<AccountValues>(table(std::move(db)), kFields, AccountValues{});
    auto values = co_await std::move(loading);
    if (!values) co_return values;
    // A session without the marker is returned as it was read. With the marker, a failure to
    // decode or unprotect fails the whole load instead of giving the sealed text out as a session.
    if (values->session && values->session->starts_with(kProtectedPrefix)) {
        auto sealed = unbase64(std::string_view(*values->session).substr(kProtectedPrefix.size()));
        if (!sealed) co_return std::unexpected(std::move(sealed.error()));
        auto session = platform::unprotect(*sealed, key_file);
        if (!session) co_return std::unexpected(std::move(session.error()));
        values->session = std::move(*session);
    }
    co_return values;
}

rt::Task<base::Status> save_account(sqlite_manager::SqliteManager db, std::filesystem::path key_file,
                                    AccountValues values) {
    // Sealing comes before any database work, so a failure here leaves the stored rows as they
    // were.
    if (values.session) {
        auto sealed = platform::protect(*values.session, key_file);
        if (!sealed) co_return std::unexpected(std::move(sealed.error()));
        values.session = std::string(kProtectedPrefix) + base64(*sealed);
    }
    auto writing = write_stored_texts(table(std::move(db)), present_rows(values));
    co_return co_await std::move(writing);
}

}  // namespace

rt::Task<base::Result<AccountStorage>> AccountStorage::open(std::filesystem::path path) {
    // Taken before the path is moved into run_migrations below.
    std::filesystem::path key_file = path.parent_path() / kAccountKeyFileName;
    // One of the data folder's databases: the user's alone.
    sqlite_manager::PoolSettings pool;
    pool.owner_only = true;
    auto opening = sqlite_manager::run_migrations(std::move(path), account_migrations(), std::move(pool));
    auto db = co_await std::move(opening);
    if (!db) co_return std::unexpected(std::move(db.error()));
    co_return AccountStorage(std::move(*db), std::move(key_file));
}

// The helper takes the manager and the key path by value, so the running task holds its own copies
// and does not refer back to this object.
rt::Task<base::Result<AccountValues>> AccountStorage::load() const { return load_account(db_, key_file_); }

rt::Task<base::Status> AccountStorage::save(AccountValues values) const {
    return save_account(db_, key_file_, std::move(values));
}

}  // namespace quenda::store_persistence
