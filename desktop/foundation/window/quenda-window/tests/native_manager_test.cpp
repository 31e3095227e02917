// The window manager on real windows: requests posted from another thread are carried out on
// X windows by the main thread's loop, and what happens to those windows comes back as events.

#include "native_rig.hpp"

#include <quenda/rt/mpsc.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/window/scaling.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace quenda::window {
namespace {

using quenda::log::Level;
using quenda::testing::LogCapture;
using testing::Driver;
using testing::eventually;
using testing::NativeRig;
using testing::x;

// An undecorated window ("Quenda") of the given size.
WindowOptions plain(double width = 400, double height = 300) {
    WindowOptions options;
    options.title.reset();
    options.size = LogicalSize{width, height};
    return options;
}

WindowOptions titled(const std::string& title) {
    WindowOptions options;
    options.title = title;
    options.size = LogicalSize{400, 300};
    return options;
}

std::string geometry(const std::string& xid) { return x("geometry " + xid); }
bool geometry_becomes(const std::string& xid, const std::string& expected) {
    return eventually([&] { return geometry(xid) == expected; });
}
std::vector<long> numbers(const std::string& text) {
    std::vector<long> out;
    std::istringstream in(text);
    for (long v = 0; in >> v;) out.push_back(v);
    return out;
}
// Field `index` of the window's geometry (x, y, width, height); -1 when it cannot be read.
long geometry_field(const std::string& xid, std::size_t index) {
    const auto values = numbers(geometry(xid));
    return index < values.size() ? values[index] : -1;
}

// Moves the held pointer to and fro about (x, y) until `done` holds or `limit` has passed. A
// drag follows the pointer only once its grab is in place, which on a loaded machine may take
// a while; the limit is time, not a count of moves.
bool wiggle_until(int x_to, int y_to, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int step = 0; std::chrono::steady_clock::now() < end; ++step) {
        x("motion " + std::to_string(x_to + step % 2 * 2) + " " + std::to_string(y_to + step % 2 * 2));
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// ------------------------------------------------------------------ requests

TEST(NativeManager, ShowAndHideMapAndUnmapTheWindowAndTellTheSubscribers) {
    NativeRig rig;
    rig.drive([](Driver& d) {
        const WindowId id = d.create(plain());
        ASSERT_EQ(id, 1u);
        const std::string xid = Driver::xid();
        EXPECT_TRUE(eventually([&] { return x("mapped " + xid) == "yes"; }));
        d.handle.hide(id);
        EXPECT_EQ(d.wait_for_event<events::WindowVisibilityChanged>(), (events::WindowVisibilityChanged{id, false}));
        EXPECT_TRUE(eventually([&] { return x("mapped " + xid) == "no"; }));
        d.handle.show(id);
        EXPECT_EQ(d.wait_for_event<events::WindowVisibilityChanged>(), (events::WindowVisibilityChanged{id, true}));
        EXPECT_TRUE(eventually([&] { return x("mapped " + xid) == "yes"; }));
    });
}

TEST(NativeManager, CloseDestroysTheXWindowAndIsAnsweredAlsoForAnIdNeverCreated) {
    NativeRig rig;
    rig.drive([](Driver& d) {
        const WindowId id = d.create(plain());
        const std::string xid = Driver::xid();
        d.handle.close(id);
        EXPECT_EQ(d.wait_for_event<events::WindowClosed>(), (events::WindowClosed{id}));
        EXPECT_TRUE(eventually([&] { return geometry(xid) == "-"; }));
        d.handle.close(77);
        EXPECT_EQ(d.wait_for_event<events::WindowClosed>(), (events::WindowClosed{77}));
        // The ids go on after a closed window.
        EXPECT_EQ(d.create(plain()), id + 1);
    });
}

TEST(NativeManager, ARequestForAnUnknownWindowIsOnlyAWarningWithTheId) {
    struct Case {
        WindowRequest request;
        std::string warning;
    };
    std::vector<Case> cases;
    cases.push_back({requests::ToggleMaximize{42}, "Requested maximize for unknown window id: 42"});
    cases.push_back({requests::StartDragging{42}, "Requested dragging for unknown window id: 42"});
    cases.push_back({requests::Show{42}, "Requested show for unknown window id: 42"});
    cases.push_back({requests::Hide{42}, "Requested hide for unknown window id: 42"});
    cases.push_back({requests::Minimize{42}, "Requested minimize for unknown window id: 42"});
    cases.push_back({requests::SetMinSize{1, 1, 42}, "Requested set min size for unknown window id: 42"});
    cases.push_back({requests::SetSize{1, 1, 42}, "Requested set size for unknown window id: 42"});
    cases.push_back({requests::SetPosition{WindowPosition{}, 42}, "Requested set position for unknown window id: 42"});
    cases.push_back({requests::SetTransparency{42, 0.5}, "Requested set transparency for unknown window id: 42"});
    cases.push_back({requests::Activate{42}, "Requested activate for unknown window id: 42"});
    NativeRig rig;
    LogCapture logs;
    rig.drive([&](Driver& d) {
        for (auto& c : cases) {
            logs.clear();
            d.post(std::move(c.request));
            ASSERT_TRUE(d.settle());
            EXPECT_EQ(logs.matching("unknown window id"),
                      (std::vector<quenda::testing::CapturedLog>{{Level::Warn, "quenda_window::manager", c.warning}}));
        }
        // A scale check for a window that does not exist is dropped without a word, and no
        // request above sent an event.
        logs.clear();
        d.post(requests::CheckWebviewScaling{42});
        ASSERT_TRUE(d.settle());
        EXPECT_TRUE(logs.matching("42").empty());
        EXPECT_FALSE(d.events.try_recv().has_value());
    });
}

TEST(NativeManager, SizesKeepANegativeDimensionAndMinimumsDefaultToTen) {
    NativeRig rig;
    rig.drive([](Driver& d) {
        const WindowId id = d.create(plain(1200, 600));
        const std::string xid = Driver::xid();
        ASSERT_TRUE(eventually([&] { return geometry(xid).ends_with(" 1200 600"); })) << geometry(xid);
        d.handle.set_size(id, 800, -1);
        EXPECT_TRUE(eventually([&] { return geometry(xid).ends_with(" 800 600"); })) << geometry(xid);
        d.post(requests::SetMinSize{-1, -1, id});
        // WM_NORMAL_HINTS: flags, x, y, width, height, min width, min height, ...
        EXPECT_TRUE(eventually([&] {
            const auto hints = numbers(x("cardinals " + xid + " WM_NORMAL_HINTS"));
            return hints.size() > 6 && (hints[0] & 16) && hints[5] == 10 && hints[6] == 10;
        })) << x("cardinals " + xid + " WM_NORMAL_HINTS");
        d.post(requests::SetMinSize{300, -1, id});
        EXPECT_TRUE(eventually([&] {
            const auto hints = numbers(x("cardinals " + xid + " WM_NORMAL_HINTS"));
            return hints.size() > 6 && hints[5] == 300 && hints[6] == 10;
        })) << x("cardinals " + xid + " WM_NORMAL_HINTS");
    });
}

TEST(NativeManager, PositionsFollowThePrimaryMonitorAndLeaveNoWindowOffTheDisplays) {
    struct Case {
        std::string name;
        WindowPosition position;
        std::string geometry;
        bool repositioned;
    };
    auto absolute = [](double px, double py, std::optional<WindowPosition> fallback = std::nullopt) {
        WindowPosition::Absolute a{px, py, nullptr};
        if (fallback) a.fallback = std::make_shared<const WindowPosition>(*fallback);
        return WindowPosition{a};
    };
    const std::vector<Case> cases{
        {"bottom right", WindowPosition{WindowPosition::Corner{WindowCorner::BottomRight}}, "1480 740 400 300", false},
        {"top left", WindowPosition{WindowPosition::Corner{WindowCorner::TopLeft}}, "40 40 400 300", false},
        {"top centre", WindowPosition{WindowPosition::TopCenter{}}, "760 0 400 300", false},
        {"on the second monitor", absolute(2000, 100), "2000 100 400 300", false},
        {"off every display", absolute(5000, 5000), "760 390 400 300", true},
        {"off with a fallback", absolute(-900, 5000, WindowPosition{WindowPosition::Corner{WindowCorner::TopLeft}}),
         "40 40 400 300", true},
        {"across both monitors", absolute(1700, 100), "760 390 400 300", true},
    };
    NativeRig rig;
    LogCapture logs;
    rig.drive([&](Driver& d) {
        const WindowId id = d.create(plain());
        const std::string xid = Driver::xid();
        for (const auto& c : cases) {
            logs.clear();
            d.handle.set_position(id, c.position);
            EXPECT_TRUE(geometry_becomes(xid, c.geometry)) << c.name << ": " << geometry(xid);
            ASSERT_TRUE(d.settle());
            EXPECT_EQ(logs.contains(Level::Warn, "quenda_window::window",
                                    "Window position is outside of any display, repositioning it..."),
                      c.repositioned)
                << c.name;
        }
    });
}

TEST(NativeManager, TransparencySetsTheWindowOpacity) {
    NativeRig rig;
    rig.drive([](Driver& d) {
        const WindowId id = d.create(plain());
        const std::string xid = Driver::xid();
        for (const auto& [transparency, alpha] : std::vector<std::pair<std::optional<double>, long>>{
                 {0.0, 255}, {1.0, 0}, {0.25, 191}, {std::nullopt, 255}, {-3.0, 255}, {7.0, 0}}) {
            d.handle.set_transparency(id, transparency);
            ASSERT_TRUE(d.settle());
            EXPECT_TRUE(eventually([&] {
                const auto values = numbers(x("cardinals " + xid + " _NET_WM_WINDOW_OPACITY"));
                return values.size() == 1 && values[0] == alpha * 0x01010101L;
            })) << transparency.value_or(-1) << ": " << x("cardinals " + xid + " _NET_WM_WINDOW_OPACITY");
        }
    });
}

// Counts the button presses that the loop takes from the X server, while it lives. Made and
// ended on the loop's thread; read from any.
class PressesReachingTheLoop {
public:
    PressesReachingTheLoop() { gdk_event_handler_set(&PressesReachingTheLoop::take, this, nullptr); }
    ~PressesReachingTheLoop() { gdk_event_handler_set(&PressesReachingTheLoop::pass, nullptr, nullptr); }
    PressesReachingTheLoop(const PressesReachingTheLoop&) = delete;
    PressesReachingTheLoop& operator=(const PressesReachingTheLoop&) = delete;

    [[nodiscard]] int count() const { return count_.load(); }

private:
    static void take(GdkEvent* event, gpointer self) {
        if (event->type == GDK_BUTTON_PRESS) ++static_cast<PressesReachingTheLoop*>(self)->count_;
        gtk_main_do_event(event);
    }
    static void pass(GdkEvent* event, gpointer) { gtk_main_do_event(event); }
    std::atomic<int> count_{0};
};

// The window manager moves the window ("_NET_WM_MOVERESIZE") while the button is held.
TEST(NativeManagerUnderOpenbox, StartDraggingMovesTheWindowWithTheHeldButton) {
    NativeRig rig;
    quenda::testing::Openbox openbox;
    LogCapture logs;
    PressesReachingTheLoop presses;
    rig.drive([&](Driver& d) {
        WindowOptions options = plain();
        options.position = WindowPosition{WindowPosition::Corner{WindowCorner::TopLeft}};
        const WindowId id = d.create(options);
        const std::string xid = Driver::xid();
        ASSERT_TRUE(geometry_becomes(xid, "40 40 400 300"));
        // A page asks for the drag once its press has reached the loop, and so does the test.
        // openbox holds a press on a window until it has handled it and only then hands it on:
        // a drag asked for before the window has its press lets go of nothing, and openbox,
        // taking the pointer for the move, finds the window holding it.
        x("motion 240 190");
        const int before = presses.count();
        x("press 1");
        ASSERT_TRUE(eventually([&] { return presses.count() > before; })) << "the press never reached the loop";
        d.post(requests::StartDragging{id});
        ASSERT_TRUE(d.settle());
        // openbox takes the move when it comes to the request: the pointer keeps moving until
        // the window follows.
        auto moved = [&] { return geometry_field(xid, 0) > 200; };
        EXPECT_TRUE(wiggle_until(440, 390, moved, std::chrono::seconds(20))) << geometry(xid);
        x("release 1");
        auto moved_far = [&](const events::WindowMoved& e) { return e.window == id && e.x > 200; };
        const bool seen = std::ranges::any_of(d.seen, [&](const ManagerEvent& e) {
            auto* m = std::get_if<events::WindowMoved>(&e);
            return m && moved_far(*m);
        });
        EXPECT_TRUE(seen || d.wait_for_event<events::WindowMoved>(moved_far));
    });
    EXPECT_TRUE(logs.matching("dragging").empty()) << logs.matching("dragging").front().text;
}

TEST(NativeManager, ExitEndsTheRunWithZeroAndLaterRequestsAreRefused) {
    NativeRig rig;
    LogCapture logs;
    EXPECT_EQ(rig.drive([](Driver&) {}), 0);
    rig.manager().handle().show(1);
    EXPECT_TRUE(logs.contains(Level::Info, "quenda_window::handle",
                              "failed to send packet to window manager event loop: Tried to wake up a closed `EventLoop`"));
}

// ------------------------------------------------------------------ creation

TEST(NativeManager, AWindowWithoutTitleIsUndecoratedTitledQuendaAnd800By600) {
    NativeRig rig;
    rig.drive([](Driver& d) {
        WindowOptions options;
        options.title.reset();
        options.exclude_from_capture = true;
        ASSERT_EQ(d.create(options), 1u);
        const std::string xid = Driver::xid();
        EXPECT_EQ(x("text " + xid + " WM_NAME"), "Quenda");
        EXPECT_TRUE(eventually([&] { return geometry(xid).ends_with(" 800 600"); })) << geometry(xid);
        // _MOTIF_WM_HINTS: decorations given, and none.
        const auto hints = numbers(x("cardinals " + xid + " _MOTIF_WM_HINTS"));
        ASSERT_GE(hints.size(), 3u);
        EXPECT_TRUE(hints[0] & 2);
        EXPECT_EQ(hints[2], 0);
        // The program's icon, 256 x 256, first in _NET_WM_ICON.
        const auto icon = numbers(x("cardinals " + xid + " _NET_WM_ICON"));
        ASSERT_GE(icon.size(), 2u);
        EXPECT_EQ(icon[0], 256);
        EXPECT_EQ(icon[1], 256);
        // Marked for capture tools.
        EXPECT_EQ(x("cardinals " + xid + " _QUENDA_EXCLUDE_FROM_CAPTURE"), "1");
        // A title gives the system frame: no hint takes the decorations away.
        ASSERT_NE(d.create(titled("Framed")), 0u);
        const auto framed = numbers(x("cardinals " + Driver::xid("Framed") + " _MOTIF_WM_HINTS"));
        EXPECT_TRUE(framed.size() < 3 || !(framed[0] & 2) || framed[2] != 0);
    });
}

// A press in the window's edge band held and moved; true when the width grew.
bool drag_edge(Driver& d, const std::string& xid) {
    (void)d;
    x("motion 437 190");  // 3 pixels inside the right edge of a window at (40, 40), 400 wide
    x("press 1");
    // The drag follows the pointer once the loop has seen the press: move until it has.
    const bool grew = wiggle_until(520, 190, [&] { return geometry_field(xid, 2) > 400; }, std::chrono::seconds(4));
    x("release 1");
    return grew;
}

TEST(NativeManager, TheEdgeBandResizesOnlyResizableUndecoratedWindows) {
    struct Case {
        std::string name;
        WindowOptions options;
        bool resizes;
    };
    std::vector<Case> cases{{"undecorated", plain(), true}, {"titled", titled("Framed"), false}};
    cases.push_back({"not resizable", plain(), false});
    cases.back().options.resizable = false;
    for (auto& c : cases) {
        c.options.position = WindowPosition{WindowPosition::Corner{WindowCorner::TopLeft}};
        NativeRig rig;
        rig.drive([&](Driver& d) {
            ASSERT_NE(d.create(c.options), 0u);
            const std::string xid = Driver::xid(c.options.title.value_or("Quenda"));
            ASSERT_TRUE(geometry_becomes(xid, "40 40 400 300")) << c.name << ": " << geometry(xid);
            EXPECT_EQ(drag_edge(d, xid), c.resizes) << c.name << ": " << geometry(xid);
        });
    }
}

// ------------------------------------------------------------------ under a window manager

std::string state_of(const std::string& xid) { return x("state " + xid); }
bool state_has(const std::string& xid, const std::string& atom) {
    return eventually([&] { return state_of(xid).find(atom) != std::string::npos; });
}

// openbox maximizes, minimizes, keeps above and activates.
TEST(NativeManagerUnderOpenbox, MaximizeMinimizeActivateAndKeepAbove) {
    NativeRig rig;
    quenda::testing::Openbox openbox;
    rig.drive([](Driver& d) {
        WindowOptions fixed_options = titled("Fixed");
        fixed_options.maximizable = false;
        const WindowId fixed = d.create(fixed_options);
        const WindowId alpha = d.create(titled("Alpha"));
        WindowOptions above = titled("Above");
        above.floating = true;
        ASSERT_NE(d.create(above), 0u);
        const std::string fixed_xid = Driver::xid("Fixed");
        const std::string alpha_xid = Driver::xid("Alpha");
        EXPECT_TRUE(state_has(Driver::xid("Above"), "_NET_WM_STATE_ABOVE"));
        // A maximize asked of a window that its toolkit does not yet know to be mapped only
        // marks it: both windows are managed (in the normal state) before they are asked.
        for (const std::string& xid : {fixed_xid, alpha_xid})
            ASSERT_TRUE(eventually([&] { return x("cardinals " + xid + " WM_STATE").starts_with("1"); }));
        ASSERT_TRUE(d.settle());

        d.post(requests::ToggleMaximize{fixed});
        d.post(requests::ToggleMaximize{alpha});
        EXPECT_TRUE(state_has(alpha_xid, "_NET_WM_STATE_MAXIMIZED_VERT")) << state_of(alpha_xid);
        EXPECT_EQ(state_of(fixed_xid).find("MAXIMIZED"), std::string::npos) << "not maximizable";
        d.post(requests::ToggleMaximize{alpha});
        EXPECT_TRUE(eventually([&] { return state_of(alpha_xid).find("MAXIMIZED") == std::string::npos; }));

        d.post(requests::Minimize{fixed});
        EXPECT_TRUE(state_has(fixed_xid, "_NET_WM_STATE_HIDDEN")) << state_of(fixed_xid);
        // A minimized window stays where it is; a visible one comes to the front.
        d.handle.activate(fixed);
        d.handle.activate(alpha);
        EXPECT_TRUE(eventually([&] { return x("active") == alpha_xid; })) << x("active");
        EXPECT_NE(state_of(fixed_xid).find("_NET_WM_STATE_HIDDEN"), std::string::npos);
    });
}

// ------------------------------------------------------------------ native events

TEST(NativeManager, MovesResizesAndCloseRequestsOfTheXClientBecomeEvents) {
    NativeRig rig;
    auto channel = rt::mpsc::unbounded_channel<WindowId>();
    auto checks = std::move(channel.second);
    rig.manager().use_scaling_manager(std::move(channel.first));
    rig.drive([&checks](Driver& d) {
        const WindowId id = d.create(plain());
        const std::string xid = Driver::xid();
        x("move " + xid + " 300 200");
        EXPECT_EQ(d.wait_for_event<events::WindowMoved>([](const auto& e) { return e.x == 300; }),
                  (events::WindowMoved{id, 300, 200}));
        x("resize " + xid + " 500 350");
        EXPECT_EQ(d.wait_for_event<events::WindowResized>([](const auto& e) { return e.width == 500; }),
                  (events::WindowResized{id, 500, 350}));
        // A scale check for the resized window.
        std::optional<WindowId> scheduled;
        EXPECT_TRUE(eventually([&] {
            for (auto next = checks.try_recv(); next; next = checks.try_recv()) scheduled = *next;
            return scheduled.has_value();
        }));
        EXPECT_EQ(scheduled, id);

        x("delete " + xid);
        EXPECT_EQ(d.wait_for_event<events::CloseWindowRequested>(), (events::CloseWindowRequested{id}));
        ASSERT_TRUE(d.settle());
        EXPECT_EQ(x("mapped " + xid), "yes");
    });
}

TEST(NativeManager, AScaleChangeItselfSendsNoResizeAndSchedulesNoCheck) {
    NativeRig rig;
    auto channel = rt::mpsc::unbounded_channel<WindowId>();
    auto checks = std::move(channel.second);
    rig.manager().use_scaling_manager(std::move(channel.first));
    x("xsettings 1 Adwaita");
    rig.drive([&checks](Driver& d) {
        const WindowId id = d.create(plain());
        const std::string xid = Driver::xid();
        ASSERT_TRUE(eventually([&] { return geometry(xid).ends_with(" 400 300"); }));
        ASSERT_TRUE(d.settle());
        while (checks.try_recv()) {
        }
        d.seen.clear();
        // The window keeps its logical size: its X window doubles, and only that resize is
        // reported and checked.
        x("xsettings 2 Adwaita");
        EXPECT_EQ(d.wait_for_event<events::WindowResized>(), (events::WindowResized{id, 400, 300}));
        EXPECT_TRUE(eventually([&] { return geometry(xid).ends_with(" 800 600"); })) << geometry(xid);
        ASSERT_TRUE(d.settle());
        std::size_t resized = 0;
        for (const auto& e : d.seen) resized += std::holds_alternative<events::WindowResized>(e) ? 1 : 0;
        EXPECT_EQ(resized, 1u);
        std::size_t scheduled = 0;
        while (checks.try_recv()) ++scheduled;
        EXPECT_EQ(scheduled, 1u);
        x("xsettings 1 Adwaita");
        EXPECT_TRUE(eventually([&] { return geometry(xid).ends_with(" 400 300"); })) << geometry(xid);
    });
}

// ------------------------------------------------------------------ staleness

TEST(NativeManager, StaleFrameRequestsAreDroppedAndReportedOnceAfterTenSeconds) {
    rt::ManualClock clock;
    NativeRig rig(clock);
    LogCapture logs;
    rig.drive([&](Driver& d) {
        // The loop counts the period from its start, which this script can otherwise overtake
        // (its clock moved on before the loop has begun).
        ASSERT_TRUE(d.settle());
        const rt::Instant start = clock.now();
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(d.proxy.send_event(TimedWindowRequest{requests::FramebuffersUpdated{}, clock.now() - std::chrono::milliseconds(101)}));
        clock.advance(std::chrono::seconds(3));
        ASSERT_TRUE(d.settle());
        EXPECT_TRUE(logs.matching("Skipped").empty());
        clock.advance(start + std::chrono::seconds(10) - clock.now());
        ASSERT_TRUE(d.settle());
        EXPECT_TRUE(logs.matching("Skipped").empty()) << "exactly ten seconds is not more than ten";
        clock.advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(d.settle());
        ASSERT_TRUE(d.settle());
        EXPECT_EQ(logs.matching("Skipped"),
                  (std::vector<quenda::testing::CapturedLog>{{Level::Warn, "quenda_window::manager", "Skipped 1000 window requests"}}));
        // A frame request 100 ms old is still carried out: nothing more is skipped.
        ASSERT_TRUE(d.proxy.send_event(TimedWindowRequest{requests::FramebuffersUpdated{}, clock.now() - std::chrono::milliseconds(100)}));
        ASSERT_TRUE(d.settle());
        clock.advance(std::chrono::seconds(11));
        ASSERT_TRUE(d.settle());
        EXPECT_EQ(logs.matching("Skipped").size(), 1u);
    });
}

}  // namespace
}  // namespace quenda::window
