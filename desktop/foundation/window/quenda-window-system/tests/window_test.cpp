#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/log_capture.hpp>
#include <quenda/window_system/monitor.hpp>
#include <quenda/window_system/window.hpp>

#include "window_rig.hpp"

#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

// GDK keeps the copy of a region of a window that another client destroyed, whose stack the fast
// unwinder cuts at the copy.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:cairo_region_copy\n"; }

namespace quenda::window_system {
namespace {

using testing::id_text;
using testing::LoopRig;
using testing::x_client;

std::string geometry(const Window& w) { return x_client().request("geometry " + id_text(w)); }
std::string size_of(const Window& w) {
    const std::string g = geometry(w);
    auto second = g.find(' ', g.find(' ') + 1);
    return g.substr(second + 1);
}

std::expected<Window, OsError> make(LoopRig& rig, WindowAttributes a = {}, PlatformWindowAttributes p = {}) {
    return Window::create(rig.loop.window_target(), std::move(a), std::move(p));
}

TEST(Window, DefaultsMakeAVisibleDecoratedResizableWindow) {
    LoopRig rig;
    auto window = make(rig);
    ASSERT_TRUE(window) << window.error().to_string();
    rig.settle();
    EXPECT_EQ(x_client().request("mapped " + id_text(*window)), "yes");
    EXPECT_EQ(size_of(*window), "800 600");
    EXPECT_EQ(x_client().request("text " + id_text(*window) + " WM_NAME"), "orvo window");
    EXPECT_EQ(x_client().request("text " + id_text(*window) + " WM_CLASS"), "Window Class|Window Class|");
    const std::uint32_t flags = window->flags();
    EXPECT_TRUE(flags & VISIBLE);
    EXPECT_TRUE(flags & DECORATIONS);
    EXPECT_TRUE(flags & RESIZABLE);
    EXPECT_TRUE(flags & ON_TASKBAR);
    EXPECT_EQ(window->inner_size(), (PhysicalSize{800, 600}));
    EXPECT_EQ(window->scale_factor(), 1.0);
}

TEST(Window, ASizeAboveTheMaximumIsReduced) {
    LoopRig rig;
    WindowAttributes a;
    a.inner_size = LogicalSize{900, 700};
    a.size_constraints.max_width = LogicalPixels{500};
    a.size_constraints.max_height = PhysicalPixels{400};
    auto window = make(rig, a);
    ASSERT_TRUE(window);
    rig.settle();
    EXPECT_EQ(size_of(*window), "500 400");
}

TEST(Window, AnInvisibleWindowStaysUnmapped) {
    LoopRig rig;
    WindowAttributes a;
    a.visible = false;
    a.focused = false;
    auto window = make(rig, a);
    ASSERT_TRUE(window);
    rig.settle();
    EXPECT_EQ(x_client().request("mapped " + id_text(*window)), "no");
    EXPECT_TRUE(window->flags() & DONT_FOCUS);
    EXPECT_FALSE(window->flags() & VISIBLE);
}

TEST(Window, ReportsResizesMovesCloseRequestsAndDestruction) {
    LoopRig rig;
    auto window = make(rig);
    ASSERT_TRUE(window);
    const WindowId id = window->id();
    rig.settle();
    window->set_inner_size(PhysicalSize{640, 480});
    ASSERT_TRUE(rig.run_until_event(id, "Resized(640x480)"));
    window->set_outer_position(PhysicalPosition{100, 50});
    ASSERT_TRUE(rig.run_until_event(id, "Moved(100,50)"));
    EXPECT_EQ(geometry(*window), "100 50 640 480");

    x_client().request("delete " + id_text(*window));
    ASSERT_TRUE(rig.run_until_event(id, "CloseRequested"));
    rig.settle();
    EXPECT_EQ(x_client().request("mapped " + id_text(*window)), "yes");

    { Window gone = std::move(*window); }
    ASSERT_TRUE(rig.run_until_event(id, "Destroyed"));
    // Told as the toolkit starts destroying the window: the server has it once the loop's
    // requests are through.
    rig.settle();
    EXPECT_EQ(x_client().request("mapped " + std::to_string(id)), "no");
}

TEST(Window, ADragInTheEdgeBandOfAnUndecoratedWindowResizesIt) {
    LoopRig rig;
    WindowAttributes a;
    a.decorations = false;
    a.inner_size = PhysicalSize{400, 300};
    a.position = PhysicalPosition{0, 0};
    auto window = make(rig, a);
    ASSERT_TRUE(window);
    const WindowId id = window->id();
    rig.settle();
    x_client().request("motion 396 150");
    x_client().request("press 1");
    ASSERT_TRUE(rig.run_until_event(id, "DecorationClicked"));
    x_client().request("motion 450 150");
    x_client().request("motion 500 150");
    x_client().request("release 1");
    ASSERT_TRUE(rig.run_until([&](const testing::SeenEvent& e) { return e.window == id && e.name.starts_with("Resized("); }));
    rig.settle();
    EXPECT_GT(window->inner_size().width, 400u);
    EXPECT_EQ(window->inner_size().height, 300u);
}

TEST(Window, OnlyTheWindowsThatAskAreRedrawnAtTheEndOfTheIteration) {
    LoopRig rig;
    auto asking = make(rig);
    auto quiet = make(rig);
    ASSERT_TRUE(asking && quiet);
    rig.settle();
    std::vector<std::string> seen;
    rig.loop.run([&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow& flow) {
        flow = control_flow::Wait{};
        if (auto* ne = std::get_if<events::NewEvents>(&e); ne && std::holds_alternative<wake::Startup>(ne->reason)) {
            asking->request_redraw();
            seen.push_back("NewEvents");
        } else if (std::holds_alternative<events::MainEventsCleared>(e)) {
            seen.push_back("MainEventsCleared");
        } else if (auto* redraw = std::get_if<events::RedrawRequested>(&e)) {
            seen.push_back(redraw->window == asking->id() ? "RedrawRequested(asking)" : "RedrawRequested(other)");
        } else if (std::holds_alternative<events::RedrawEventsCleared>(e)) {
            seen.push_back("RedrawEventsCleared");
            flow = control_flow::ExitLoop{0};
        }
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"NewEvents", "MainEventsCleared", "RedrawRequested(asking)",
                                              "RedrawEventsCleared"}));
}

TEST(Window, ContentProtectionMarksTheWindow) {
    LoopRig rig;
    WindowAttributes a;
    a.content_protection = true;
    auto window = make(rig, a);
    ASSERT_TRUE(window);
    rig.settle();
    EXPECT_EQ(x_client().request("cardinals " + id_text(*window) + " _QUENDA_EXCLUDE_FROM_CAPTURE"), "1");
}

TEST(Window, AChildWithAMenuIsMadeWithAWarning) {
    LoopRig rig;
    auto parent_window = make(rig);
    ASSERT_TRUE(parent_window);
    quenda::testing::LogCapture logs;
    PlatformWindowAttributes p;
    p.parent = parent::ChildOf{parent_window->id()};
    p.menu = 1;
    auto child = make(rig, {}, p);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->flags() & CHILD);
    EXPECT_TRUE(logs.contains(log::Level::Warn, kWindowTarget, "Setting a menu on a child window is unsupported"));
    rig.settle();
    EXPECT_EQ(x_client().request("cardinals " + id_text(*child) + " WM_TRANSIENT_FOR"), std::to_string(parent_window->id()));
}

TEST(Window, AMissingParentIsAnOsErrorAndNothingIsMade) {
    LoopRig rig;
    PlatformWindowAttributes p;
    p.parent = parent::OwnedBy{12345};
    auto window = make(rig, {}, p);
    ASSERT_FALSE(window);
    EXPECT_TRUE(window.error().to_string().starts_with("os error at window.cpp:")) << window.error().to_string();
    EXPECT_TRUE(window.error().to_string().ends_with(": the owner window does not exist"));
}

TEST(Window, AWindowIconReachesTheServer) {
    LoopRig rig;
    auto icon = Icon::from_rgba({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0}, 2, 2);
    ASSERT_TRUE(icon);
    WindowAttributes a;
    a.window_icon = *icon;
    auto window = make(rig, a);
    ASSERT_TRUE(window);
    rig.settle();
    // Width, height, then ARGB pixels.
    EXPECT_EQ(x_client().request("cardinals " + id_text(*window) + " _NET_WM_ICON"),
              "2 2 4294901760 4278255360 4278190335 0");
}

TEST(Window, WithoutADisplayTheLoopRunsAndCreationIsAnOsError) {
    // A fresh process, so that GTK has not met a display yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            EventLoop<int> loop;
            auto window = Window::create(loop.window_target(), {});
            const bool refused = !window && window.error().to_string().ends_with(": cannot open the X display");
            const int code = loop.run([](LoopEvent<int>&, const LoopWindowTarget&, ControlFlow& flow) {
                flow = control_flow::ExitLoop{3};
            });
            std::_Exit(refused && code == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------------ X errors

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// A request about the window that fails (it is gone), and the wait for the server's answer.
void map_gone(unsigned long xid) {
    XMapWindow(x_display(), xid);
    XSync(x_display(), False);
}

// A window another client destroyed ends nothing: requests made about it afterwards fail
// without a trap or within one, a trap about other requests still covers theirs, the destroy is
// said once, and the next window works.
TEST(XErrors, AWindowAnotherClientDestroyedEndsNothingElse) {
    LoopRig rig;
    auto window = make(rig);
    ASSERT_TRUE(window);
    const WindowId id = window->id();
    rig.settle();
    quenda::testing::LogCapture logs;
    x_client().request("close " + id_text(*window));
    ASSERT_TRUE(rig.run_until_event(id, "Destroyed"));

    map_gone(id);
    map_gone(id);
    // An error that comes in while a trap is pushed for later requests (GDK's trap would take
    // it as its own program's fault and end the program).
    XMapWindow(x_display(), id);
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    XSync(x_display(), False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    // One within a trap is kept from the trap too: there is nothing left of the window to mend.
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    XMapWindow(x_display(), id);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk_display_get_default()), Success);
    // A trap hears of the errors about any other window, also when popped before its error comes.
    const unsigned long elsewhere = x_client().window("Elsewhere", 0, 0, 10, 10);
    x_client().request("close " + std::to_string(elsewhere));
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    XMapWindow(x_display(), elsewhere);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk_display_get_default()), BadWindow);
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    XMapWindow(x_display(), elsewhere);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    XSync(x_display(), False);

    const auto warned = logs.matching("Another X client destroyed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    std::ostringstream expected;
    expected << "Another X client destroyed the window 0x" << std::hex << id << ": the errors its requests meet are let pass";
    EXPECT_EQ(warned[0].text, expected.str());
    auto next = make(rig);
    ASSERT_TRUE(next);
    rig.settle();
    EXPECT_EQ(x_client().request("mapped " + id_text(*next)), "yes");
}

// What the toolkit and cairo make on a window before they hear of its end: a pixmap, a GC on
// it and a fill, a child window, cairo's drawing through a surface made on the window (a pixmap
// and the RENDER pictures on both). Each request about the window fails, and so does each
// request about what those failed to make; none ends the program.
TEST(XErrors, WhatRequestsMakeOnAWindowAnotherClientDestroyedEndsNothing) {
    const std::vector<std::pair<std::string, std::function<void(Display*, ::Window)>>> cases = {
        {"a pixmap, a GC on it and a fill",
         [](Display* display, ::Window gone) {
             const Pixmap pixmap = XCreatePixmap(display, gone, 8, 8, 24);
             GC gc = XCreateGC(display, pixmap, 0, nullptr);
             XFillRectangle(display, pixmap, gc, 0, 0, 4, 4);
             XFreeGC(display, gc);
             XFreePixmap(display, pixmap);
         }},
        {"a child window",
         [](Display* display, ::Window gone) {
             const ::Window child = XCreateSimpleWindow(display, gone, 0, 0, 4, 4, 0, 0, 0);
             XMapWindow(display, child);
             XDestroyWindow(display, child);
         }},
        {"cairo's drawing through a surface like the window's",
         [](Display* display, ::Window gone) {
             cairo_surface_t* window = cairo_xlib_surface_create(display, gone, DefaultVisual(display, DefaultScreen(display)), 10, 10);
             cairo_surface_t* buffer = cairo_surface_create_similar(window, CAIRO_CONTENT_COLOR_ALPHA, 8, 8);
             cairo_t* into_buffer = cairo_create(buffer);
             cairo_set_source_rgb(into_buffer, 1, 0, 0);
             cairo_paint(into_buffer);
             cairo_destroy(into_buffer);
             cairo_t* into_window = cairo_create(window);
             cairo_set_source_surface(into_window, buffer, 0, 0);
             cairo_paint(into_window);
             cairo_destroy(into_window);
             cairo_surface_destroy(buffer);
             cairo_surface_flush(window);
             cairo_surface_destroy(window);
         }},
    };
    LoopRig rig;
    for (const auto& [what, made_on] : cases) {
        SCOPED_TRACE(what);
        auto window = make(rig);
        ASSERT_TRUE(window);
        const WindowId id = window->id();
        rig.settle();
        x_client().request("close " + id_text(*window));
        ASSERT_TRUE(rig.run_until_event(id, "Destroyed"));
        made_on(x_display(), id);
        XSync(x_display(), False);
    }
    auto next = make(rig);
    ASSERT_TRUE(next);
    rig.settle();
    EXPECT_EQ(x_client().request("mapped " + id_text(*next)), "yes");
}

// Any other error without a trap still ends the program as GDK's handling does: one about a
// window this program destroyed itself, about another client's window, or about a pixmap this
// program freed itself once another client has destroyed one of its windows (what a destroy
// takes is told apart from what the program let go of).
TEST(XErrors, AnyOtherErrorStillEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::pair<std::string, std::function<unsigned long(LoopRig&)>>> cases = {
        {"destroyed by this program",
         [](LoopRig& rig) -> unsigned long {
             auto window = make(rig);
             if (!window) return 0;
             const WindowId id = window->id();
             { Window gone = std::move(*window); }
             rig.settle();
             return id;
         }},
        {"another client's",
         [](LoopRig&) -> unsigned long {
             const unsigned long elsewhere = x_client().window("Elsewhere", 0, 0, 10, 10);
             x_client().request("close " + std::to_string(elsewhere));
             return elsewhere;
         }},
        // Once another client has destroyed one of this program's windows too.
        {"a pixmap this program freed itself",
         [](LoopRig& rig) -> unsigned long {
             auto window = make(rig);
             if (!window) return 0;
             const WindowId id = window->id();
             rig.settle();
             x_client().request("close " + id_text(*window));
             if (!rig.run_until_event(id, "Destroyed")) return 0;
             const Pixmap pixmap = XCreatePixmap(x_display(), DefaultRootWindow(x_display()), 8, 8, 24);
             XFreePixmap(x_display(), pixmap);
             XSync(x_display(), False);
             return pixmap;
         }},
    };
    for (const auto& [name, gone] : cases) {
        EXPECT_EXIT(
            {
                LoopRig rig;
                // GTK starts with the first window.
                auto first = make(rig);
                rig.settle();
                map_gone(gone(rig));
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(1), "received an X Window System error")
            << name;
    }
}

// ------------------------------------------------------------------ monitors

TEST(Monitors, ThreeMonitorsInServerOrderOnePrimary) {
    testing::x_server();
    auto monitors = available_monitors();
    ASSERT_EQ(monitors.size(), 3u);
    EXPECT_EQ(monitors[0].name(), "QA-1");
    EXPECT_EQ(monitors[1].name(), "QA-2");
    EXPECT_EQ(monitors[2].name(), "QA-3");
    int primaries = 0;
    for (auto& m : monitors) primaries += get_monitor_info(m)->primary ? 1 : 0;
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(primary_monitor(), monitors[0]);
    EXPECT_EQ(monitors[1].position(), (PhysicalPosition{1280, 0}));
    EXPECT_EQ(monitors[2].size(), (PhysicalSize{800, 600}));
    // Without a window manager there is no work area: the monitor is the work area.
    EXPECT_EQ(get_monitor_info(monitors[1])->work, (MonitorRect{1280, 0, 2304, 768}));
}

TEST(Monitors, AGoneMonitorReportsNothingWithAWarning) {
    testing::x_server();
    quenda::testing::LogCapture logs;
    MonitorHandle gone("QA-9");
    EXPECT_EQ(gone.position(), (PhysicalPosition{0, 0}));
    EXPECT_EQ(gone.size(), (PhysicalSize{0, 0}));
    EXPECT_EQ(logs.matching("QA-9").size(), 2u);
    EXPECT_EQ(monitor_rect(gone), MonitorRect{});
}

TEST(Monitors, AnOffScreenWindowIsOnTheNearestMonitor) {
    LoopRig rig;
    WindowAttributes a;
    a.inner_size = PhysicalSize{200, 100};
    a.position = PhysicalPosition{1400, 100};
    auto window = make(rig, a);
    ASSERT_TRUE(window);
    rig.settle();
    EXPECT_EQ(window->current_monitor().id(), "QA-2");
    window->set_outer_position(PhysicalPosition{6000, 100});
    ASSERT_TRUE(rig.run_until_event(window->id(), "Moved(6000,100)"));
    EXPECT_EQ(window->current_monitor().id(), "QA-3");
}

// ------------------------------------------------------------------ fullscreen without a window manager

// The event that tells a window of the size in a geometry "x y width height".
std::string resized_event(const std::string& geometry) {
    std::istringstream in(geometry);
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    in >> x >> y >> width >> height;
    return "Resized(" + std::to_string(width) + "x" + std::to_string(height) + ")";
}

// A 300x200 window placed at `position`.
std::expected<Window, OsError> make_placed(LoopRig& rig, PhysicalPosition position) {
    WindowAttributes a;
    a.inner_size = PhysicalSize{300, 200};
    a.position = position;
    return make(rig, a);
}

// Each change is told once the server has the window's new geometry, the display mode first
// when it changes; leaving fullscreen restores the window's own placement and the display mode,
// from whichever fullscreen it was in last. The toolkit lays out a size it has been told of only
// at its next frame and holds a new request of its own until then, and it asks for no size it
// believes the window has: a change asked in either moment still reaches the server first.
TEST(Fullscreen, CoversItsMonitorThenRestoresThePlacementAndTheDisplayMode) {
    // When the change is asked for: before the window is on the server, once it is there, or
    // once the toolkit has taken in a size the window was just given (a resize to `resized`).
    enum class Enter { AtOnce, Settled, AfterAResizeIsTaken };
    // When fullscreen is left: once the change is told, or once the toolkit has taken in the
    // covering size too.
    enum class Leave { Told, AfterTheCoveringIsTaken };
    struct Case {
        std::string name;
        PhysicalPosition placed;  // where the 300x200 window is before
        Enter enter;
        Leave leave;
        Fullscreen mode;
        std::string covering;             // its geometry in that mode
        std::uint32_t flag;               // the flag the mode sets
        std::optional<std::string> crtc;  // the display mode it sets, when it sets one
        // A second mode asked for while in the first, and the geometry it gives.
        std::optional<Fullscreen> then = std::nullopt;
        std::string then_covering = {};
    };
    const fullscreen::Exclusive exclusive{VideoMode{800, 600, 24, 60, MonitorHandle("QA-1")}};
    const PhysicalSize resized{400, 300};
    const std::vector<Case> cases{
        {"borderless on the monitor it is on", PhysicalPosition{1300, 40}, Enter::Settled, Leave::Told,
         fullscreen::Borderless{}, "1280 0 1024 768", BORDERLESS_FULLSCREEN, std::nullopt},
        {"left once the covering is taken in", PhysicalPosition{1300, 40}, Enter::Settled,
         Leave::AfterTheCoveringIsTaken, fullscreen::Borderless{}, "1280 0 1024 768", BORDERLESS_FULLSCREEN,
         std::nullopt},
        {"entered once a resize is taken in", PhysicalPosition{1300, 40}, Enter::AfterAResizeIsTaken, Leave::Told,
         fullscreen::Borderless{}, "1280 0 1024 768", BORDERLESS_FULLSCREEN, std::nullopt},
        {"a named monitor wins over the one it is on", PhysicalPosition{100, 40}, Enter::AtOnce, Leave::Told,
         fullscreen::Borderless{MonitorHandle("QA-3")}, "2304 0 800 600", BORDERLESS_FULLSCREEN, std::nullopt},
        {"exclusive switches the display mode", PhysicalPosition{40, 40}, Enter::AtOnce, Leave::Told, exclusive,
         "0 0 800 600", EXCLUSIVE_FULLSCREEN, "800x600"},
        {"a fullscreen changed for another", PhysicalPosition{40, 40}, Enter::AtOnce, Leave::Told,
         fullscreen::Borderless{MonitorHandle("QA-3")}, "2304 0 800 600", BORDERLESS_FULLSCREEN, std::nullopt, exclusive,
         "0 0 800 600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig;
        auto window = make_placed(rig, c.placed);
        ASSERT_TRUE(window);
        const WindowId id = window->id();
        PhysicalSize size{300, 200};
        if (c.enter != Enter::AtOnce) rig.settle();
        if (c.enter == Enter::AfterAResizeIsTaken) {
            size = resized;
            window->set_inner_size(size);
            ASSERT_TRUE(rig.run_until_event(id, "Resized(400x300)"));
        }
        const std::string placement = std::to_string(c.placed.x) + " " + std::to_string(c.placed.y) + " " +
                                      std::to_string(size.width) + " " + std::to_string(size.height);
        const std::string crtc = x_client().request("crtc");
        window->set_fullscreen(c.mode);
        ASSERT_TRUE(rig.run_until_event(id, "FullscreenChanged(true)"));
        EXPECT_EQ(geometry(*window), c.covering);
        EXPECT_TRUE(window->flags() & c.flag);
        EXPECT_EQ(x_client().request("crtc"), c.crtc.value_or(crtc));
        if (c.leave == Leave::AfterTheCoveringIsTaken) {
            const std::string told = resized_event(c.covering);
            if (std::ranges::count(rig.names_for(id), told) == 0) {
                ASSERT_TRUE(rig.run_until_event(id, told));
            }
        }
        if (c.then) {
            window->set_fullscreen(*c.then);
            ASSERT_TRUE(rig.settle_until([&] { return geometry(*window) == c.then_covering; })) << geometry(*window);
        }
        window->set_fullscreen(std::nullopt);
        ASSERT_TRUE(rig.run_until_event(id, "FullscreenChanged(false)"));
        EXPECT_EQ(x_client().request("crtc"), crtc);
        EXPECT_EQ(geometry(*window), placement);
        EXPECT_FALSE(window->flags() & (BORDERLESS_FULLSCREEN | EXCLUSIVE_FULLSCREEN));
        const auto names = rig.names_for(id);
        EXPECT_EQ(std::ranges::count(names, "FullscreenChanged(true)"), c.then ? 2 : 1);
        EXPECT_EQ(std::ranges::count(names, "FullscreenChanged(false)"), 1);
    }
}

// Changes asked one after another on the loop thread, before any answer of the server is read:
// each is told once the server has its geometry, and in the order asked.
TEST(Fullscreen, ChangesAskedBackToBackAreEachToldWithTheirGeometry) {
    LoopRig rig;
    auto window = make_placed(rig, PhysicalPosition{1300, 40});
    ASSERT_TRUE(window);
    const WindowId id = window->id();
    rig.settle();
    const std::string placement = "1300 40 300 200";
    const std::string covering = "1280 0 1024 768";
    std::vector<std::string> told;
    for (int round = 0; round < 2; ++round) {
        window->set_fullscreen(fullscreen::Borderless{});
        told.push_back("FullscreenChanged(true)");
        EXPECT_EQ(geometry(*window), covering) << "round " << round;
        window->set_fullscreen(std::nullopt);
        told.push_back("FullscreenChanged(false)");
        EXPECT_EQ(geometry(*window), placement) << "round " << round;
    }
    int seen = 0;
    ASSERT_TRUE(rig.run_until([&](const testing::SeenEvent& e) {
        return e.window == id && e.name.starts_with("FullscreenChanged(") && ++seen == 4;
    }));
    std::vector<std::string> names = rig.names_for(id);
    std::erase_if(names, [](const std::string& n) { return !n.starts_with("FullscreenChanged("); });
    EXPECT_EQ(names, told);
    rig.settle();
    EXPECT_EQ(geometry(*window), placement);
    EXPECT_EQ(window->inner_size(), (PhysicalSize{300, 200}));
}

TEST(Fullscreen, AMonitorThatHasGoneIsRefusedAndTheWindowStaysAsItWas) {
    struct Case {
        Fullscreen mode;
        std::string error;
    };
    const std::vector<Case> cases{
        {fullscreen::Borderless{MonitorHandle("QA-9")}, "Monitor QA-9 is no longer connected"},
        {fullscreen::Exclusive{VideoMode{800, 600, 24, 60, MonitorHandle("QA-9")}},
         "Failed to set the display mode: no monitor QA-9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        LoopRig rig;
        auto window = make_placed(rig, PhysicalPosition{60, 50});
        ASSERT_TRUE(window);
        const WindowId id = window->id();
        // A shown window has its first geometry on the server.
        ASSERT_EQ(geometry(*window), "60 50 300 200");
        const std::string crtc = x_client().request("crtc");
        quenda::testing::LogCapture logs;
        window->set_fullscreen(c.mode);
        EXPECT_TRUE(logs.contains(log::Level::Error, kWindowTarget, c.error));
        EXPECT_EQ(window->fullscreen(), std::nullopt);
        EXPECT_FALSE(window->flags() & (BORDERLESS_FULLSCREEN | EXCLUSIVE_FULLSCREEN));
        // The next request is served from the window as it was: covering a monitor and back
        // to its own place, with nothing told of the refused one.
        window->set_fullscreen(fullscreen::Borderless{MonitorHandle("QA-2")});
        ASSERT_TRUE(rig.run_until_event(id, "FullscreenChanged(true)"));
        EXPECT_EQ(geometry(*window), "1280 0 1024 768");
        window->set_fullscreen(std::nullopt);
        ASSERT_TRUE(rig.run_until_event(id, "FullscreenChanged(false)"));
        EXPECT_EQ(geometry(*window), "60 50 300 200");
        EXPECT_EQ(x_client().request("crtc"), crtc);
        const auto names = rig.names_for(id);
        EXPECT_EQ(std::ranges::count(names, "FullscreenChanged(true)"), 1);
    }
}

// ------------------------------------------------------------------ settings: theme, then scale

TEST(Settings, ADarkThemeNameChangesWindowsWithoutAPreference) {
    LoopRig rig;
    x_client().request("xsettings 1 Adwaita");
    rig.settle();
    auto follows = make(rig);
    WindowAttributes a;
    a.preferred_theme = Theme::Light;
    auto keeps = make(rig, a);
    ASSERT_TRUE(follows && keeps);
    EXPECT_EQ(follows->theme(), Theme::Light);
    x_client().request("xsettings 1 Adwaita-dark");
    ASSERT_TRUE(rig.run_until_event(follows->id(), "ThemeChanged(Dark)"));
    rig.settle();
    EXPECT_EQ(follows->theme(), Theme::Dark);
    EXPECT_EQ(keeps->theme(), Theme::Light);
    EXPECT_TRUE(rig.names_for(keeps->id()).empty() ||
                std::ranges::none_of(rig.names_for(keeps->id()), [](const std::string& n) { return n.starts_with("Theme"); }));
    // A high-contrast theme is light, whatever its name says.
    x_client().request("xsettings 1 HighContrast-dark");
    ASSERT_TRUE(rig.run_until_event(follows->id(), "ThemeChanged(Light)"));
    x_client().request("xsettings 1 Adwaita");
    rig.settle();
    EXPECT_EQ(follows->theme(), Theme::Light);
}

TEST(Settings, DoublingTheScaleDoublesTheWindowUnlessTheHandlerSaysOtherwise) {
    LoopRig rig;
    auto plain = make(rig);
    auto overwritten = make(rig);
    ASSERT_TRUE(plain && overwritten);
    const WindowId plain_id = plain->id();
    const WindowId other_id = overwritten->id();
    rig.settle();
    x_client().request("xsettings 2 Adwaita");
    int scaled = 0;
    ASSERT_TRUE(rig.run_until(
        [&](const testing::SeenEvent& e) { return e.name == "ScaleChanged(2.000000)" && ++scaled == 2; },
        [&](LoopEvent<int>& e, const LoopWindowTarget&, ControlFlow&) {
            auto* w = std::get_if<events::Window>(&e);
            if (!w || w->window != other_id) return;
            if (auto* scale = std::get_if<window_events::ScaleChanged>(&w->event)) {
                EXPECT_EQ(scale->new_inner_size, (PhysicalSize{1600, 1200}));
                scale->new_inner_size = PhysicalSize{1000, 700};
            }
        }));
    // GTK gives a window its new size at its next frame.
    EXPECT_TRUE(rig.settle_until([&] { return size_of(*plain) == "1600 1200"; })) << size_of(*plain);
    EXPECT_TRUE(rig.settle_until([&] { return size_of(*overwritten) == "1000 700"; })) << size_of(*overwritten);
    EXPECT_EQ(plain->scale_factor(), 2.0);
    x_client().request("xsettings 1 Adwaita");
    ASSERT_TRUE(rig.run_until_event(plain_id, "ScaleChanged(1.000000)"));
}

}  // namespace
}  // namespace quenda::window_system
