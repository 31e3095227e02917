// A screen captured while another client redraws it as fast as the server lets it, with busy
// threads beside the capture: no frame shows a picture whose drawing was asked for after the
// frame's time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <quenda/capture/capture_handle.hpp>
#include <quenda/capture/screen_source.hpp>
#include <quenda/time/time.hpp>

namespace {

namespace capture = quenda::capture;
using namespace std::chrono_literals;

std::int64_t now_ns() {
    auto now = quenda::time::Time::now();
    return now ? now->value : 0;
}

capture::SourceRef monitor(const std::string& id) {
    auto sources = capture::NativeScreenSource::enumerate();
    if (!sources) return nullptr;
    for (const auto& source : *sources)
        if (source->id() == id) return source;
    return nullptr;
}

// A window over the first monitor, filled with picture number n as the colour n.
class Painter {
public:
    Painter(std::uint16_t width, std::uint16_t height) : c_(xcb_connect(nullptr, nullptr)), width_(width), height_(height) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {0, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        xcb_map_window(c_, window_);
        sync();
    }
    ~Painter() {
        xcb_destroy_window(c_, window_);
        sync();
        xcb_disconnect(c_);
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    void paint(std::uint32_t number) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &number);
        const xcb_rectangle_t all{0, 0, width_, height_};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &all);
        xcb_flush(c_);
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    xcb_connection_t* c_;
    std::uint16_t width_;
    std::uint16_t height_;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
};

struct Seen {
    std::int64_t time_ns;
    std::uint32_t number;
};

TEST(ScreenFrameTime, NoFrameShowsAPictureAskedForAfterItsTime) {
    constexpr std::uint16_t kWidth = 640;
    constexpr std::uint16_t kHeight = 360;
    auto source = monitor("QA-1");
    ASSERT_TRUE(source);
    Painter painter(kWidth, kHeight);
    capture::CaptureConfiguration configuration;
    configuration.screens.push_back(capture::ScreenCaptureEntry{source, std::nullopt, 60, false, false, true});
    configuration.enable_screen_capture_refresh = false;
    configuration.screen_channel_capacity = 256;
    auto handle = capture::CaptureHandle::create(std::move(configuration));
    ASSERT_TRUE(handle) << handle.error().to_string();
    auto frames = handle->subscribe_screen();
    ASSERT_TRUE(handle->start());

    // Busy threads: the capture thread is preempted between its reads.
    // Each ends when its thread is asked to stop, so a failed assertion below ends them too.
    std::vector<std::jthread> load;
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i + 1 < std::min(cores, 5u); ++i)
        load.emplace_back([](std::stop_token stop) {
            volatile std::uint64_t spin = 0;
            while (!stop.stop_requested()) spin = spin + 1;
        });

    // Picture n is asked for at asked[n]; the server draws it after that. The drawing goes on
    // for its three seconds however fast the machine draws: a screen that stops changing
    // early gives the capture no more frames to take.
    constexpr std::uint32_t kPictures = 1u << 20;
    std::vector<std::int64_t> asked(kPictures + 1, 0);
    std::jthread drawing([&] {
        const auto until = std::chrono::steady_clock::now() + 3s;
        for (std::uint32_t n = 1; n <= kPictures && std::chrono::steady_clock::now() < until; ++n) {
            asked[n] = now_ns();
            painter.paint(n);
            if (n % 4 == 0) painter.sync();
        }
    });
    std::vector<Seen> seen;
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto packet = frames.try_recv();
        if (!packet) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const auto& frame = std::get<quenda::sample::VideoSampleRef>(packet->sample);
        const auto data = frame->data();
        const auto planes = data->planes();
        ASSERT_FALSE(planes.planes.empty());
        const auto& plane = planes.planes[0];
        const std::size_t at = std::size_t(frame->height() / 2) * plane.bytes_per_row + std::size_t(frame->width() / 2) * 4;
        ASSERT_LT(at + 2, plane.data.size());
        const std::uint32_t number = std::uint32_t(plane.data[at]) | std::uint32_t(plane.data[at + 1]) << 8 |
                                     std::uint32_t(plane.data[at + 2]) << 16;
        seen.push_back({frame->time().value, number});
    }
    drawing.join();
    load.clear();
    (void)handle->stop();

    std::size_t checked = 0;
    std::vector<std::string> early;
    for (const Seen& s : seen) {
        if (s.number == 0 || s.number > kPictures || asked[s.number] == 0) continue;
        ++checked;
        if (s.time_ns < asked[s.number])
            early.push_back("picture " + std::to_string(s.number) + " in a frame of " +
                            std::to_string((asked[s.number] - s.time_ns) / 1000) + " us before it was asked for");
    }
    EXPECT_GE(checked, 10u) << seen.size() << " frames";
    EXPECT_TRUE(early.empty()) << early.size() << " of " << checked << " frames, first: " << early.front();
}

}  // namespace
