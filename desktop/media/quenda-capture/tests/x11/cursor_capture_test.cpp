#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <quenda/capture/screen_source.hpp>
#include <quenda/capture/x11_testing.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/xvfb.hpp>

#include "x11/cursor_capture.hpp"
#include "wait.hpp"

namespace quenda::capture {
namespace {

using namespace std::chrono_literals;
using x11::testing::next;
using quenda::testing::XClient;
using quenda::testing::Xvfb;

struct Expected {
    std::string source;
    float x, y, width, height;
    std::uint8_t cursor, kind;
};

void expect_event(const std::optional<CursorCaptureEvent>& event, const Expected& e) {
    ASSERT_TRUE(event) << "no event, expected one on " << e.source;
    EXPECT_EQ(event->source->id(), e.source);
    EXPECT_EQ(event->x, e.x);
    EXPECT_EQ(event->y, e.y);
    EXPECT_EQ(event->width, e.width);
    EXPECT_EQ(event->height, e.height);
    EXPECT_EQ(event->cursor, e.cursor);
    EXPECT_EQ(event->kind, e.kind);
}

TEST(CursorCapture, RawInputBecomesEventsOverTheFirstAreaThatHoldsTheCursor) {
    Xvfb::shared();
    XClient client;
    const auto hand = client.window("Hand", 700, 50, 100, 100);
    ASSERT_EQ(client.request("cursor " + std::to_string(hand) + " hand2"), "ok");
    auto sources = NativeScreenSource::enumerate();
    ASSERT_TRUE(sources);
    rt::ManualClock clock;
    testing::ScopedScreenCaptureClock scoped(clock);
    quenda::testing::LogCapture logs;

    // The window is listed before the monitor it lies on; the first monitor only through a
    // region of width 0, which never matches.
    CaptureConfiguration config;
    config.screens.push_back({x11::testing::find_source(*sources, std::to_string(hand)), std::nullopt, 30, false});
    config.screens.push_back({x11::testing::find_source(*sources, "QA-1"), quenda::capture::ScreenCaptureRegion{10, 20, 0, 300}, 30, false});
    config.screens.push_back({x11::testing::find_source(*sources, "QA-2"), std::nullopt, 30, false});
    auto [tx, rx] = rt::broadcast::channel<CursorCaptureEvent>(kCursorChannelCapacity);
    auto capture = x11::create_cursor_capture(config, tx);
    ASSERT_TRUE(capture);
    ASSERT_TRUE((*capture)->start());

    // The raw events are selected by the thread once started: move until the first arrives.
    std::optional<CursorCaptureEvent> first;
    for (int i = 0; i < 100 && !first; ++i) {
        ASSERT_EQ(client.request("motion 1000 " + std::to_string(200 + i % 2)), "ok");
        first = next(rx, 50ms);
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source->id(), "QA-2");
    EXPECT_EQ(first->x, 360.0f);
    EXPECT_EQ(first->kind, 2);
    // The thread handles inputs in order: once a press comes back, every earlier move of the
    // loop has been handled (and dropped by the throttle, the clock standing still).
    ASSERT_EQ(client.request("press 3"), "ok");
    EXPECT_EQ(next(rx)->kind, 0);
    ASSERT_EQ(client.request("release 3"), "ok");
    EXPECT_EQ(next(rx)->kind, 1);

    // Outside every area (the zero-width region): nothing, but the warning. The thread reads
    // the pointer when it handles an input, so the test waits for those warnings (one per
    // handled input) before moving on.
    const std::string warning =
        "Invalid region for cursor capture: ScreenCaptureRegion { x: 10, y: 20, width: 0, height: 300 }";
    const std::size_t handled = logs.matching(warning).size();
    EXPECT_GE(handled, 1u);
    clock.advance(30ms);
    ASSERT_EQ(client.request("motion 20 30"), "ok");
    ASSERT_EQ(client.request("press 1"), "ok");
    ASSERT_EQ(client.request("release 1"), "ok");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logs.matching(warning).size() < handled + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(logs.matching(warning).size(), handled + 3);
    clock.advance(30ms);
    ASSERT_EQ(client.request("motion 1000 210"), "ok");
    expect_event(next(rx), {"QA-2", 360, 210, 640, 360, 0, 2});

    // The middle button and the wheel give nothing; a move within 30 ms of the last is dropped;
    // the right button presses and releases.
    ASSERT_EQ(client.request("press 2"), "ok");
    ASSERT_EQ(client.request("release 2"), "ok");
    ASSERT_EQ(client.request("press 4"), "ok");
    ASSERT_EQ(client.request("release 4"), "ok");
    ASSERT_EQ(client.request("motion 1001 211"), "ok");
    ASSERT_EQ(client.request("press 3"), "ok");
    expect_event(next(rx), {"QA-2", 361, 211, 640, 360, 0, 0});
    ASSERT_EQ(client.request("release 3"), "ok");
    expect_event(next(rx), {"QA-2", 361, 211, 640, 360, 0, 1});

    // Over the window, listed first, with its named hand cursor.
    clock.advance(30ms);
    ASSERT_EQ(client.request("motion 750 100"), "ok");
    expect_event(next(rx), {std::to_string(hand), 50, 50, 100, 100, 4, 2});

    ASSERT_TRUE((*capture)->stop());
    EXPECT_FALSE(next(rx, 100ms)) << "nothing after the last input";
}

TEST(CursorCapture, ShapeNamesMapToTheirCodes) {
    struct Case {
        const char* name;
        std::uint8_t code;
    };
    for (auto [name, code] : {Case{"left_ptr", 0}, Case{"hand2", 4}, Case{"pointer", 4}, Case{"xterm", 2},
                              Case{"crosshair", 3}, Case{"fleur", 7}, Case{"ew-resize", 15}, Case{"ns-resize", 16},
                              Case{"nwse-resize", 17}, Case{"fd_double_arrow", 18}, Case{"not-allowed", 8},
                              Case{"watch", 10}, Case{"progress", 11}, Case{"help", 12}, Case{"", 0},
                              Case{"my-own-cursor", 0}})
        EXPECT_EQ(x11::cursor_shape(name), code) << name;
}

}  // namespace
}  // namespace quenda::capture
