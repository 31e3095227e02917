#include "util/shell.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include <quenda/testing/acl.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/ntfs_drive.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/unprivileged.hpp>

namespace {

using namespace quenda::util::shell;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

// Stand-ins for the desktop's launchers: each writes its arguments, one per line, adds what
// each argument leads to at that moment (every link resolved) to the file "reached", and exits
// with the status found in the file "status".
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(bin.path() / "bin");
        for (const char* tool : {"gdbus", "xdg-open"}) {
            const auto script = bin / "bin" / tool;
            std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (bin / "args").string()
                                  << "\"\nfor a in \"$@\"; do readlink -f -- \"$a\"; done >> \"" << (bin / "reached").string()
                                  << "\"\nexit $(cat \"" << (bin / "status").string() << "\")\n";
            chmod(script.c_str(), 0755);
        }
        set_status(0);
    }
    void set_status(int s) { std::ofstream(bin / "status") << s; }
    std::vector<std::string> args() {
        std::ifstream in(bin / "args");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // What the launchers' arguments led to, one line each, since the last call.
    std::vector<std::string> take_reached() {
        std::vector<std::string> out;
        {
            std::ifstream in(bin / "reached");
            for (std::string line; std::getline(in, line);) out.push_back(line);
        }
        std::filesystem::remove(bin / "reached");
        return out;
    }
    TempDir bin;
    ScopedEnv path{"PATH", (bin.path().string() + "/bin:/usr/bin:/bin").c_str()};
};

TEST_F(ShellTest, OpenFileInFolderSelectsTheCanonicalPath) {
    TempDir files;
    std::filesystem::create_directory(files / "my dir");
    std::ofstream(files / "my dir" / "it's.mp4");
    ASSERT_TRUE(open_file_in_folder(files / "my dir" / ".." / "my dir" / "it's.mp4"));
    auto a = args();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a[7], "org.freedesktop.FileManager1.ShowItems");
    EXPECT_EQ(a[8], "['file://" + (files / "my%20dir" / "it%27s.mp4").string() + "']");
}

TEST_F(ShellTest, OpenFileInFolderOnAMissingPathStartsNothing) {
    auto r = open_file_in_folder("/nonexistent/quenda/file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(bin / "args"));
}

TEST_F(ShellTest, FailingLauncherStatus) {
    TempDir files;
    set_status(4);
    auto r = open_file_in_folder(files.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to open file in folder");
    auto f = open_folder(files.path());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "Failed to open folder");
}

// Runs in a folder of its own, so that relative paths resolve there.
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(previous_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path previous_;
};

// The folder is handed on by the real path it was followed to: absolute, every link resolved,
// no ".." (what a name leads to later changes nothing), and so never read as an option or a URL.
TEST_F(ShellTest, OpenFolderPassesTheRealPathAsOneArgument) {
    namespace fs = std::filesystem;
    TempDir files;
    InFolder here(files.path());
    const fs::path real = fs::canonical(files.path());
    fs::create_directories(files / "disk" / "Documents");
    fs::create_directory_symlink(files / "disk" / "Documents", files / "Documents");
    const std::pair<std::string, fs::path> cases[] = {
        {"relative/with space", real / "relative/with space"},
        {real.string() + "/$(touch x);y", real / "$(touch x);y"},
        {"-n", real / "-n"},  // never an option
        {"https://example.com", real / "https:/example.com"},  // never a URL
        {"mailto:a@b", real / "mailto:a@b"},
        {"dir/a:b", real / "dir/a:b"},
        {real.string() + "/-x:y", real / "-x:y"},
        {"dir/../up", real / "up"},
        {"Documents", real / "disk/Documents"},
        // ".." of a link is the parent of the folder it leads to, as the system takes it.
        {"Documents/../other", real / "disk/other"},
    };
    for (const auto& [in, expected] : cases) {
        SCOPED_TRACE(in);
        fs::create_directories(in);
        ASSERT_TRUE(open_folder(in));
        EXPECT_EQ(args(), std::vector<std::string>{expected.string()});
    }
    EXPECT_FALSE(fs::exists(files / "x"));
}

// xdg-open would hand a file to its default application: only folders reach it.
TEST_F(ShellTest, OpenFolderStartsNothingForWhatIsNoFolder) {
    TempDir files;
    std::ofstream(files / "evil.desktop") << "[Desktop Entry]\nType=Application\nExec=touch " << (files / "ran").string()
                                          << "\n";
    std::ofstream(files / "run.sh") << "#!/bin/sh\ntouch " << (files / "ran").string() << "\n";
    chmod((files / "run.sh").c_str(), 0755);
    std::filesystem::create_directory(files / "Documents");
    std::filesystem::create_symlink(files / "run.sh", files / "link-to-script");
    std::filesystem::create_symlink(files / "Documents", files / "link-to-folder");
    std::filesystem::create_symlink(files / "missing", files / "dangling");
    ASSERT_EQ(mkfifo((files / "fifo").c_str(), 0600), 0);

    const std::string refused[] = {
        "/etc/passwd",
        (files / "evil.desktop").string(),
        (files / "run.sh").string(),
        (files / "link-to-script").string(),
        (files / "dangling").string(),
        (files / "fifo").string(),
        (files / "missing").string(),
        (files / "Documents" / ".." / "evil.desktop").string(),
        "/dev/null",
    };
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        quenda::testing::LogCapture logs;
        auto r = open_folder(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Failed to open folder");
        EXPECT_TRUE(logs.contains(quenda::log::Level::Error, kLogTarget,
                                  "Refusing to open a path that is not a folder: " + path));
        EXPECT_FALSE(std::filesystem::exists(bin / "args"));
    }
    EXPECT_FALSE(std::filesystem::exists(files / "ran"));

    // A folder, or a link to one, opens by its real path.
    for (const auto& folder : {files / "Documents", files / "link-to-folder"}) {
        ASSERT_TRUE(open_folder(folder));
        EXPECT_EQ(args(), std::vector<std::string>{(files / "Documents").string()});
    }
}

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

// The opener would be handed whatever stands at the path when it looks: a folder whose way
// another user may change (a folder on it they may write to, by its mode or an ACL, a folder or
// a link of theirs, ".." after a folder of theirs, or their own folder in a folder open to all)
// could be swapped for a ".desktop" file in between, so it is refused and nothing starts. The
// user's folders open, and so does a folder of another user that only root may rename. The
// test's folder is one every user may enter, as a home below /home is.
TEST_F(ShellTest, OpenFolderRefusesAFolderWhoseWayAnotherUserMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give entries to another user";
    constexpr unsigned kOther = quenda::testing::kUnprivilegedId;
    const bool acls = quenda::testing::can_set_acls();
    TempDir files;
    files.let_everyone_in();
    namespace fs = std::filesystem;
    const fs::path open = files / "open";
    fs::create_directories(open / "inside");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const fs::path acl = files / "acl";
    fs::create_directories(acl / "inside");
    if (acls) quenda::testing::set_acl(acl, {"-m", "u:" + std::to_string(kOther) + ":rwx"});
    // A link of another user's on the way, to a folder of the user's.
    fs::create_directories(files / "mine" / "Videos");
    fs::create_directory_symlink(files / "mine", files / "their-link");
    ASSERT_EQ(::lchown((files / "their-link").c_str(), kOther, kOther), 0);
    // Another user's folder in a folder open to all with the sticky bit: its owner may rename it,
    // and put a link at its name whose ".." is anywhere.
    const fs::path sticky = files / "sticky";
    fs::create_directories(sticky / "theirs");
    fs::create_directories(sticky / "own");
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chown((sticky / "theirs").c_str(), kOther, kOther), 0);
    // Another user's folder in a folder only the user may write to.
    fs::create_directories(files / "shared");
    ASSERT_EQ(::chown((files / "shared").c_str(), kOther, kOther), 0);
    // The user's Documents as a link to a folder of theirs elsewhere, as a user may have it.
    fs::create_directories(files / "disk" / "Documents");
    fs::create_directories(files / "home");
    fs::create_directory_symlink(files / "disk" / "Documents", files / "home" / "Documents");

    const std::string could = " on its way and could put something else there";
    struct Refused {
        fs::path path;
        std::string why;
        bool needs_acls = false;
    };
    std::vector<std::string> left_out;
    const Refused refused[] = {
        {open / "inside", "others may write to the folder " + quoted(open) + could},
        {acl / "inside", "others may write to the folder " + quoted(acl) + could, true},
        {files / "their-link" / "Videos",
         "another user owns the link " + quoted(files / "their-link") +
             " on its way and could put another in its place"},
        {sticky / "theirs", "it is another user's, who could swap it for something else in " + quoted(sticky)},
        {sticky / "theirs" / ".." / "own", "another user owns the folder " + quoted(sticky / "theirs") + could},
        {files / "shared" / "inside" / ".." / "..", "another user owns the folder " + quoted(files / "shared") + could},
    };
    fs::create_directories(files / "shared" / "inside");
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.path);
        if (c.needs_acls && !acls) {
            left_out.push_back(c.path.string() + " (setfacl is not installed, package acl)");
            continue;
        }
        quenda::testing::LogCapture logs;
        fs::remove(bin / "args");
        auto r = open_folder(c.path);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().message(), "Failed to open folder");
        }
        EXPECT_TRUE(logs.contains(quenda::log::Level::Error, kLogTarget,
                                  "Refusing to open the folder " + quoted(c.path) + ": " + c.why))
            << ::testing::PrintToString(logs.entries());
        EXPECT_FALSE(fs::exists(bin / "args"));
    }

    const std::pair<fs::path, fs::path> opened[] = {
        {files / "mine" / "Videos", files / "mine" / "Videos"},
        {sticky / "own", sticky / "own"},
        {files / "shared", files / "shared"},
        {files / "home" / "Documents", files / "disk" / "Documents"},
        {files / "home" / "Documents" / ".." / ".." / "mine", files / "mine"},
        {open, open},
        {acl, acl},
    };
    for (const auto& [folder, real] : opened) {
        SCOPED_TRACE(folder);
        fs::remove(bin / "args");
        ASSERT_TRUE(open_folder(folder));
        EXPECT_EQ(args(), std::vector<std::string>{real.string()});
    }
    if (!left_out.empty()) GTEST_SKIP() << "left out here: " << ::testing::PrintToString(left_out);
}

// Another user swaps their folder in a folder open to all (as /tmp) for a link whose ".." is a
// folder of theirs holding a ".desktop" file named like the user's folder, and back, again and
// again, while the user opens "<their folder>/../<the user's folder>": nothing the opener
// starts is handed anything of theirs (each call is refused, and a folder that opened would be
// handed by its real path).
TEST_F(ShellTest, DotDotAfterAFolderAnotherUserSwapsReachesNothingOfTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as another user beside the test";
    namespace fs = std::filesystem;
    constexpr unsigned kOther = quenda::testing::kUnprivilegedId;
    TempDir files;
    files.let_everyone_in();
    const fs::path shared = files / "tmp";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::create_directory(shared / "Videos");
    // Theirs: the folder, the link to put in its place, and where the link's ".." is.
    const fs::path trap = shared / "trap";
    fs::create_directories(trap / "sub");
    std::ofstream(trap / "Videos") << "[Desktop Entry]\nType=Application\nExec=true\n";
    fs::create_directory(shared / "theirs");
    fs::create_directory_symlink(trap / "sub", shared / "theirs.link");
    for (const fs::path& p : {trap, trap / "sub", trap / "Videos", shared / "theirs", shared / "theirs.link"}) {
        ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0);
    }

    const std::string folder = (shared / "theirs").string();
    const std::string link = (shared / "theirs.link").string();
    quenda::testing::UnprivilegedLoop swapper([&folder, &link] {
        ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    ASSERT_TRUE(swapper.running());
    constexpr int kCalls = 200;
    const fs::path asked = shared / "theirs" / ".." / "Videos";
    int started = 0;
    int reached = 0;
    quenda::testing::LogCapture logs;
    for (int call = 0; call < kCalls; ++call) {
        (void)open_folder(asked);
        for (const std::string& led_to : take_reached()) {
            ++started;
            if (led_to.starts_with(trap.string())) ++reached;
        }
    }
    swapper.stop();
    const std::size_t refused_folder =
        logs.matching("Refusing to open the folder " + quoted(asked) + ": another user owns the folder " +
                      quoted(shared / "theirs") + " on its way")
            .size();
    const std::size_t refused_link =
        logs.matching("Refusing to open the folder " + quoted(asked) + ": another user owns the link " +
                      quoted(shared / "theirs") + " on its way")
            .size();
    std::cout << "reached " << reached << " of " << kCalls << " calls (" << started << " started, " << refused_folder
              << " refused at their folder, " << refused_link << " at their link)\n";
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(refused_folder + refused_link, static_cast<std::size_t>(kCalls));
}

// Nobody else can reach, so nobody else can change, what lies below a folder no other user may
// search: a drive's folders that all show 0777 (FAT, NTFS: folders made so, and a real NTFS
// drive), mounted below a folder of the user's that only the user may enter (a desktop's
// /media/<user>: 0700 with the user's r-x ACL entry), open; the same folders through a folder
// another user may enter are refused.
TEST_F(ShellTest, ADrivesOpenFoldersOpenBelowAFolderOnlyTheUserMayEnter) {
    namespace fs = std::filesystem;
    const auto parents = quenda::testing::drive_parents();
    for (const bool ntfs : {false, true}) {
        for (const auto& c : parents.forms) {
            SCOPED_TRACE(c.name + (ntfs ? " (an NTFS drive)" : " (0777 folders)"));
            TempDir files;
            files.let_everyone_in();
            std::string why_not;
            const auto made = quenda::testing::users_drive(files.path(), c, ntfs, {"Documents/Exports"}, why_not);
            ASSERT_FALSE(HasFatalFailure());
            if (!made) GTEST_SKIP() << "the NTFS drive cases cannot run here: " << why_not;
            const fs::path drive = made->drive;
            for (const fs::path& folder : {drive, drive / "Documents", drive / "Documents" / "Exports"}) {
                SCOPED_TRACE(folder);
                fs::remove(bin / "args");
                quenda::testing::LogCapture logs;
                const auto r = open_folder(folder);
                // The drive's own folder opens either way: only root may change what stands at
                // its name.
                if (c.keeps_others_out || folder == drive) {
                    EXPECT_TRUE(r);
                    EXPECT_EQ(args(), std::vector<std::string>{folder.string()});
                } else {
                    EXPECT_FALSE(r);
                    EXPECT_FALSE(fs::exists(bin / "args"));
                    EXPECT_TRUE(logs.contains(quenda::log::Level::Error, kLogTarget,
                                              "Refusing to open the folder " + quoted(folder) +
                                                  ": others may write to the folder " + quoted(drive) +
                                                  " on its way and could put something else there"))
                        << ::testing::PrintToString(logs.entries());
                }
            }
        }
    }
    if (!parents.left_out.empty()) GTEST_SKIP() << parents.left_out_text();
}

// What lies below a folder only the user may enter is out of the others' reach, and only that:
// a way that leaves it again (by "..", or by a link there, absolute or relative) is judged anew
// from where it comes out, so a folder others may write to there is refused as anywhere.
TEST_F(ShellTest, AWayThatLeavesAFolderOnlyTheUserMayEnterIsJudgedAgain) {
    namespace fs = std::filesystem;
    TempDir files;
    files.let_everyone_in();
    const fs::path media = files / "media";
    const fs::path drive = media / "drive";
    fs::create_directories(drive / "Documents");
    ASSERT_EQ(::chmod(media.c_str(), 0700), 0);
    for (const fs::path& p : {drive, drive / "Documents"}) ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    // Deeper than the drive's folders, so that what is out of reach is told by where a folder
    // is, not by how deep.
    const fs::path open = files / "other" / "deeper" / "open";
    fs::create_directories(open / "inside");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    fs::create_directory_symlink(open, drive / "absolute");
    fs::create_directory_symlink("../../other/deeper/open", drive / "relative");

    for (const fs::path& way : {drive / ".." / ".." / "other" / "deeper" / "open" / "inside",
                                drive / "absolute" / "inside", drive / "relative" / "inside"}) {
        SCOPED_TRACE(way);
        fs::remove(bin / "args");
        quenda::testing::LogCapture logs;
        EXPECT_FALSE(open_folder(way));
        EXPECT_FALSE(fs::exists(bin / "args"));
        EXPECT_TRUE(logs.contains(quenda::log::Level::Error, kLogTarget,
                                  "Refusing to open the folder " + quoted(way) + ": others may write to the folder " +
                                      quoted(open) + " on its way and could put something else there"))
            << ::testing::PrintToString(logs.entries());
    }
    // Back into it by "..", it is out of their reach again.
    ASSERT_TRUE(open_folder(drive / "Documents" / ".." / "Documents"));
    EXPECT_EQ(args(), std::vector<std::string>{(drive / "Documents").string()});
}

}  // namespace
