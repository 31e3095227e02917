// Framebuffer views on real windows under the test's Xvfb: the manager keeps the newest frame
// of each channel, uploads within its budget on redraws (timed by a manual clock that letting
// go of an uploaded frame may advance) and draws the views under the page, where the screen
// shows them.

#include "memory_frame.hpp"
#include "native_rig.hpp"

#include <quenda/testing/log_capture.hpp>
#include <quenda/window_system/window.hpp>

#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quenda::window {
namespace {

using quenda::log::Level;
using quenda::testing::LogCapture;
using testing::Driver;
using testing::eventually;
using testing::memory_frame;
using testing::MemoryPlanes;
using testing::NativeRig;
using testing::x;

// The names of the frames the manager let go of, in order.
std::mutex released_mutex;
std::vector<std::string> released;

std::vector<std::string> release_order() {
    std::lock_guard lock(released_mutex);
    return std::exchange(released, {});
}

// What keeps a noted frame's pixels: it notes the frame's name when the manager lets go of the
// frame (once its pixels are in the textures, or when a newer frame of its channel replaces
// it), after running `on_release`.
struct NotedPixels {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::function<void()> on_release;

    ~NotedPixels() {
        if (on_release) on_release();
        std::lock_guard lock(released_mutex);
        released.push_back(name);
    }
};

// An 8 x 8 BGRA frame of one colour; without a colour it has no planes, so that pushing it
// is refused and logged.
VideoFrame noted_frame(std::string name, std::optional<std::array<std::uint8_t, 4>> bgra,
                       std::function<void()> on_release = {}) {
    auto pixels = std::make_shared<NotedPixels>();
    pixels->name = std::move(name);
    pixels->on_release = std::move(on_release);
    VideoFrameView frame{PixelFormat::Bgra, 8, 8, {}, pixels};
    if (bgra) {
        for (int i = 0; i < 64; ++i) pixels->bytes.insert(pixels->bytes.end(), bgra->begin(), bgra->end());
        frame.planes.push_back({pixels->bytes, 32});
    }
    return std::make_shared<const VideoFrameView>(std::move(frame));
}

// Posts the frames, the caller's references and all: the manager holds the only ones.
void post_frames(Driver& d, std::vector<FramePacket> frames, const rt::Clock& clock) {
    ASSERT_TRUE(d.proxy.send_event(TimedWindowRequest{requests::FramebuffersUpdated{std::move(frames)}, clock.now()}));
}

WindowOptions hidden_window() {
    WindowOptions options;
    options.size = LogicalSize{160, 120};
    options.visible = false;
    options.content = WindowContent{WindowContent::Html{"<html><body></body></html>"}};
    return options;
}

FramebufferView whole(std::string channel) { return {std::move(channel), 0, 0, 1, 1, false, SizingMode::Fill}; }

// Gives the window its views and waits for the redraw they cause, seen by a frame it uploads.
void show_views(Driver& d, WindowId id, const std::vector<FramebufferView>& views, const rt::Clock& clock) {
    VideoFrame warm = noted_frame("warm", std::array<std::uint8_t, 4>{0, 0, 0, 255});
    const std::weak_ptr<const VideoFrameView> uploaded = warm;
    post_frames(d, {{views[0].channel, std::move(warm)}}, clock);
    d.post(requests::UpdateFramebufferViews{id, views});
    ASSERT_TRUE(eventually([&] { return uploaded.expired(); }));
    ASSERT_TRUE(d.settle());
}

std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

// ------------------------------------------------------------------ the start

TEST(FramebufferViewsManager, WithoutAnAdapterTheStartFailsAndLeavesNoThread) {
    testing::x_server();
    ASSERT_TRUE(window_system::open_display());
    const quenda::testing::ScopedEnv backend{"QUENDA_WINDOW_BACKEND", nullptr};
    LogCapture logs;
    // A sanitizer's helper thread starts with the program's first thread: it is counted before.
    std::thread([] {}).join();
    const std::size_t before = thread_count();
    {
        auto made = WindowManager::create(false, "0.16.0", rt::Clock::real(), [] { return std::optional<gpu::Adapter>(); });
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(), "failed to create GPU adapter");
    }
    EXPECT_TRUE(logs.contains(Level::Info, kManagerTarget, "initializing GPU context..."));
    // The resource manager's thread ends once its queue has no sender.
    EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " threads, " << before << " before";
}

// ------------------------------------------------------------------ redraws

TEST(FramebufferViewsManager, OnlyTheNewestFrameOfAChannelIsUploadedAndHiddenWindowsAreNotRedrawn) {
    rt::ManualClock clock;
    NativeRig rig(clock);
    rig.drive([&](Driver& d) {
        const WindowId id = d.create(hidden_window());
        ASSERT_NE(id, 0u);
        show_views(d, id, {whole("cam")}, clock);
        (void)release_order();
        LogCapture logs;
        // The older two have no planes: had either been pushed, its refusal would be logged.
        std::weak_ptr<const VideoFrameView> newest;
        for (int i = 0; i < 3; ++i) {
            VideoFrame frame = i < 2 ? noted_frame("cam" + std::to_string(i), std::nullopt)
                                     : noted_frame("cam2", std::array<std::uint8_t, 4>{0, 0, 0, 255});
            newest = frame;
            post_frames(d, {{"cam", std::move(frame)}}, clock);
        }
        // Nothing is visible: no redraw, so the newest frame waits; each older one is let go as
        // soon as a newer one comes.
        ASSERT_TRUE(d.settle());
        ASSERT_TRUE(d.settle());
        EXPECT_FALSE(newest.expired());
        EXPECT_EQ(release_order(), (std::vector<std::string>{"cam0", "cam1"}));
        // A views update repaints the window: the pending frame is the newest one.
        d.post(requests::UpdateFramebufferViews{id, {whole("cam")}});
        EXPECT_TRUE(eventually([&] { return newest.expired(); }));
        ASSERT_TRUE(d.settle());
        EXPECT_EQ(release_order(), (std::vector<std::string>{"cam2"}));
        EXPECT_TRUE(logs.matching("Unable to push channel data").empty());
    });
}

TEST(FramebufferViewsManager, ARedrawUploadsForThirtyMillisecondsAndKeepsTheRestInOrder) {
    rt::ManualClock clock;
    NativeRig rig(clock);
    LogCapture logs;
    rig.drive([&](Driver& d) {
        const WindowId id = d.create(hidden_window());
        ASSERT_NE(id, 0u);
        const std::vector<FramebufferView> views = {whole("a"), whole("b"), whole("c")};
        show_views(d, id, views, clock);
        (void)release_order();
        // Uploading the first frame takes 40 ms: the manager lets go of it, right after its
        // pixels are in the textures, 40 ms later.
        VideoFrame a = noted_frame("a", std::array<std::uint8_t, 4>{0, 0, 255, 255},
                                   [clock] { clock.advance(std::chrono::milliseconds(40)); });
        VideoFrame b = noted_frame("b", std::array<std::uint8_t, 4>{0, 255, 0, 255});
        VideoFrame c = noted_frame("c", std::array<std::uint8_t, 4>{255, 0, 0, 255});
        const std::weak_ptr<const VideoFrameView> first = a;
        const std::weak_ptr<const VideoFrameView> second = b;
        const std::weak_ptr<const VideoFrameView> last = c;
        post_frames(d, {{"a", std::move(a)}, {"b", std::move(b)}, {"c", std::move(c)}}, clock);
        d.post(requests::UpdateFramebufferViews{id, views});
        EXPECT_TRUE(eventually([&] { return first.expired(); }));
        ASSERT_TRUE(d.settle());
        ASSERT_TRUE(d.settle());
        EXPECT_FALSE(second.expired());
        EXPECT_FALSE(last.expired());
        EXPECT_EQ(release_order(), (std::vector<std::string>{"a"}));
        // The next redraw takes the rest, in their order.
        d.post(requests::UpdateFramebufferViews{id, views});
        EXPECT_TRUE(eventually([&] { return last.expired(); }));
        EXPECT_EQ(release_order(), (std::vector<std::string>{"b", "c"}));
        EXPECT_TRUE(logs.matching("Unable to").empty());
    });
}

TEST(FramebufferViewsManager, RequestsForUnknownWindowsAndBadFramesAreLogged) {
    rt::ManualClock clock;
    NativeRig rig(clock);
    LogCapture logs;
    rig.drive([&](Driver& d) {
        d.post(requests::UpdateFramebufferViews{42, {whole("cam")}});
        const WindowId id = d.create(hidden_window());
        d.post(requests::UpdateFramebufferViews{id, {whole("cam")}});
        ASSERT_TRUE(d.settle());
        post_frames(d, {{"cam", memory_frame(PixelFormat::Nv12, 4, 4, MemoryPlanes{})}}, clock);
        d.post(requests::UpdateFramebufferViews{id, {whole("cam")}});
        EXPECT_TRUE(eventually([&] {
            return logs.contains(Level::Error, kManagerTarget, "Unable to push channel data: Sample has too few planes for its format");
        }));
        std::vector<FramebufferView> nine;
        for (int i = 0; i < 9; ++i) nine.push_back(whole(std::to_string(i)));
        d.post(requests::UpdateFramebufferViews{id, nine});
        EXPECT_TRUE(eventually([&] {
            return logs.contains(Level::Error, kManagerTarget,
                                 "Unable to redraw window: Unable to calculate vertices and metadata, too many views");
        }));
    });
    EXPECT_TRUE(logs.contains(Level::Warn, kManagerTarget, "Requested framebuffer update for unknown window id: 42"));
}

// ------------------------------------------------------------------ on the screen

std::vector<int> rgb(const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    for (int v = 0; in >> v;) out.push_back(v);
    return out;
}

TEST(FramebufferViewsManager, ViewsAreDrawnUnderThePageWhereItIsClear) {
    rt::ManualClock clock;
    NativeRig rig(clock);
    rig.drive([&](Driver& d) {
        WindowOptions options;
        options.title = "views";
        options.size = LogicalSize{200, 100};
        options.position = WindowPosition{WindowPosition::Absolute{100, 100, nullptr}};
        // A red band over the top quarter; the rest of the page is clear.
        options.content = WindowContent{WindowContent::Html{
            "<html><body style='margin:0;background:transparent'>"
            "<div style='height:25px;background:rgb(255,0,0)'></div></body></html>"}};
        const WindowId id = d.create(options);
        ASSERT_NE(id, 0u);
        const std::string xid = Driver::xid("views");
        const auto origin = rgb(x("geometry " + xid));
        ASSERT_EQ(origin.size(), 4u);
        // The left half shows "cam" (blue), the right half the window's white clear colour.
        d.post(requests::UpdateFramebufferViews{id, {{"cam", 0, 0, 0.5, 1, false, SizingMode::Fill}}});
        post_frames(d, {{"cam", noted_frame("cam", std::array<std::uint8_t, 4>{255, 0, 0, 255})}}, clock);
        const auto pixel = [&](int px, int py) {
            return rgb(x("pixel " + std::to_string(origin[0] + px) + " " + std::to_string(origin[1] + py)));
        };
        EXPECT_TRUE(eventually([&] { return pixel(50, 70) == std::vector<int>{0, 0, 255}; })) << x("pixel 150 170");
        EXPECT_TRUE(eventually([&] { return pixel(10, 10) == std::vector<int>{255, 0, 0}; }));
        EXPECT_EQ(pixel(150, 70), (std::vector<int>{255, 255, 255}));
        EXPECT_EQ(pixel(150, 10), (std::vector<int>{255, 0, 0}));
    });
}

}  // namespace
}  // namespace quenda::window
