// The project commands in the real program: a main process started as a user starts it (no
// window drawn, no outside services), and a second launch naming a project folder, which
// hands the folder to the running process and leaves.

#include <quenda/app_testing/project_fixture.hpp>

#include <quenda/testing/child_process.hpp>
#include <quenda/testing/piped_child.hpp>

#include <signal.h>

namespace {

using namespace quenda::project_testing;
using quenda::testing::EnvOverrides;
using quenda::testing::PipedChild;

TEST(ProjectCommandsEndToEnd, ASecondLaunchWithAProjectFolderOpensAndPreparesItInTheRunningProcess) {
    quenda::testing::TempDir home;
    const fs::path bundle = home.path() / "Talk.qdprojbundle";
    fs::create_directories(bundle);
    {
        auto runtime = quenda::rt::Runtime::current_thread();
        ASSERT_TRUE(runtime);
        const auto made = runtime->block_on(make_bundle(bundle, "Talk"));
        ASSERT_TRUE(made) << made.error().detailed();
    }
    fs::create_directories(home.path() / "run");
    const EnvOverrides env = quenda::testing::private_home_env(home.path(), {{"QUENDA_WINDOW_BACKEND", "headless"}});
    PipedChild main({QUENDA_EXECUTABLE}, env);
    std::string out = main.read_until("Service IPC listener started on: ");
    ASSERT_NE(out.find("Service IPC listener started on: "), std::string::npos) << out << main.err();

    const auto second = quenda::testing::run_child({QUENDA_EXECUTABLE, bundle.string()}, env);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("Requesting open project: " + bundle.string()), std::string::npos) << second.out;

    out += main.read_until("Project registered by the store");
    main.kill(SIGTERM);
    out += main.read_to_end();
    EXPECT_EQ(main.wait(), 0) << out << main.err();
    // Received, then prepared: each line after the one before.
    const std::vector<std::string> lines{"Received external request to open project: " + bundle.string(),
                                         "Preparing project: ", "Waiting for project to be registered by the store...",
                                         "Project registered by the store"};
    std::size_t from = 0;
    for (const std::string& line : lines) {
        from = out.find(line, from);
        ASSERT_NE(from, std::string::npos) << line << " in:\n" << out;
    }
    EXPECT_EQ(out.find("Failed to dispatch command"), std::string::npos) << out;
}

}  // namespace
