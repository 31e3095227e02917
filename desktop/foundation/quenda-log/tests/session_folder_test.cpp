#include <quenda/log/session_folder.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <quenda/base/quoted.hpp>
#include <quenda/log/reader.hpp>
#include <quenda/log/testing/planted_entries.hpp>
#include <quenda/testing/acl.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using namespace quenda::log;
using quenda::testing::TempDir;

constexpr const char* kId = "1700000000";

std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link";
    if (!S_ISDIR(st.st_mode)) return "no folder";
    return fmt::format("{:o}", st.st_mode & 07777);
}

std::vector<std::string> entries_named_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

using quenda::log::testing::make_private_folder;
using quenda::log::testing::tree_of;

// What is at the session's name before the main process starts is met as the session test
// says: joined as it is (a session), or moved aside for what it is.
TEST(SessionFolder, WhatIsNoSessionOfTheUsersIsMovedAsideAndTheSessionMadeAnew) {
    const auto cases = quenda::log::testing::planted_entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path logs = root / "logs";
        const fs::path elsewhere = root / "elsewhere";
        make_private_folder(logs);
        make_private_folder(elsewhere);
        quenda::log::testing::let_everyone_reach(root.path(), logs);
        const fs::path at = logs / kId;
        c.plant(at, elsewhere);
        const auto planted = tree_of(at);
        const auto beyond = tree_of(elsewhere);

        auto made = make_session_folder(logs, kId);
        ASSERT_TRUE(made) << made.error().message();
        // Nothing was made or changed through a link.
        EXPECT_EQ(tree_of(elsewhere), beyond);
        if (c.why.empty()) {
            // Joined as it is, its mode too: an older session is only read or removed.
            EXPECT_TRUE(made->empty());
            EXPECT_EQ(tree_of(at), planted);
            EXPECT_EQ(entries_named_in(logs), std::vector<std::string>{kId});
            continue;
        }
        EXPECT_EQ(mode_of(at), "700");
        const fs::path aside = logs / (std::string(kId) + ".moved-aside-1");
        EXPECT_EQ(*made, std::vector<std::string>{"The log session directory " + quenda::base::quoted_path(at) + " was " +
                                                  c.why + ": moved it aside to " + quenda::base::quoted_path(aside) +
                                                  " and made a new one"});
        EXPECT_TRUE(mode_of(at) == "700" && fs::is_empty(at));
        // What was there is kept as it was, a link as the link.
        EXPECT_EQ(tree_of(aside), planted);
        if (c.why == "a link") {
            EXPECT_TRUE(fs::is_symlink(aside));
        }
    }
}

TEST(SessionFolder, ANameMovedAsideBeforeIsKept) {
    TempDir root;
    const fs::path logs = root / "logs";
    make_private_folder(logs);
    const fs::path at = logs / kId;
    fs::create_symlink(root / "first", logs / (std::string(kId) + ".moved-aside-1"));
    fs::create_symlink(root / "second", at);
    auto made = make_session_folder(logs, kId);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(fs::read_symlink(logs / (std::string(kId) + ".moved-aside-1")), root / "first");
    EXPECT_EQ(fs::read_symlink(logs / (std::string(kId) + ".moved-aside-2")), root / "second");
    EXPECT_EQ(mode_of(at), "700");
}

TEST(SessionFolder, AMissingLogDirectoryIsMadeWithTheSession) {
    TempDir root;
    auto made = make_session_folder(root / "data" / "logs", kId);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(mode_of(root / "data" / "logs" / kId), "700");
}

// A process file is what the file output writes: its header line, exactly, for the pid of its
// name; a file of the user's at such a name is theirs.
TEST(SessionFolder, AProcessFileBeginsWithTheProgramsHeaderLine) {
    const struct {
        const char* name;
        std::string content;
        bool process_file;
    } cases[] = {
        {"12-0.log", "{\"name\":\"main\",\"pid\":12}\n", true},
        {"12-3.log", "{\"name\":\"task_worker\",\"pid\":12}\n{\"time\":1,\"level\":3,\"args\":\"a\"}\n", true},
        {"12-0.log", "{\"name\":\"main\",\"pid\":13}\n", false},
        {"12-0.log", "{\"name\":\"main\",\"pid\":12}", false},
        {"12-0.log", "{\"name\": \"main\", \"pid\": 12}\n", false},
        {"12-0.log", "{\"pid\":12,\"name\":\"main\"}\n", false},
        {"12-0.log", "[\"main\",12]\n", false},
        {"12-0.log", "{\"name\":\"main\",\"pid\":12,\"key\":1}\n", false},
        {"12-0.log", "", false},
        {"12-0.log", "-----BEGIN OPENSSH PRIVATE KEY-----\n", false},
        {"notes.log", "{\"name\":\"main\",\"pid\":12}\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        std::ofstream(dir / c.name) << c.content;
        auto folder = open_folder(dir.path(), false);
        ASSERT_TRUE(folder) << folder.error().message();
        EXPECT_EQ(process_file_at(**folder, c.name), c.process_file);
    }
    // Never through a link, and never someone else's file.
    TempDir dir;
    std::ofstream(dir / "12-0.log") << "{\"name\":\"main\",\"pid\":12}\n";
    fs::create_symlink(dir / "12-0.log", dir / "12-1.log");
    auto folder = open_folder(dir.path(), false);
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_FALSE(process_file_at(**folder, "12-1.log"));
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to someone else";
    ASSERT_EQ(::chown((dir / "12-0.log").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(process_file_at(**folder, "12-0.log"));
}

// A listing sees each entry as lstat does.
TEST(SessionFolder, AListingTellsLinksFromWhatTheyLeadTo) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    std::ofstream(dir / "file") << "x";
    fs::create_directory_symlink(dir / "folder", dir / "to-folder");
    fs::create_symlink(dir / "file", dir / "to-file");
    auto folder = open_folder(dir.path(), false);
    ASSERT_TRUE(folder) << folder.error().message();
    auto entries = list_folder(**folder);
    ASSERT_TRUE(entries) << entries.error().message();
    std::map<std::string, std::string> kinds;
    for (const auto& e : *entries) {
        kinds[e.name] = S_ISLNK(e.mode) ? "link" : S_ISDIR(e.mode) ? "folder" : S_ISREG(e.mode) ? "file" : "other";
        EXPECT_EQ(e.owner, ::getuid()) << e.name;
    }
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                         {"file", "file"}, {"folder", "folder"}, {"to-file", "link"}, {"to-folder", "link"}}));
    // Listed again from the start: a listing does not move the folder's handle on.
    auto again = list_folder(**folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 4u);

    auto linked = open_folder(dir / "to-folder", false, "missing");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "Not a directory (os error 20)");
    EXPECT_TRUE(open_folder(dir / "to-folder", true));
    auto missing = open_folder(dir / "none", false, "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing");
}

}  // namespace

namespace {

// A session folder showing 0777, as every folder of an NTFS or FAT drive does: below a folder
// no one else may search (a desktop's /media/<user>) it is the user's alone, joined, listed and
// taken by the clean-up as the program's own; below one that everyone may search it is still
// "writable by others", moved aside when a session is made at its name and listed by no one.
TEST(SessionFolder, AnOpenSessionFolderBelowAFolderOnlyTheUserMayEnterIsTheUsersAlone) {
    const auto parents = quenda::testing::drive_parents();
    for (const auto& c : parents.forms) {
        SCOPED_TRACE(c.name);
        TempDir root;
        root.let_everyone_in();
        const fs::path media = root / "media";
        quenda::testing::make_drive_parent(media, c);
        const fs::path logs = media / "drive" / "logs";
        fs::create_directories(logs);
        for (const fs::path& at : {media / "drive", logs}) ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
        const fs::path at = logs / kId;
        quenda::log::testing::make_session(at, 0777);
        const auto planted = tree_of(at);

        auto folder = open_folder(logs, true);
        ASSERT_TRUE(folder) << folder.error().message();
        const auto own = open_own_session(**folder, kId);
        auto listed = list_log_sessions(logs);
        ASSERT_TRUE(listed) << listed.error().message();
        auto made = make_session_folder(logs, kId);
        ASSERT_TRUE(made) << made.error().message();
        if (c.keeps_others_out) {
            EXPECT_TRUE(std::holds_alternative<SessionFolder>(own));
            EXPECT_EQ(listed->size(), 1u);
            EXPECT_TRUE(made->empty()) << made->front();
            EXPECT_EQ(tree_of(at), planted);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(own));
            EXPECT_EQ(std::get<std::string>(own), "writable by others");
            EXPECT_TRUE(listed->empty());
            ASSERT_EQ(made->size(), 1u);
            EXPECT_NE(made->front().find("was writable by others: moved it aside"), std::string::npos) << made->front();
            EXPECT_EQ(tree_of(logs / (std::string(kId) + ".moved-aside-1")), planted);
            EXPECT_EQ(mode_of(at), "700");
        }
    }
    if (!parents.left_out.empty()) GTEST_SKIP() << parents.left_out_text();
}

}  // namespace
