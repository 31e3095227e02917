#include "util/shell.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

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

TEST_F(ShellTest, OpenFolderPassesThePathAsOneArgument) {
    const std::pair<std::string, std::string> cases[] = {
        {"relative/with space", "relative/with space"},
        {"/abs/$(touch x);y", "/abs/$(touch x);y"},
        {"-n", "./-n"},  // never an option
        {"https://example.com", "./https://example.com"},  // never a URL
        {"mailto:a@b", "./mailto:a@b"},
        {"dir/a:b", "dir/a:b"},
        {"/abs/-x:y", "/abs/-x:y"},
    };
    for (const auto& [in, expected] : cases) {
        ASSERT_TRUE(open_folder(in));
        EXPECT_EQ(args(), std::vector<std::string>{expected});
    }
}

}  // namespace
