/*
 * Drives real windows on the Xvfb server with openbox running, and checks that maximize, minimize,
 * stacking and fullscreen requests reach the manager and come back to the window. Each test
 * creates a window on the rig's loop, calls a setter, then compares two views: the server's, read
 * through the separate test client, and the window's own flags, size and events. The two
 * connections and the manager run at their own pace, so most checks poll by settling the loop
 * until they hold. Loop events are awaited with `run_until_event`, which judges just the events
 * that arrive during that call.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <quenda/testing/xvfb.hpp>
#include <quenda/window_system/window.hpp>

#include "window_rig.hpp"

namespace quenda::window_system {
namespace {

using testing::id_text;
using testing::LoopRig;
using testing::x_client;

// Under openbox, which maximizes, minimizes and stacks.
class WindowState : public ::testing::Test {
protected:
    void SetUp() override {
        testing::x_server();
        // The manager needs a running server. It is started here rather than in a member
        // initializer because `wm_` is declared before `rig`, whose constructor also brings the
        // server up.
        wm_ = std::make_unique<quenda::testing::Openbox>();
    }

    std::string state(const Window& w) { return x_client().request("state " + id_text(w)); }
    std::string size_of(const Window& w) {
        const std::string g = x_client().request("geometry " + id_text(w));
        // Drops the first two numbers: in "1280 0 1024 768" the second space is at index 6, so the
        // rest is "1024 768". A reply of "-" has no space; both searches wrap to position 0 and it
        // is returned whole.
        return g.substr(g.find(' ', g.find(' ') + 1) + 1);
    }
    // The window manager answers in its own time.
    bool eventually(const std::function<bool()>& check) { return rig.settle_until(check); }
    bool has_state(const Window& w, const std::string& atom) {
        return eventually([&] { return state(w).find(atom) != std::string::npos; });
    }
    // Also true for a state that was not set yet, so wait for `has_state` first when testing that
    // something was removed.
    bool lacks_state(const Window& w, const std::string& atom) {
        return eventually([&] { return state(w).find(atom) == std::string::npos; });
    }

    std::unique_ptr<quenda::testing::Openbox> wm_;
    // Destroyed before `wm_`, so the manager outlives the loop.
    LoopRig rig;
};

TEST_F(WindowState, AMaximizedWindowIsSizedFirstThenMaximized) {
    WindowAttributes a;
    a.inner_size = PhysicalSize{640, 480};
    a.maximized = true;
    auto window = Window::create(rig.loop.window_target(), a);
    ASSERT_TRUE(window);
    ASSERT_TRUE(has_state(*window, "_NET_WM_STATE_MAXIMIZED_HORZ"));
    EXPECT_NE(state(*window).find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos);
    EXPECT_TRUE(window->flags() & MAXIMIZED);
    window->set_maximized(false);
    ASSERT_TRUE(lacks_state(*window, "_NET_WM_STATE_MAXIMIZED_HORZ"));
    // Getting 640x480 back shows that the requested size was applied before the maximize and kept
    // as the restore size.
    EXPECT_TRUE(eventually([&] { return size_of(*window) == "640 480"; })) << size_of(*window);
}

TEST_F(WindowState, AMaximizedWindowKeepsItsSizeWhenTheScaleChanges) {
    auto window = Window::create(rig.loop.window_target(), {});
    ASSERT_TRUE(window);
    window->set_maximized(true);
    ASSERT_TRUE(has_state(*window, "_NET_WM_STATE_MAXIMIZED_HORZ"));
    // The default window is 800 wide, so a greater width shows that the maximized size has arrived
    // as well as the flag.
    ASSERT_TRUE(eventually([&] { return (window->flags() & MAXIMIZED) && window->inner_size().width > 800; }));
    const PhysicalSize maximized = window->inner_size();
    std::optional<PhysicalSize> suggested;
    x_client().request("xsettings 2 Adwaita");
    // The step runs before the event is judged, so `suggested` is already filled by the very event
    // that ends the run.
    ASSERT_TRUE(rig.run_until_event(window->id(), "ScaleChanged(2.000000)", [&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow&) {
        if (auto* w = std::get_if<events::Window>(&e))
            if (auto* scale = std::get_if<window_events::ScaleChanged>(&w->event)) suggested = scale->new_inner_size;
    }));
    ASSERT_TRUE(suggested);
    // A window that is not maximized would be offered its doubled size, 1600x1200 from 800x600.
    EXPECT_EQ(*suggested, maximized);
    EXPECT_TRUE(window->flags() & MAXIMIZED);
    // The server and the client holding the settings are shared by the process, so scale 2 would
    // carry over into later tests.
    x_client().request("xsettings 1 Adwaita");
    ASSERT_TRUE(rig.run_until_event(window->id(), "ScaleChanged(1.000000)"));
}

TEST_F(WindowState, TheSameFlagsTwiceChangeNothing) {
    auto window = Window::create(rig.loop.window_target(), {});
    ASSERT_TRUE(window);
    window->set_maximized(true);
    ASSERT_TRUE(has_state(*window, "_NET_WM_STATE_MAXIMIZED_HORZ"));
    // Counted once the window has heard all of the maximize: its size is the server's.
    ASSERT_TRUE(eventually([&] {
        const PhysicalSize size = window->inner_size();
        return (window->flags() & MAXIMIZED) &&
               size_of(*window) == std::to_string(size.width) + " " + std::to_string(size.height) && size.width > 800;
    })) << size_of(*window);
    const std::size_t before = rig.names_for(window->id()).size();
    window->set_maximized(true);
    // One pass could end before a late answer from the manager; repeated passes give any extra
    // event time to be recorded and counted.
    for (int i = 0; i < 20; ++i) rig.settle();
    EXPECT_EQ(rig.names_for(window->id()).size(), before);
    EXPECT_NE(state(*window).find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos);
}

TEST_F(WindowState, MinimizingAWindowTheUserRestoredWorks) {
    auto window = Window::create(rig.loop.window_target(), {});
    ASSERT_TRUE(window);
    rig.settle();
    window->set_minimized(true);
    ASSERT_TRUE(has_state(*window, "_NET_WM_STATE_HIDDEN"));
    // The restore comes from the test client, not through the window's own setter, so the window
    // has to learn of it by itself.
    x_client().request("activate " + id_text(*window));
    ASSERT_TRUE(lacks_state(*window, "_NET_WM_STATE_HIDDEN"));
    // The window learns of the restore from its own connection, which may lag the test's.
    ASSERT_TRUE(eventually([&] {
        return !(gdk_window_get_state(gtk_widget_get_window(window->gtk_widget())) & GDK_WINDOW_STATE_ICONIFIED);
    }));
    // Has an effect only if the window no longer takes itself for minimized.
    window->set_minimized(true);
    EXPECT_TRUE(has_state(*window, "_NET_WM_STATE_HIDDEN"));
}

TEST_F(WindowState, KeepAboveAndSkipTaskbarReachTheWindowManager) {
    PlatformWindowAttributes p;
    p.skip_taskbar = true;
    auto window = Window::create(rig.loop.window_target(), {}, p);
    ASSERT_TRUE(window);
    EXPECT_TRUE(has_state(*window, "_NET_WM_STATE_SKIP_TASKBAR"));
    window->set_always_on_top(true);
    EXPECT_TRUE(has_state(*window, "_NET_WM_STATE_ABOVE"));
    window->set_always_on_top(false);
    EXPECT_TRUE(lacks_state(*window, "_NET_WM_STATE_ABOVE"));
}

TEST_F(WindowState, BorderlessFullscreenUnderAWindowManager) {
    WindowAttributes a;
    a.inner_size = PhysicalSize{300, 200};
    a.position = PhysicalPosition{1400, 100};
    auto window = Window::create(rig.loop.window_target(), a);
    ASSERT_TRUE(window);
    // Without a named monitor the window covers the one the server has it on: the manager has
    // it on the second monitor first.
    const auto placed = [&] {
        const std::string geometry = x_client().request("geometry " + id_text(*window));
        // WM_STATE 1 is the normal state, set once the manager handles the window. The "-" test
        // must precede `stoi`, which throws on it; `stoi` reads just the leading x, 1400 from
        // "1400 100 300 200".
        return x_client().request("cardinals " + id_text(*window) + " WM_STATE").starts_with("1") &&
               geometry != "-" && std::stoi(geometry) >= 1280;
    };
    ASSERT_TRUE(eventually(placed)) << x_client().request("geometry " + id_text(*window));
    window->set_fullscreen(fullscreen::Borderless{});
    // Do not settle between the request and this wait: settling would consume the event, and the
    // wait would run to its limit.
    ASSERT_TRUE(rig.run_until_event(window->id(), "FullscreenChanged(true)"));
    EXPECT_TRUE(eventually([&] { return x_client().request("geometry " + id_text(*window)) == "1280 0 1024 768"; }))
        << x_client().request("geometry " + id_text(*window));
    window->set_fullscreen(std::nullopt);
    ASSERT_TRUE(rig.run_until_event(window->id(), "FullscreenChanged(false)"));
    EXPECT_TRUE(eventually([&] { return size_of(*window) == "300 200"; })) << size_of(*window);
}

TEST_F(WindowState, BorderlessFullscreenAskedBeforeTheManagerHasPlacedTheWindow) {
    struct Case {
        std::string name;
        PhysicalPosition position;
        fullscreen::Borderless mode;
        std::string geometry;
    };
    // x 100 lies on QA-1, so covering QA-3 proves the name decided; x 1400 lies on QA-2, which
    // starts at 1280.
    const std::vector<Case> cases{
        {"a named monitor wins over the one the window is on", {100, 100}, {MonitorHandle("QA-3")}, "2304 0 800 600"},
        {"without one, the monitor the window asked for", {1400, 100}, {}, "1280 0 1024 768"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowAttributes a;
        a.inner_size = PhysicalSize{300, 200};
        a.position = c.position;
        auto window = Window::create(rig.loop.window_target(), a);
        ASSERT_TRUE(window);
        // Asked at once, before the manager has placed (or even taken in) the window.
        window->set_fullscreen(c.mode);
        ASSERT_TRUE(rig.run_until_event(window->id(), "FullscreenChanged(true)"));
        EXPECT_TRUE(eventually([&] { return x_client().request("geometry " + id_text(*window)) == c.geometry; }))
            << x_client().request("geometry " + id_text(*window));
        window->set_fullscreen(std::nullopt);
        ASSERT_TRUE(rig.run_until_event(window->id(), "FullscreenChanged(false)"));
        // The size from the attributes must survive even though fullscreen was asked before the
        // window was placed.
        EXPECT_TRUE(eventually([&] { return size_of(*window) == "300 200"; })) << size_of(*window);
    }
}

}  // namespace
}  // namespace quenda::window_system
