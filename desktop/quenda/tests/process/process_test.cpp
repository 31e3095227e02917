// The quenda executable itself, run as a child process.
#include <gtest/gtest.h>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/temp_dir.hpp>

namespace {

using quenda::testing::run_child;
using quenda::testing::TempDir;

// One run of the executable. The arguments leave out the program's own path, and each text need
// only occur somewhere in its stream; an empty one is found at position 0 of whatever came, so it
// leaves that stream unchecked.
struct ProcessCase {
    std::vector<std::string> args;
    // nullopt marks a variable the child must not have, which differs from one set to an empty
    // value.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    int status;
    std::string out_contains;
    std::string err_contains;
};

TEST(QuendaProcess, ExitStatusesAndStreams) {
    TempDir home;
    // HOME points into the temporary directory and XDG_DATA_HOME is removed, so the runs keep
    // their logs out of the real user's data directory.
    const std::vector<std::pair<std::string, std::optional<std::string>>> base_env = {
        {"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}, {"QUENDA_EXECUTION_SCOPE", std::nullopt},
        {"NO_COLOR", "1"}};
    const ProcessCase cases[] = {
        {{"log", "--bogus"}, {}, 2, "Injecting 'main' subcommand", "--bogus"},
        {{"--help"}, {}, 0, "--preview-first-take", ""},
        {{"screen-overlay", "--target", "window", "--target-id", "1", "--region-x", "1e3"}, {}, 2, "", "--target"},
        {{"dump-build-info"}, {{"QUENDA_EXECUTION_SCOPE", "bogus"}}, 101, "", "Invalid execution scope: bogus\n"},
        {{"screen-overlay", "--target", "window", "--target-id", "abc"}, {}, 0, "", ""},
        {{"screen-overlay", "--target", "Screen", "--target-id", "X"}, {}, 101, "", "panicked at 'Invalid target: Screen'"},
        {{"--ui", "Dev"}, {}, 101, "", "] thread 'main' panicked at 'Invalid ui target': "},
        {{"service", "--service", "player", "--ipc", "x"}, {}, 101, "", "panicked at 'Failed to create IPC port'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{QUENDA_EXECUTABLE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto env = base_env;
        // The row's variables must follow the base ones: the row with the bogus scope names
        // QUENDA_EXECUTION_SCOPE again after the nullopt that removes it, and expects the later
        // entry to win.
        env.insert(env.end(), c.env.begin(), c.env.end());
        const auto r = run_child(argv, env);
        SCOPED_TRACE(c.args.empty() ? std::string() : c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    }
}

TEST(QuendaProcess, DumpBuildInfoPrintsTheSearchPath) {
    TempDir home;
    const auto r = run_child({QUENDA_EXECUTABLE, "dump-build-info"},
                             {{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt},
                              {"PATH", "/usr/bin:/odd \"dir\"\\x"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so no log line may share standard output with the JSON. Each
    // quote and backslash of the value gains a backslash: "dir"\x is printed as \"dir\"\\x.
    EXPECT_EQ(r.out, "{\n  \"Path\": \"/usr/bin:/odd \\\"dir\\\"\\\\x\"\n}\n");
    EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/quenda/logs"));
}

// env -i starts from an empty environment, so the three spellings listed are the only candidates;
// taking the first match would print /mixed.
TEST(QuendaProcess, DumpBuildInfoPrefersThePathThatProgramsAreFoundIn) {
    TempDir home;
    // env(1) builds the environment in the order given, so the other spellings come first.
    const auto r = run_child({"/usr/bin/env", "-i", "HOME=" + home.path().string(), "Path=/mixed", "path=/lower",
                              "PATH=/usr/bin:/bin", QUENDA_EXECUTABLE, "dump-build-info"},
                             {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"Path\": \"/usr/bin:/bin\"\n}\n");

    // Without "PATH" any spelling is taken.
    const auto other = run_child({QUENDA_EXECUTABLE, "dump-build-info"},
                                 {{"HOME", home.path().string()}, {"PATH", std::nullopt}, {"Path", "C:\\a;b"}});
    EXPECT_EQ(other.status, 0) << other.err;
    // The key is printed as "Path" whichever spelling gave the value.
    EXPECT_EQ(other.out, "{\n  \"Path\": \"C:\\\\a;b\"\n}\n");
}

// HOME alone is enough in the tests above, so both variables must go for the lookup to fail. The
// exact match also demands that nothing else is written to the error stream.
TEST(QuendaProcess, UnobtainableLogDirectoryIsFatal) {
    const auto r = run_child({QUENDA_EXECUTABLE, "dump-build-info"}, {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err, "Failed to obtain log directory: Failed to obtain the runtime directory for the current user.\n");
}

}  // namespace
