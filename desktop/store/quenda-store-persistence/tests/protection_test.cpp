// The login session at rest: protected with the user's key file, never readable text.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <quenda/rt/rt.hpp>
#include <quenda/sqlite_manager/testing/raw_database.hpp>
#include <quenda/store_persistence/account.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "store_fixture.hpp"

namespace {

using namespace quenda;
using namespace quenda::store_persistence;
using sqlite_manager::testing::RawDatabase;

base::Status save_values(const std::filesystem::path& path, AccountValues values) {
    return stored_test::save<AccountStorage>(path, std::move(values));
}

base::Result<AccountValues> load_values(const std::filesystem::path& path) {
    return stored_test::load<AccountStorage>(path);
}

// Reads the raw column text through a separate connection, so nothing is unprotected or decoded on
// the way. A missing row gives an empty string, which fails a prefix check instead of indexing
// past the rows.
std::string stored_session(const std::filesystem::path& path) {
    auto rows = RawDatabase(path).rows("SELECT value FROM account_values WHERE key = 'account_session'");
    return rows.empty() ? std::string() : rows[0][0];
}

const std::string kSession = "session-cookie-value-1234";

TEST(SessionProtection, TheStoredSessionIsProtectedAndTheKeyFileIsPrivate) {
    quenda::testing::TempDir dir;
    const auto path = dir / "account.db";
    ASSERT_TRUE(save_values(path, {kSession, "id", std::nullopt, std::nullopt}));
    const std::string stored = stored_session(path);
    // The column holds a JSON string, so the text begins with a double quote and the mark follows
    // inside it.
    EXPECT_TRUE(stored.starts_with("\"dp1;")) << stored;
    // A mark in front proves nothing about the rest, so the clear text is searched for as well.
    EXPECT_EQ(stored.find(kSession), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "account.key").c_str(), &st), 0);
    // st_mode also carries the file type. Masking with 0777 leaves the permission bits, and 0600
    // is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // The key was written aside and linked into place; nothing of that is left over.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files.insert(entry.path().filename());
    EXPECT_EQ(files, (std::set<std::string>{"account.db", "account.key"}));
    auto got = load_values(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->session, kSession);
}

TEST(SessionProtection, APlainSessionLoadsAndIsProtectedByTheNextSave) {
    quenda::testing::TempDir dir;
    const auto path = dir / "account.db";
    ASSERT_TRUE(save_values(path, {}));
    // The empty save above made the table without a session row, so this insert meets no existing
    // key. The added double quotes make the value a JSON string, the form of an unprotected
    // session.
    RawDatabase(path).exec("INSERT INTO account_values (key, value) VALUES ('account_session', '\"" + kSession + "\"')");
    auto got = load_values(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->session, kSession);
    ASSERT_TRUE(save_values(path, *got));
    EXPECT_TRUE(stored_session(path).starts_with("\"dp1;"));
}

TEST(SessionProtection, BadKeysAndChangedCiphertextFailTheLoad) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& dir)> spoil;
    };
    const std::vector<Case> cases = {
        {"key file readable by the group",
         [](const std::filesystem::path& dir) { ::chmod((dir / "account.key").c_str(), 0640); }},
        {"key file replaced by a link",
         [](const std::filesystem::path& dir) {
             // Renaming keeps the key's bytes and its mode, so what fails the load here is the
             // link itself.
             std::filesystem::rename(dir / "account.key", dir / "elsewhere.key");
             std::filesystem::create_symlink(dir / "elsewhere.key", dir / "account.key");
         }},
        {"changed ciphertext",
         [](const std::filesystem::path& dir) {
             RawDatabase raw(dir / "account.db");
             std::string v = stored_session(dir / "account.db");
             // One character in the middle is swapped, which keeps the length and both quotes. An
             // 'A' becomes 'B' and anything else becomes 'A', so the text always differs from the
             // saved one.
             const std::size_t at = v.size() / 2;
             v[at] = v[at] == 'A' ? 'B' : 'A';
             raw.exec("UPDATE account_values SET value = '" + v + "' WHERE key = 'account_session'");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenda::testing::TempDir dir;
        const auto path = dir / "account.db";
        ASSERT_TRUE(save_values(path, {kSession, std::nullopt, std::nullopt, std::nullopt}));
        c.spoil(dir.path());
        auto got = load_values(path);
        ASSERT_FALSE(got);
        // The store fixture prints detailed() to standard error, so the session must not appear in
        // that text.
        EXPECT_EQ(got.error().detailed().find(kSession), std::string::npos);
    }
}

}  // namespace
