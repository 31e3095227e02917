// Framebuffer views on real windows under the test's Xvfb: the manager keeps the newest frame
// of each channel, uploads within its budget on redraws (timed by a manual clock that the
// frames' reads advance) and draws the views under the page, where the screen shows them.

#include "native_rig.hpp"

#include <quenda/sample/memory_sample.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/window_system/window.hpp>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quenda::window {
namespace {

using quenda::log::Level;
using quenda::testing::LogCapture;
using sample::VideoSampleFormat;
using sample::testing::MemoryPlanes;
using sample::testing::MemorySample;
using testing::Driver;
using testing::eventually;
using testing::NativeRig;
using testing::x;

// A BGRA frame of one colour that notes each read of its pixels (and runs `on_read` first).
class NotedFrame : public MemorySample {
public:
    NotedFrame(std::string name, std::array<std::uint8_t, 4> bgra, std::function<void()> on_read = {})
        : MemorySample(8, 8, time::Time{}, VideoSampleFormat::BGRA, planes(bgra)),
          name(std::move(name)),
          on_read_(std::move(on_read)) {}
    std::unique_ptr<sample::VideoSampleData> data() const override {
        if (on_read_) on_read_();
        ++reads;
        std::lock_guard lock(order_mutex);
        order.push_back(name);
        return MemorySample::data();
    }
    std::string name;
    mutable std::atomic<int> reads = 0;
    static inline std::mutex order_mutex;
    static inline std::vector<std::string> order;

private:
    static MemoryPlanes planes(std::array<std::uint8_t, 4> bgra) {
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < 64; ++i) bytes.insert(bytes.end(), bgra.begin(), bgra.end());
        return {{std::move(bytes), 32}};
    }
    std::function<void()> on_read_;
};

std::vector<std::string> read_order() {
    std::lock_guard lock(NotedFrame::order_mutex);
    return std::exchange(NotedFrame::order, {});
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
    auto warm = std::make_shared<NotedFrame>("warm", std::array<std::uint8_t, 4>{0, 0, 0, 255});
    ASSERT_TRUE(d.proxy.send_event(TimedWindowRequest{requests::FramebuffersUpdated{{{views[0].channel, warm}}}, clock.now()}));
    d.post(requests::UpdateFramebufferViews{id, views});
    ASSERT_TRUE(eventually([&] { return warm->reads == 1; }));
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
        (void)read_order();
        std::vector<std::shared_ptr<NotedFrame>> frames;
        for (int i = 0; i < 3; ++i) {
            frames.push_back(std::make_shared<NotedFrame>("cam" + std::to_string(i), std::array<std::uint8_t, 4>{0, 0, 0, 255}));
            ASSERT_TRUE(d.proxy.send_event(
                TimedWindowRequest{requests::FramebuffersUpdated{{{"cam", frames.back()}}}, clock.now()}));
        }
        // Nothing is visible: no redraw, nothing read.
        ASSERT_TRUE(d.settle());
        ASSERT_TRUE(d.settle());
        for (const auto& frame : frames) EXPECT_EQ(frame->reads, 0) << frame->name;
        // A views update repaints the window: the pending frame is the newest one.
        d.post(requests::UpdateFramebufferViews{id, {whole("cam")}});
        EXPECT_TRUE(eventually([&] { return frames[2]->reads == 1; }));
        ASSERT_TRUE(d.settle());
        EXPECT_EQ(frames[0]->reads, 0);
        EXPECT_EQ(frames[1]->reads, 0);
        EXPECT_EQ(read_order(), (std::vector<std::string>{"cam2"}));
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
        (void)read_order();
        // Reading the first frame takes 40 ms.
        auto a = std::make_shared<NotedFrame>("a", std::array<std::uint8_t, 4>{0, 0, 255, 255},
                                              [clock] { clock.advance(std::chrono::milliseconds(40)); });
        auto b = std::make_shared<NotedFrame>("b", std::array<std::uint8_t, 4>{0, 255, 0, 255});
        auto c = std::make_shared<NotedFrame>("c", std::array<std::uint8_t, 4>{255, 0, 0, 255});
        ASSERT_TRUE(d.proxy.send_event(
            TimedWindowRequest{requests::FramebuffersUpdated{{{"a", a}, {"b", b}, {"c", c}}}, clock.now()}));
        d.post(requests::UpdateFramebufferViews{id, views});
        EXPECT_TRUE(eventually([&] { return a->reads == 1; }));
        ASSERT_TRUE(d.settle());
        ASSERT_TRUE(d.settle());
        EXPECT_EQ(b->reads, 0);
        EXPECT_EQ(c->reads, 0);
        // The next redraw takes the rest, in their order.
        d.post(requests::UpdateFramebufferViews{id, views});
        EXPECT_TRUE(eventually([&] { return c->reads == 1; }));
        EXPECT_EQ(read_order(), (std::vector<std::string>{"a", "b", "c"}));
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
        auto bad = std::make_shared<MemorySample>(4, 4, time::Time{}, VideoSampleFormat::NV12, MemoryPlanes{});
        ASSERT_TRUE(d.proxy.send_event(TimedWindowRequest{requests::FramebuffersUpdated{{{"cam", bad}}}, clock.now()}));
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
        auto frame = std::make_shared<NotedFrame>("cam", std::array<std::uint8_t, 4>{255, 0, 0, 255});
        ASSERT_TRUE(d.proxy.send_event(TimedWindowRequest{requests::FramebuffersUpdated{{{"cam", frame}}}, clock.now()}));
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
