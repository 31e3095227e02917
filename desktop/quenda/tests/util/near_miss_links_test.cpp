// Command-line targets that are links in all but case or slashes: the program takes them for
// project paths, and no log line shows them past their first path segment, where an account
// link's login token would follow; a project folder whose name ends in the scheme is no link
// and is shown whole. The real program, first and second launch, under umask 022, which also
// leaves its data folder's files to their owner alone.

#include <quenda/app_testing/file_modes.hpp>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using quenda::file_security_testing::mode_of;
using quenda::file_security_testing::ScopedUmask;
using quenda::testing::EnvOverrides;
using quenda::testing::PipedChild;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(NearMissLinks, TheProgramOpensThemAsProjectPathsAndNoLogLineShowsTheToken) {
    quenda::testing::TempDir home;
    fs::create_directories(home / "run");
    const EnvOverrides env = quenda::testing::private_home_env(home.path(), {{"QUENDA_WINDOW_BACKEND", "headless"}});
    ScopedUmask umask(022);
    PipedChild main({QUENDA_EXECUTABLE, "QUENDA://account/authorize/TOKEN-first"}, env);
    std::string out = main.read_until("Service IPC listener started on: ");
    ASSERT_NE(out.find("Service IPC listener started on: "), std::string::npos) << out << main.err();

    struct Second {
        std::string target;
        std::string shown;
    };
    const Second seconds[] = {
        {"quenda:account/authorize/TOKEN-second", "quenda:account/authorize"},
        {"Quenda-Dev:///account/authorize/TOKEN-third", "Quenda-Dev:///account/authorize"},
    };
    std::string others;
    for (const Second& second : seconds) {
        const auto run = quenda::testing::run_child({QUENDA_EXECUTABLE, second.target}, env);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Requesting open project: " + second.shown + "\n"), std::string::npos) << run.out;
        others += run.out + run.err;
        // Taken as a project path (which names no project: the page hears of it, the log not).
        out += main.read_until("Opening project from path: " + second.shown + "\n");
    }
    main.kill(SIGTERM);
    out += main.read_to_end();
    EXPECT_EQ(main.wait(), 0) << out << main.err();

    const std::string first = "QUENDA://account/authorize";
    EXPECT_NE(out.find("Opening project from path: QUENDA://account/authorize\n"), std::string::npos) << out;
    for (const Second& second : seconds) {
        for (const std::string& line : {"Received external request to open project: " + second.shown + "\n",
                                        "Opening project from path: " + second.shown + "\n"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
        }
    }
    EXPECT_EQ(out.find("TOKEN"), std::string::npos) << out;
    EXPECT_EQ(main.err().find("TOKEN"), std::string::npos) << main.err();
    EXPECT_EQ(others.find("TOKEN"), std::string::npos) << others;

    // The session's log files hold the same lines, and they and their folders are the
    // user's alone.
    const fs::path data = home / "data" / "quenda";
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "logs"), 0700u);
    for (const char* database : {"account.db", "settings.db", "activity.db"}) {
        EXPECT_EQ(mode_of(data / database), 0600u) << database;
    }
    std::size_t log_files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data / "logs")) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
        EXPECT_EQ(read_all(entry.path()).find("TOKEN"), std::string::npos) << entry.path();
        if (entry.path().extension() == ".log") ++log_files;
    }
    EXPECT_GE(log_files, 3u);
}

TEST(NearMissLinks, AProjectFolderNamedLikeTheSchemeIsLoggedWhole) {
    quenda::testing::TempDir home;
    fs::create_directories(home / "run");
    const fs::path folder = home / "Quenda: demo" / "Talk";
    fs::create_directories(folder);
    const EnvOverrides env = quenda::testing::private_home_env(home.path(), {{"QUENDA_WINDOW_BACKEND", "headless"}});
    PipedChild main({QUENDA_EXECUTABLE, folder.string()}, env);
    std::string out = main.read_until("Service IPC listener started on: ");
    ASSERT_NE(out.find("Service IPC listener started on: "), std::string::npos) << out << main.err();
    const auto second = quenda::testing::run_child({QUENDA_EXECUTABLE, folder.string()}, env);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    // The path settled twice: from the command line, then as forwarded.
    const std::string actualized = "Actualized project path to: ";
    const auto settled = [&] {
        const std::size_t first = out.find(actualized);
        return first != std::string::npos && out.find(actualized, first + 1) != std::string::npos;
    };
    while (!settled()) {
        auto line = main.read_line();
        if (!line) break;
        out += *line + "\n";
    }
    main.kill(SIGTERM);
    out += main.read_to_end();
    EXPECT_EQ(main.wait(), 0) << out << main.err();

    EXPECT_NE(second.out.find("Requesting open project: " + folder.string() + "\n"), std::string::npos) << second.out;
    for (const std::string& line : {std::string("Received external request to open project: "),
                                    std::string("Opening project from path: "), actualized}) {
        EXPECT_NE(out.find(line + folder.string() + "\n"), std::string::npos) << line << " in:\n" << out;
    }
}

}  // namespace
