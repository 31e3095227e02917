// The screen-picker role of the real executable on the test's X server with three monitors,
// driven with XTest: what it prints and how it ends.

#include <quenda/testing/piped_child.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/xvfb.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quenda::testing::PipedChild;
using quenda::testing::TempDir;
using quenda::testing::XClient;
using quenda::testing::Xvfb;

constexpr int kReturn = 36;
constexpr int kEscape = 9;

const std::vector<quenda::testing::XMonitor> kMonitors = {
    {"QA-1", 0, 0, 1920, 1080, true},
    {"QA-2", 1920, 0, 1280, 720, false},
    {"QA-3", 3200, 0, 800, 600, false},
};

struct Rgb {
    int r = -1, g = -1, b = -1;
};

class ScreenPickerProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Xvfb::shared(kMonitors); }

    std::string x(const std::string& line) { return client_.request(line); }

    Rgb pixel(int px, int py) {
        Rgb out;
        std::istringstream(x("pixel " + std::to_string(px) + " " + std::to_string(py))) >> out.r >> out.g >> out.b;
        return out;
    }
    bool pixel_is(int px, int py, Rgb want) {
        const Rgb got = pixel(px, py);
        return std::abs(got.r - want.r) <= 3 && std::abs(got.g - want.g) <= 3 && std::abs(got.b - want.b) <= 3;
    }

    // Polls until the condition holds; false after a minute.
    template <class F>
    static bool eventually(F condition) {
        for (int i = 0; i < 600; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    PipedChild start(const std::string& mode) {
        return PipedChild({QUENDA_EXECUTABLE, "screen-picker", "--mode", mode},
                          {{"HOME", home_.path().string()},
                           {"XDG_DATA_HOME", std::nullopt},
                           {"QUENDA_EXECUTION_SCOPE", "dev"},
                           {"QUENDA_LOG_SESSION_ID", std::nullopt},
                           {"NO_COLOR", "1"}});
    }

    // The picker window over a point, once it shows there.
    std::string window_at(int px, int py) {
        std::string id = "-";
        eventually([&] {
            id = x("windowat " + std::to_string(px) + " " + std::to_string(py));
            return id != "-" && x("text " + id + " WM_NAME") == "Quenda Screen Picker";
        });
        return id;
    }

    // The page over the monitor shows its editor: its toolbar's lower padding is on the screen.
    bool editor_shown(const quenda::testing::XMonitor& m) {
        return eventually([&] { return pixel_is(m.x + m.width / 2, m.y + m.height - 31, {0x20, 0x22, 0x28}); });
    }

    // Once the page shows its editor, one drag; true when the page shows the rectangle's left
    // border (away from its handles), which it sends when the drag ends.
    bool draw(const quenda::testing::XMonitor& m, int x1, int y1, int x2, int y2) {
        if (!editor_shown(m)) return false;
        x("drag " + std::to_string(x1) + " " + std::to_string(y1) + " " + std::to_string(x2) + " " + std::to_string(y2));
        return eventually([&] { return pixel_is(x1, y1 + 40, {0x4d, 0xa3, 0xff}); });
    }

    void press(const std::string& window, int keycode) {
        x("focus " + window);
        x("key " + std::to_string(keycode));
    }

    TempDir home_;
    XClient client_;
};

TEST_F(ScreenPickerProcess, RegionDrawnOnTheSecondMonitorAndConfirmed) {
    auto picker = start("region");
    // One window over each monitor.
    std::set<std::string> windows;
    for (const auto& m : kMonitors) windows.insert(window_at(m.x + m.width / 2, m.y + m.height / 2));
    EXPECT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows.count("-"), 0u);
    for (const auto& m : kMonitors) {
        const std::string id = window_at(m.x + 1, m.y + 1);
        std::istringstream geometry(x("geometry " + id));
        int gx = 0, gy = 0, gw = 0, gh = 0;
        geometry >> gx >> gy >> gw >> gh;
        EXPECT_EQ(gx, m.x);
        EXPECT_EQ(gy, m.y);
        EXPECT_EQ(gw, m.width);
        EXPECT_EQ(gh, m.height);
    }

    ASSERT_TRUE(draw(kMonitors[1], 2020, 100, 2420, 400)) << picker.err();
    press(window_at(2200, 200), kReturn);
    const std::string out = picker.read_to_end();
    EXPECT_EQ(out,
              R"({"Success":{"Region":{"display_id":"QA-2","logical_x":100,"logical_y":100,"logical_width":400,)"
              R"("logical_height":300,"logical_absolute_x":2020,"logical_absolute_y":100,"physical_x":100,"physical_y":100,)"
              R"("physical_width":400,"physical_height":300,"physical_absolute_x":2020,"physical_absolute_y":100}}})"
              "\n");
    EXPECT_EQ(picker.wait(), 0) << picker.err();
}

TEST_F(ScreenPickerProcess, EscapeCancels) {
    auto picker = start("region");
    ASSERT_TRUE(draw(kMonitors[0], 100, 100, 400, 300)) << picker.err();
    press(window_at(200, 200), kEscape);
    EXPECT_EQ(picker.read_to_end(), "\"Canceled\"\n");
    EXPECT_EQ(picker.wait(), 0) << picker.err();
}

TEST_F(ScreenPickerProcess, ScreenModeConfirmsTheScreen) {
    auto picker = start("screen");
    // The page's loading screen shows once its script runs.
    ASSERT_TRUE(eventually([&] { return pixel_is(3210, 10, {0x15, 0x16, 0x1a}); })) << picker.err();
    press(window_at(3210, 10), kReturn);
    EXPECT_EQ(picker.read_to_end(), "{\"Success\":{\"Screen\":{}}}\n");
    EXPECT_EQ(picker.wait(), 0) << picker.err();
}

TEST_F(ScreenPickerProcess, ClosingAWindowCancels) {
    auto picker = start("region");
    x("delete " + window_at(3300, 300));
    EXPECT_EQ(picker.read_to_end(), "\"Canceled\"\n");
    EXPECT_EQ(picker.wait(), 0) << picker.err();
}

TEST_F(ScreenPickerProcess, AnUnknownModeStops) {
    auto picker = start("bogus");
    EXPECT_EQ(picker.read_to_end(), "");
    EXPECT_EQ(picker.wait(), 101);
    EXPECT_NE(picker.err().find("Invalid mode: bogus"), std::string::npos) << picker.err();
    auto capital = start("Region");
    EXPECT_EQ(capital.read_to_end(), "");
    EXPECT_EQ(capital.wait(), 101);
    EXPECT_NE(capital.err().find("Invalid mode: Region"), std::string::npos) << capital.err();
}

}  // namespace
