// The headless window manager: requests posted before run() wait in the loop's queue, run()
// carries them out on this thread until Exit, and the records tell what a drawn window would
// have done.

#include <quenda/json/json.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/piped_child.hpp>
#include <quenda/window/manager.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <type_traits>
#include <utility>

namespace quenda::window {
namespace {

using quenda::log::Level;
using quenda::testing::LogCapture;

// The variable is held by a scoped object that ends with this function, so the backend has to be
// settled inside create(); tests can then run the loop with the environment back as it was.
WindowManager make_manager() {
    // No window is drawn, whichever window system the machine has.
    const quenda::testing::ScopedEnv headless{"QUENDA_WINDOW_BACKEND", "headless"};
    auto manager = WindowManager::create(false, "0.16.0");
    EXPECT_TRUE(manager) << manager.error().message();
    // The manager is moved out because the dereferenced local is an lvalue, which a plain return
    // would try to copy.
    return std::move(*manager);
}

// Taking requests out changes the records: a manager seen as const shows them read-only.
static_assert(std::is_const_v<std::remove_reference_t<decltype(std::declval<const WindowManager&>().records())>>);

// A frame known by its width.
VideoFrame frame(std::uint32_t width) {
    VideoFrameView frame;
    frame.width = width;
    frame.height = 1;
    return std::make_shared<const VideoFrameView>(std::move(frame));
}

// Keeps only the request names, in posting order, so a test can compare a sequence without
// spelling out each payload.
std::vector<std::string> names_of(std::vector<TimedWindowRequest> records) {
    std::vector<std::string> names;
    for (const auto& r : records) names.emplace_back(request_name(r.request));
    return names;
}

// All requests are posted before run(), so every reply is already waiting when it returns and
// try_recv() is enough.
TEST(HeadlessLoop, WindowsGetIdsFromOneAndTheirReplies) {
    WindowManager manager = make_manager();
    WindowManagerHandle handle = manager.handle();
    WindowOptions second;
    second.root = "second";
    auto a = handle.create_window({});
    auto b = handle.create_window(second);
    auto c = handle.create_window({});
    handle.exit();
    EXPECT_EQ(manager.run(), 0);

    std::vector<WindowId> ids;
    // Pointers, because a braced list of the receivers themselves would copy them.
    for (auto* rx : {&a, &b, &c}) {
        auto reply = rx->try_recv();
        // Two layers to check: the outer one says that a reply arrived, the inner one that it
        // holds an id and not an error.
        ASSERT_TRUE(reply && *reply);
        ids.push_back(**reply);
    }
    EXPECT_EQ(ids, (std::vector<WindowId>{1, 2, 3}));
    const auto windows = manager.records().windows();
    ASSERT_EQ(windows.size(), 3u);
    // Only the second window has a root, so this shows that options stay with the id they were
    // sent for.
    EXPECT_EQ(windows[1], (HeadlessRecords::Window{2, second}));
}

// The loop runs for the program's life: only the newest requests are kept.
TEST(HeadlessLoop, OnlyTheNewestRequestsAreKept) {
    WindowManager manager = make_manager();
    WindowManagerHandle handle = manager.handle();
    // Heights run from 0 to kKeptRequests + 43. The 44 oldest, 0 to 43, must fall out, so the
    // first one kept has height 44. Exit takes no place among the records, or the first would be
    // 45.
    const std::size_t posted = HeadlessRecords::kKeptRequests + 44;
    for (std::size_t i = 0; i < posted; ++i) handle.set_size(1, 1, static_cast<std::int32_t>(i));
    handle.exit();
    EXPECT_EQ(manager.run(), 0);
    const auto kept = manager.records().take_requests();
    ASSERT_EQ(kept.size(), HeadlessRecords::kKeptRequests);
    const auto* first = std::get_if<requests::SetSize>(&kept.front().request);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->height, 44);
    // Taking the requests empties the store, so a second call finds nothing.
    EXPECT_TRUE(manager.records().take_requests().empty());
}

TEST(HeadlessLoop, RequestsBecomeEventsOrRecordsInOrder) {
    WindowManager manager = make_manager();
    WindowManagerHandle handle = manager.handle();
    // Subscribed before the loop runs: an event sent while nobody listens is logged as an error
    // and not kept for later subscribers.
    auto announced = handle.subscribe_events();
    auto window = handle.create_window({});
    handle.show(1);
    handle.set_size(1, -1, 600);
    handle.hide(1);
    handle.post(requests::StaleSnapshot{1});
    handle.activate(1);
    handle.close(1);
    handle.exit();
    handle.show(1);  // after Exit: dropped with the loop
    EXPECT_EQ(manager.run(), 0);

    std::vector<ManagerEvent> seen;
    while (auto event = announced.try_recv()) seen.push_back(std::move(*event));
    // The show posted after Exit would appear here as a second visibility change to true. Creating
    // the window announces nothing in this list.
    EXPECT_EQ(seen, (std::vector<ManagerEvent>{events::WindowVisibilityChanged{1, true},
                                               events::WindowVisibilityChanged{1, false}, events::StaleSnapshot{1},
                                               events::WindowClosed{1}}));
    // Only requests that led to no event are recorded; Show, Hide, StaleSnapshot and Close are
    // found among the events instead.
    EXPECT_EQ(names_of(manager.records().take_requests()), (std::vector<std::string>{"SetSize", "Activate"}));
    // Close also took window 1 out of the records.
    EXPECT_TRUE(manager.records().windows().empty());
}

TEST(HeadlessLoop, KeepsTheNewestFrameOfEachChannel) {
    WindowManager manager = make_manager();
    WindowManagerHandle handle = manager.handle();
    handle.update_framebuffers({{"camera", frame(1)}, {"screen", frame(2)}});
    // This update names only "camera", so it replaces width 1 with 3 and must leave "screen" at 2:
    // updates merge by channel and do not replace the whole set.
    handle.update_framebuffers({{"camera", frame(3)}});
    handle.exit();
    EXPECT_EQ(manager.run(), 0);
    const auto frames = manager.records().frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames.at("camera")->width, 3u);
    EXPECT_EQ(frames.at("screen")->width, 2u);
    EXPECT_EQ(manager.records().stale_frames(), 0u);
}

// A coroutine, so that the post happens inside the runtime and is stamped by that runtime's clock.
// The handle is taken by value because a coroutine keeps its own copy of such a parameter, while a
// reference could outlive its object.
rt::Task<void> post_frames(WindowManagerHandle handle, std::uint32_t width) {
    handle.update_framebuffers({{"camera", frame(width)}});
    co_return;
}

TEST(HeadlessLoop, DropsFramesThatWaitedTooLong) {
    WindowManager manager = make_manager();
    // Stamped ten seconds ago by a runtime whose clock says so.
    rt::ManualClock late(std::chrono::steady_clock::now() - std::chrono::seconds(10));
    auto runtime = rt::Runtime::current_thread(late);
    ASSERT_TRUE(runtime);
    runtime->block_on(post_frames(manager.handle(), 7));
    // Posted outside the runtime, after the frames, so the loop meets the old update before it
    // ends.
    manager.handle().exit();
    EXPECT_EQ(manager.run(), 0);
    EXPECT_TRUE(manager.records().frames().empty());
    // Ten seconds is far over the limit of 100 ms, so the update is counted as stale and its frame
    // never reaches frames().
    EXPECT_EQ(manager.records().stale_frames(), 1u);
}

TEST(TimedWindowRequest, OnlyFramesOlderThanAHundredMillisecondsAreStale) {
    using namespace std::chrono_literals;
    // An hour past the clock's epoch, so that subtracting the largest age, ten minutes, still
    // gives a time after it.
    const rt::Instant now = rt::Instant{} + 1h;
    struct Case {
        WindowRequest request;
        rt::Duration age;
        bool stale;
    };
    // The limit itself is still fresh: 100 ms passes and 101 ms does not. Requests other than
    // frames never go stale, even after ten minutes, since dropping one would lose an action. Not
    // const, because the loop below moves each request out.
    Case cases[] = {
        {requests::FramebuffersUpdated{}, 100ms, false},
        {requests::FramebuffersUpdated{}, 101ms, true},
        {requests::FramebuffersUpdated{}, 1s, true},
        {requests::Show{1}, 10min, false},
        {requests::Exit{}, 10min, false},
    };
    for (auto& c : cases) {
        TimedWindowRequest timed{std::move(c.request), now - c.age};
        EXPECT_EQ(timed.is_stale(now), c.stale) << request_name(timed.request) << " " << c.age.count();
    }
}

TEST(HeadlessLoop, PostingAfterTheEndLogsOncePerRequest) {
    WindowManager manager = make_manager();
    WindowManagerHandle handle = manager.handle();
    handle.exit();
    EXPECT_EQ(manager.run(), 0);

    // Capturing starts after run() has returned, so only lines from the late posts are counted.
    LogCapture logs;
    handle.show(1);
    handle.update_framebuffers({});
    auto reply = handle.create_window({});
    const std::string line = "failed to send packet to window manager event loop: Tried to wake up a closed `EventLoop`";
    // One line for each of the three posts: show, frames and create.
    EXPECT_EQ(logs.matching("failed to send packet").size(), 3u);
    // The loop's end is the program's: no fault.
    EXPECT_TRUE(logs.contains(Level::Info, kHandleTarget, line));
    EXPECT_FALSE(logs.contains(Level::Error, kHandleTarget, line));
    // The dropped request closed its reply.
    EXPECT_EQ(reply.try_recv().error(), rt::oneshot::TryRecvError::Closed);
}

TEST(HeadlessLoop, AnEventNobodyListensToIsLogged) {
    WindowManager manager = make_manager();
    LogCapture logs;
    // No window 4 was created, yet the headless loop still announces the change, and with no
    // subscriber that send fails. The loop carries on to Exit and returns 0.
    manager.handle().show(4);
    manager.handle().exit();
    EXPECT_EQ(manager.run(), 0);
    EXPECT_TRUE(logs.contains(Level::Error, kManagerTarget, "Unable to send manager event: channel closed"));
}

TEST(HeadlessLoop, PageMessagesReachSubscribersAndBroadcastsCloseWithTheManager) {
    // Optional, so that the manager can be destroyed in mid-test while the handle and the
    // receivers live on.
    std::optional<WindowManager> manager = make_manager();
    WindowManagerHandle handle = manager->handle();
    auto pages = handle.subscribe_page_messages();
    auto announced = handle.subscribe_events();
    auto command = json::parse(R"({"kind":{"type":"request.undo"}})");
    ASSERT_TRUE(command.has_value());
    IPCWebEvent message{2, {*command}};
    // Both sends reach their subscribers without run(): the broadcasts do not pass through the
    // loop's queue.
    manager->publish_page_message(message);
    manager->send_manager_event(events::MenuClicked{"file.open"});
    EXPECT_EQ(pages.try_recv(), message);
    EXPECT_EQ(announced.try_recv(), ManagerEvent(events::MenuClicked{"file.open"}));

    manager.reset();
    EXPECT_TRUE(pages.try_recv().error().is_closed());
    // A handle that outlived its manager subscribes to closed broadcasts.
    EXPECT_TRUE(handle.subscribe_events().try_recv().error().is_closed());
}

// A separate process runs the loop, because a signal sent to this one would hit the test runner
// itself.
TEST(HeadlessLoop, SigtermSigintOrSighupEndsAProcessRunningTheLoopWithZero) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        quenda::testing::PipedChild child({QUENDA_WINDOW_LOOP_PEER});
        // The signal must wait for this line, which the peer prints once its manager exists; an
        // earlier one could end the process by the default action. If creation fails, the peer's
        // message is on its standard error.
        ASSERT_EQ(child.read_line(), "ready") << child.err();
        child.kill(signal);
        EXPECT_EQ(child.wait(), 0) << child.err();
    }
}

// The payload, such as the id or the path, is not part of the name.
TEST(ManagerEvent, TextFormIsTheVariantName) {
    EXPECT_EQ(event_name(events::WindowVisibilityChanged{1, true}), "WindowVisibilityChanged");
    EXPECT_EQ(event_name(events::OpenFileRequested{"/tmp/a.quenda"}), "OpenFileRequested");
    EXPECT_EQ(event_name(events::StaleSnapshot{3}), "StaleSnapshot");
}

}  // namespace
}  // namespace quenda::window
