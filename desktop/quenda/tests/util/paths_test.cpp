#include "util/paths.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

namespace paths = quenda::util::paths;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

class PathsTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv data_env{"XDG_DATA_HOME", nullptr};
    ScopedEnv cache_env{"XDG_CACHE_HOME", nullptr};
    ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
};

TEST_F(PathsTest, FoldersAreCreatedUnderTheDataHome) {
    const auto root = home / ".local/share/quenda";
    const std::pair<paths::Result<paths::path> (*)(), std::filesystem::path> cases[] = {
        {paths::runtime_directory, root},          {paths::ipc_directory, root / "ipc"},
        {paths::temp_directory, root / "temp"},    {paths::log_directory, root / "logs"},
        {paths::modules_directory, root / "modules"}, {paths::cache_directory, home / ".cache/quenda"},
    };
    for (const auto& [op, expected] : cases) {
        auto got = op();
        ASSERT_TRUE(got) << got.error().detailed();
        EXPECT_EQ(*got, expected);
        EXPECT_TRUE(std::filesystem::is_directory(expected));
    }
    EXPECT_FALSE(std::filesystem::exists(root / "cache"));
}

TEST_F(PathsTest, DatabasePathsCreateOnlyTheRuntimeFolder) {
    auto db = paths::settings_database_path();
    ASSERT_TRUE(db);
    EXPECT_EQ(*db, home / ".local/share/quenda/settings.db");
    EXPECT_FALSE(std::filesystem::exists(*db));
    EXPECT_TRUE(std::filesystem::is_directory(db->parent_path()));
    EXPECT_EQ(*paths::activity_database_path(), home / ".local/share/quenda/activity.db");
    EXPECT_EQ(*paths::account_database_path(), home / ".local/share/quenda/account.db");
}

TEST_F(PathsTest, XdgDataHomeWins) {
    TempDir data;
    ScopedEnv env("XDG_DATA_HOME", data.path().c_str());
    EXPECT_EQ(*paths::log_directory(), data / "quenda/logs");
}

TEST_F(PathsTest, APlainFileNamedQuendaBlocksTheSubFolders) {
    std::filesystem::create_directories(home / ".local/share");
    std::ofstream(home / ".local/share/quenda") << "x";
    EXPECT_EQ(*paths::runtime_directory(), home / ".local/share/quenda");
    auto ipc = paths::ipc_directory();
    ASSERT_FALSE(ipc);
    EXPECT_EQ(ipc.error().message(),
              "Failed to create IPC directory: \"" + (home / ".local/share/quenda/ipc").string() + "\"");
    EXPECT_EQ(ipc.error().chain().size(), 2u);
}

TEST_F(PathsTest, LinksAreFollowed) {
    TempDir elsewhere;
    std::filesystem::create_directories(home / ".local/share/quenda");
    std::filesystem::create_directory_symlink(elsewhere.path(), home / ".local/share/quenda/temp");
    EXPECT_EQ(*paths::temp_directory(), home / ".local/share/quenda/temp");

    // A dangling link is no folder: asking for it fails rather than handing it out.
    std::filesystem::create_directory_symlink(elsewhere / "gone", home / ".local/share/quenda/logs");
    auto logs = paths::log_directory();
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().message(),
              "Failed to create log directory: \"" + (home / ".local/share/quenda/logs").string() + "\"");
    EXPECT_EQ(logs.error().chain().size(), 2u);
}

TEST_F(PathsTest, NoHomeMeansNoRuntimeDirectory) {
    ScopedEnv no_home("HOME", nullptr);
    auto dir = paths::log_directory();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().detailed(), "Failed to obtain the runtime directory for the current user.");
}

TEST_F(PathsTest, DiagnosticsArchiveNameUsesUtc) {
    std::filesystem::create_directories(home / ".config");
    std::ofstream(home / ".config/user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    // 2024-03-05 23:30:07 UTC
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1709681407));
    ScopedEnv tz("TZ", "Asia/Tokyo");
    auto p = paths::diagnostics_archive_path_at(when);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, home / "Docs/quenda-diagnostics-2024-03-05_23-30-07.zip");
}

TEST_F(PathsTest, MissingResourceIsNamedInFull) {
    auto r = paths::resource_path("nnnoiseless.rnn");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Resource not found: \"/"));
    EXPECT_TRUE(r.error().message().ends_with("/resources/nnnoiseless.rnn\""));
    EXPECT_EQ(r.error().chain().size(), 1u);
}

}  // namespace
