#include "util/shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/unprivileged.hpp>

namespace {

using namespace quenda::util::shell;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

// Stand-ins for the desktop's launchers: each writes its arguments, one per line, and
// exits with the status found in the file "status".
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(bin.path() / "bin");
        for (const char* tool : {"gdbus", "xdg-open"}) {
            const auto script = bin / "bin" / tool;
            std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (bin / "args").string()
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

TEST_F(ShellTest, OpenFolderPassesThePathAsOneArgument) {
    TempDir files;
    InFolder here(files.path());
    const std::string absolute = files.path().string();
    const std::pair<std::string, std::string> cases[] = {
        {"relative/with space", "relative/with space"},
        {absolute + "/$(touch x);y", absolute + "/$(touch x);y"},
        {"-n", "./-n"},  // never an option
        {"https://example.com", "./https://example.com"},  // never a URL
        {"mailto:a@b", "./mailto:a@b"},
        {"dir/a:b", "dir/a:b"},
        {absolute + "/-x:y", absolute + "/-x:y"},
    };
    for (const auto& [in, expected] : cases) {
        SCOPED_TRACE(in);
        ASSERT_TRUE(std::filesystem::create_directories(in));
        ASSERT_TRUE(open_folder(in));
        EXPECT_EQ(args(), std::vector<std::string>{expected});
    }
    EXPECT_FALSE(std::filesystem::exists(files / "x"));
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

    // A folder, or a link to one, opens as it was named.
    for (const auto& folder : {files / "Documents", files / "link-to-folder"}) {
        ASSERT_TRUE(open_folder(folder));
        EXPECT_EQ(args(), std::vector<std::string>{folder.string()});
    }
}

// The opener would be handed whatever stands at the path when it looks: a folder whose way
// another user may change (a folder on it they may write to, by its mode or an ACL, a link of
// theirs, or their own folder in a folder open to all) could be swapped for a ".desktop" file
// in between, so it is refused and nothing starts. The user's folders open, and so does a
// folder of another user that only root may rename.
TEST_F(ShellTest, OpenFolderRefusesAFolderWhoseWayAnotherUserMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give entries to another user";
    constexpr unsigned kOther = quenda::testing::kUnprivilegedId;
    const bool acls = std::filesystem::exists("/usr/bin/setfacl");
    TempDir files;
    namespace fs = std::filesystem;
    const fs::path open = files / "open";
    fs::create_directories(open / "inside");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const fs::path acl = files / "acl";
    fs::create_directories(acl / "inside");
    if (acls) {
        ASSERT_EQ(quenda::testing::run_child({"/usr/bin/setfacl", "-m", "u:" + std::to_string(kOther) + ":rwx",
                                              acl.string()})
                      .status,
                  0);
    }
    // A link of another user's on the way, to a folder of the user's.
    fs::create_directories(files / "mine" / "Videos");
    fs::create_directory_symlink(files / "mine", files / "their-link");
    ASSERT_EQ(::lchown((files / "their-link").c_str(), kOther, kOther), 0);
    // Another user's folder in a folder open to all with the sticky bit: its owner may rename it.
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

    const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    struct Refused {
        fs::path path;
        std::string why;
        bool needs_acls = false;
    };
    const Refused refused[] = {
        {open / "inside",
         "the folder " + quoted(open) + " on its way is writable by others; make it 0755 or set its sticky bit"},
        {acl / "inside",
         "the folder " + quoted(acl) + " on its way is writable by others; make it 0755 or set its sticky bit", true},
        {files / "their-link" / "Videos",
         "the link " + quoted(files / "their-link") + " on its way belongs to another user; remove it"},
        {sticky / "theirs", "it belongs to another user in " + quoted(sticky) + ", which others may write to"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.path);
        if (c.needs_acls && !acls) {
            std::cout << "left out (no setfacl): " << c.path << "\n";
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

    for (const fs::path& folder : {files / "mine" / "Videos", sticky / "own", files / "shared", files / "home" / "Documents",
                                   open, acl}) {
        SCOPED_TRACE(folder);
        fs::remove(bin / "args");
        ASSERT_TRUE(open_folder(folder));
        EXPECT_EQ(args(), std::vector<std::string>{folder.string()});
    }
}

}  // namespace
