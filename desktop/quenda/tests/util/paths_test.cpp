#include "util/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/acl.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/ntfs_drive.hpp>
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

TEST_F(PathsTest, APlainFileNamedQuendaIsRefusedAsTheDataFolder) {
    std::filesystem::create_directories(home / ".local/share");
    std::ofstream(home / ".local/share/quenda") << "x";
    const std::string refusal =
        "Refusing to use the runtime directory \"" + (home / ".local/share/quenda").string() + "\": it is not a directory";
    for (auto op : {paths::runtime_directory, paths::ipc_directory, paths::activity_database_path}) {
        auto got = op();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().detailed(), refusal);
    }
}

// The data folder is taken by its real path, and only when no one else may plant entries in
// it; one that others may read only is narrowed.
TEST_F(PathsTest, TheDataFolderIsItsRealFolderAndOnlyWhenItIsTheUsersAlone) {
    namespace fs = std::filesystem;
    TempDir elsewhere;
    elsewhere.let_everyone_in();
    struct Case {
        const char* name;
        mode_t mode;
        const char* refusal;  // nothing: taken
        // Given the group of other accounts (which only root can).
        bool others_group = false;
    };
    const Case cases[] = {
        {"private", 0700, nullptr},
        {"readable", 0755, nullptr},
        {"group-writable", 0770, "it is writable by others; make it 0700", true},
        {"world-writable", 0757, "it is writable by others; make it 0700"},
        {"shared", 01777, "it is writable by others; make it 0700"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.others_group && ::geteuid() != 0) continue;
        // A data home of its own each: a data folder once found is kept.
        const fs::path data_home = home / c.name;
        ScopedEnv data_home_env("XDG_DATA_HOME", data_home.c_str());
        const fs::path real = elsewhere / c.name;
        fs::create_directories(real);
        fs::create_directories(data_home);
        if (c.others_group) {
            ASSERT_EQ(::chown(real.c_str(), ::getuid(), 65534), 0);
        }
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        fs::create_directory_symlink(real, data_home / "quenda");
        auto got = paths::runtime_directory();
        if (c.refusal == nullptr) {
            ASSERT_TRUE(got) << got.error().detailed();
            EXPECT_EQ(*got, real);
            EXPECT_EQ(*paths::log_directory(), real / "logs");
            EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_all);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().detailed(), "Refusing to use the runtime directory \"" + real.string() +
                                                  "\" (reached through \"" + (data_home / "quenda").string() +
                                                  "\"): " + c.refusal);
            EXPECT_FALSE(fs::exists(real / "logs"));
        }
    }
}

// A drive whose folders all show 0777 (FAT, NTFS), mounted below a folder of the user's that
// only the user may enter (a desktop's /media/<user>: 0700, with the user's r-x ACL entry), is
// no other user's to change: the data folder on it, or in a home on it, is taken. Below a folder
// another user may enter, the drive's own folder on the way is refused.
TEST_F(PathsTest, ADriveBelowAFolderOnlyTheUserMayEnterHoldsTheDataFolderOrHome) {
    namespace fs = std::filesystem;
    const auto parents = quenda::testing::drive_parents();
    for (const bool ntfs : {false, true}) {
        for (const auto& c : parents.forms) {
            for (const bool as_home : {false, true}) {
                SCOPED_TRACE(c.name + (ntfs ? ", an NTFS drive" : ", 0777 folders") +
                             (as_home ? ", the home on the drive" : ", the data home on the drive"));
                TempDir root;
                root.let_everyone_in();
                const fs::path data_home_on_drive = as_home ? fs::path("home/.local/share") : fs::path("data");
                std::string why_not;
                const auto made = quenda::testing::users_drive(root.path(), c, ntfs, {data_home_on_drive / "quenda"}, why_not);
                ASSERT_FALSE(HasFatalFailure());
                if (!made) GTEST_SKIP() << "the NTFS drive cases cannot run here: " << why_not;
                const fs::path drive = made->drive;
                const fs::path data_home = drive / data_home_on_drive;
                const fs::path data = data_home / "quenda";
                ScopedEnv home_on_drive("HOME", as_home ? (drive / "home").c_str() : home.path().c_str());
                ScopedEnv data_on_drive("XDG_DATA_HOME", as_home ? nullptr : data_home.c_str());
                quenda::testing::LogCapture logs;
                const auto got = paths::log_directory();
                if (c.keeps_others_out) {
                    ASSERT_TRUE(got) << got.error().detailed();
                    EXPECT_EQ(*got, data / "logs");
                    // Its mode stays as the drive shows it, and no line says it was narrowed.
                    if (ntfs) {
                        EXPECT_EQ(fs::status(data).permissions(), fs::perms::all);
                        EXPECT_TRUE(logs.matching("narrowed").empty()) << ::testing::PrintToString(logs.entries());
                    }
                } else {
                    ASSERT_FALSE(got) << *got;
                    EXPECT_EQ(got.error().detailed(), "Refusing to use the runtime directory \"" + data.string() +
                                                          "\": the folder \"" + drive.string() +
                                                          "\" on its way is writable by others; make it 0755 or set "
                                                          "its sticky bit");
                    EXPECT_FALSE(fs::exists(data / "logs"));
                }
            }
        }
    }
    if (!parents.left_out.empty()) GTEST_SKIP() << parents.left_out_text();
}

// The folders made on the way to a missing data folder pass the test on the way whatever the
// umask: a first start under umask 0 is not refused for the program's own folders.
TEST_F(PathsTest, TheFoldersMadeOnTheWayPassWhateverTheUmask) {
    namespace fs = std::filesystem;
    const mode_t before = ::umask(0);
    auto got = paths::runtime_directory();
    ::umask(before);
    ASSERT_TRUE(got) << got.error().detailed();
    EXPECT_EQ(*got, home / ".local/share/quenda");
    for (const fs::path& made : {home / ".local", home / ".local/share"}) {
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all | fs::perms::group_read |
                                                      fs::perms::group_exec | fs::perms::others_read |
                                                      fs::perms::others_exec)
            << made;
    }
    EXPECT_EQ(fs::status(*got).permissions(), fs::perms::owner_all);
}

// Resolved once: a link put in place of the data folder later leads nowhere.
TEST_F(PathsTest, TheDataFolderStaysWhereItWasFirstFound) {
    namespace fs = std::filesystem;
    TempDir elsewhere;
    const fs::path data = home / ".local/share/quenda";
    auto first = paths::runtime_directory();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, data);
    fs::rename(data, home / "moved");
    fs::create_directory_symlink(elsewhere.path(), data);
    // Gone from where it was: it is looked for anew.
    EXPECT_EQ(*paths::runtime_directory(), elsewhere.path());
    fs::create_directories(home / "target");
    fs::remove(data);
    fs::create_directory_symlink(home / "target", data);
    // Still there: kept, whatever the name leads to now.
    EXPECT_EQ(*paths::runtime_directory(), elsewhere.path());
}

// A folder of the data folder that is a link to a folder others may write to or to nothing, a
// file or someone else's is moved aside, never followed, and made anew for the user alone.
TEST_F(PathsTest, AWrongEntryAtAFoldersNameIsMovedAsideAndTheFolderMadeAnew) {
    namespace fs = std::filesystem;
    TempDir elsewhere;
    const fs::path data = home / ".local/share/quenda";
    fs::create_directories(data);
    std::ofstream(elsewhere / "id_rsa") << "secret";
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0777), 0);
    const std::string open_to_others = " (\"" + elsewhere.path().string() + "\": it is writable by others; make it 0700)";
    fs::create_directory_symlink(elsewhere.path(), data / "temp");
    fs::create_directory_symlink(home / "gone", data / "logs");
    std::ofstream(data / "modules") << "not a folder";
    fs::create_directories(data / "ipc");
    // Someone else's folder: only root can make one; for anyone else the case is left out.
    const bool foreign = ::geteuid() == 0 && ::chown((data / "ipc").c_str(), 65534, 65534) == 0;
    struct Case {
        paths::Result<paths::path> (*op)();
        const char* name;
        const char* what;
        const char* was;
        std::string because;
    };
    std::vector<Case> cases{
        {paths::temp_directory, "temp", "temp", "a link", open_to_others},
        {paths::log_directory, "logs", "log", "a link", " (it leads to no folder: No such file or directory (os error 2))"},
        {paths::modules_directory, "modules", "modules", "not a directory", ""},
    };
    if (foreign) cases.push_back({paths::ipc_directory, "ipc", "IPC", "not owned by the current user", ""});
    quenda::testing::LogCapture logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.op();
        ASSERT_TRUE(got) << got.error().detailed();
        const fs::path folder = data / c.name;
        EXPECT_EQ(*got, folder);
        EXPECT_FALSE(fs::is_symlink(folder));
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(folder));
        const fs::path aside = data / (std::string(c.name) + ".moved-aside-1");
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        EXPECT_TRUE(logs.contains(quenda::log::Level::Error, paths::kLogTarget,
                                  "The " + std::string(c.what) + " directory \"" + folder.string() + "\" was " + c.was +
                                      ": moved it aside to \"" + aside.string() + "\" and made a new one" + c.because))
            << ::testing::PrintToString(logs.entries());
    }
    EXPECT_TRUE(fs::is_symlink(data / "temp.moved-aside-1"));
    EXPECT_EQ(fs::read_symlink(data / "temp.moved-aside-1"), elsewhere.path());
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);

    // A second wrong entry takes the next free name; nothing is replaced.
    fs::remove(data / "temp");
    fs::create_directory_symlink(elsewhere.path(), data / "temp");
    ASSERT_TRUE(paths::temp_directory());
    EXPECT_TRUE(fs::is_symlink(data / "temp.moved-aside-2"));
    EXPECT_TRUE(fs::is_symlink(data / "temp.moved-aside-1"));

    // At a process's start the line is handed back rather than logged.
    fs::remove_all(data / "logs");
    fs::create_directory_symlink(elsewhere.path(), data / "logs");
    logs.clear();
    std::vector<std::string> lines;
    ASSERT_TRUE(paths::log_directory_before_logging(lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "The log directory \"" + (data / "logs").string() + "\" was a link: moved it aside to \"" +
                            (data / "logs.moved-aside-2").string() + "\" and made a new one" + open_to_others);
    EXPECT_TRUE(logs.matching("moved it aside").empty());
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
