// The main process chooses its window manager's loop: real windows on an X display, the
// headless loop without one or when asked for it.

#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quenda::testing::EnvOverrides;
using quenda::testing::PipedChild;

constexpr std::string_view kWindowListening = "Service IPC listener started on: ";
constexpr std::string_view kNoDisplay = "No display available, running without windows";

quenda::testing::XClient& x_client() {
    // GTK must find no session services and no forced scale: nothing is started for it.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}});
    static quenda::testing::XClient client;
    return client;
}
std::string x(const std::string& line) { return x_client().request(line); }

// Polls until the check holds; the limit only guards against a hung program.
bool eventually(const std::function<bool()>& check) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class MainWindow : public ::testing::Test {
protected:
    MainWindow() {
        x_client();
        fs::create_directories(home / "run");
    }

    // This test's folders, no outside services; the X display of the test program.
    EnvOverrides env(EnvOverrides more = {}) const {
        return quenda::testing::private_home_env(home.path(), more);
    }

    // Runs the main process up to its listening socket, lets `check` look, then ends it with
    // SIGTERM; its exit status and everything it printed.
    std::pair<int, std::string> run_main(const EnvOverrides& overrides, const std::function<void()>& check) {
        PipedChild child({QUENDA_EXECUTABLE}, env(overrides));
        std::string out = child.read_until(kWindowListening);
        EXPECT_NE(out.find(kWindowListening), std::string::npos) << out << child.err();
        check();
        child.kill(SIGTERM);
        out += child.read_to_end();
        return {child.wait(), out};
    }

    quenda::testing::TempDir home;
};

TEST_F(MainWindow, AnXDisplayGetsARealUndecoratedMainWindow) {
    auto [status, out] = run_main({}, [] {
        std::string xid = "-";
        ASSERT_TRUE(eventually([&] { return (xid = x("find Quenda")) != "-"; }));
        EXPECT_TRUE(eventually([&] {
            const std::string g = x("geometry " + xid);
            return g.ends_with(" 1200 800");
        })) << x("geometry " + xid);
        std::istringstream hints(x("cardinals " + xid + " _MOTIF_WM_HINTS"));
        std::vector<long> values;
        for (long v = 0; hints >> v;) values.push_back(v);
        ASSERT_GE(values.size(), 3u);
        EXPECT_EQ(values[2], 0) << "no decorations";
    });
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find(kNoDisplay), std::string::npos) << out;
    EXPECT_EQ(x("find Quenda"), "-") << "the window goes with the process";
}

TEST_F(MainWindow, WithoutADisplayTheLoopRunsHeadless) {
    auto [status, out] = run_main({{"DISPLAY", std::nullopt}}, [] {});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(kNoDisplay), std::string::npos) << out;
}

TEST_F(MainWindow, TheHeadlessBackendOpensNoWindowOnADisplay) {
    auto [status, out] = run_main({{"QUENDA_WINDOW_BACKEND", "headless"}}, [] {
        // The main window has been asked for by the time the socket listens; give it the
        // round trips a real one needs to show.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(x("find Quenda"), "-");
    });
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find(kNoDisplay), std::string::npos) << out;
}

}  // namespace
