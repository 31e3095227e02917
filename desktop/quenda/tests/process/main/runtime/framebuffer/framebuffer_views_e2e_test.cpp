// Frames of the framebuffer handle on a real window under the test's Xvfb: a transparent page
// registers a view for "camera" through the bridge; NV12 frames copied into the shared-memory
// pool and pushed through the handle appear on the screen in the view's rectangle, with the
// page's own content above them.

#include "process/main/page_requests.hpp"
#include "process/main/runtime/framebuffer/framebuffer.hpp"

#include <quenda/rt/mpsc.hpp>
#include <quenda/sample/memory_sample.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/window/manager.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quenda::process::main::runtime {
namespace {

namespace wm = quenda::window;
using sample::VideoSampleFormat;
using sample::testing::MemoryPlanes;
using sample::testing::MemorySample;

// A driver thread creates the window, finds it on the X server and pushes green frames until the
// middle of the view shows them, while the test thread runs the window manager's loop. Each frame
// goes from plain memory into the shared pool, then through the handle to the loop. The driver
// stores the pixels it reads in vectors that the test thread compares only after joining it.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><body style="margin:0;background:transparent">
<div style="height:20px;background:rgb(255,0,0)"></div>
<div id="camera" style="position:absolute;left:100px;top:40px;width:80px;height:50px"></div>
<script>window.quenda.view.register('camera', document.getElementById('camera'), { sizingMode: 'fill' });</script>
</body></html>
)html";

// Limited-range BT.601 green.
sample::VideoSampleRef green_frame() {
    // 64 by 40 has the same 1.6 ratio as the 80 by 50 view, so filling the view neither crops nor
    // distorts the frame.
    constexpr std::uint32_t kWidth = 64;
    constexpr std::uint32_t kHeight = 40;
    // NV12 has one interleaved U and V pair per 2 by 2 block of pixels: 64 * 40 / 2 = 1280 bytes,
    // or 20 rows of 64. With Y 145, U 54 and V 34 the conversion gives about (0, 255, 1).
    std::vector<std::uint8_t> chroma(kWidth * kHeight / 2);
    for (std::size_t i = 0; i < chroma.size(); i += 2) {
        chroma[i] = 54;
        chroma[i + 1] = 34;
    }
    return std::make_shared<MemorySample>(kWidth, kHeight, time::Time{}, VideoSampleFormat::NV12,
                                          MemoryPlanes{{std::vector<std::uint8_t>(kWidth * kHeight, 145), kWidth},
                                                       {std::move(chroma), kWidth}});
}

// Parsing stops at the first thing that is not an integer, so a reply such as "-" gives an empty
// vector.
std::vector<int> numbers(const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    for (int v = 0; in >> v;) out.push_back(v);
    return out;
}

// Conversion from YUV rounds, so each channel may be off by up to 3. A different count is a
// mismatch, which keeps the still empty first reading from passing.
bool near(const std::vector<int>& got, const std::vector<int>& expected) {
    if (got.size() != expected.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
        if (std::abs(got[i] - expected[i]) > 3) return false;
    return true;
}

TEST(FramebufferViewsEndToEnd, FramesPushedThroughTheHandleShowUnderThePage) {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenda-no-bus", 1);
    quenda::testing::Xvfb::shared({{"QA-1", 0, 0, 1920, 1080, true}});
    const quenda::testing::ScopedEnv backend{"QUENDA_WINDOW_BACKEND", nullptr};
    const shared_pool::testing::PoolScope scope("fbviews");
    auto pool = shared_pool::SharedMemoryProducerPool::create({.scope = scope.scope()});

    auto manager = wm::WindowManager::create(false, "0.16.0");
    ASSERT_TRUE(manager) << manager.error().message();
    // The test reads pixels back from the X server, so a headless manager could not satisfy it.
    ASSERT_FALSE(manager->headless());
    // The reader is set before the window exists, because the page's script registers its view as
    // soon as it loads.
    manager->use_page_message_reader(&read_page_request);
    auto commands = rt::mpsc::channel<store::GenericCommand>(16);
    const FramebufferHandle framebuffer{store::StoreManager{}, manager->handle(), commands.first};
    quenda::testing::XClient x;

    std::vector<int> in_view;
    std::vector<int> page;
    std::vector<int> beside;
    // The loop occupies the test thread, so waiting there for the window's creation would block
    // the loop that has to create it.
    std::thread driver([&] {
        wm::WindowOptions options;
        options.title = "frames";
        options.size = wm::LogicalSize{200, 100};
        options.position = wm::WindowPosition{wm::WindowPosition::Absolute{50, 50, nullptr}};
        options.transparent = true;
        options.content = wm::WindowContent{wm::WindowContent::Html{std::string(kPage)}};
        auto created = manager->handle().create_window(std::move(options)).blocking_recv();
        if (created && *created) {
            std::string xid = "-";
            // One deadline covers both the search for the window and the wait for green, 30
            // seconds in total.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while ((xid = x.request("find frames")) == "-" && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto origin = numbers(x.request("geometry " + xid));
            // Takes window coordinates and adds the window's origin on the screen: with an origin
            // of (50, 50), (140, 65) is read at (190, 115).
            const auto pixel = [&](int px, int py) {
                return numbers(x.request("pixel " + std::to_string(origin.at(0) + px) + " " + std::to_string(origin.at(1) + py)));
            };
            // A camera's stream: a frame every 20 ms, each copied into shared memory.
            while (std::chrono::steady_clock::now() < limit && !near(in_view = pixel(140, 65), {0, 255, 0})) {
                auto shared = sample::into_shared_video_sample(green_frame(), *pool);
                // Leaving the loop here keeps the last pixel read, so the check for green after
                // the join reports the failure.
                if (!shared) break;
                framebuffer.push_packet({{"camera", std::move(*shared)}});
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // y 10 lies in the page's 20 pixel red band; x 40 lies left of the view, which spans
            // 100 to 180.
            page = pixel(140, 10);
            beside = pixel(40, 65);
        }
        // Reached even when no window was created; without it the loop would go on and the test
        // would never get to the join.
        manager->handle().exit();
    });
    EXPECT_EQ(manager->run(), 0);
    driver.join();
    EXPECT_TRUE(near(in_view, {0, 255, 0})) << ::testing::PrintToString(in_view);
    // The page's band lies above the views; its clear parts show the cleared surface.
    EXPECT_EQ(page, (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(beside, (std::vector<int>{0, 0, 0}));
    // The size of the camera's frames went to the store once.
    EXPECT_EQ(framebuffer.framebuffers().at("camera").width, 64);
}

}  // namespace
}  // namespace quenda::process::main::runtime
