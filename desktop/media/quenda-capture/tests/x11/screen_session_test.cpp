#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/res.h>

#include <quenda/capture/capture_handle.hpp>
#include <quenda/capture/screen_source.hpp>
#include <quenda/capture/x11_testing.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/shared_pool/producer.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/x_pattern.hpp>
#include <quenda/testing/xvfb.hpp>

#include "x11/screen_session.hpp"
#include "wait.hpp"

namespace quenda::capture {
namespace {

using namespace std::chrono_literals;
using quenda::log::Level;
using quenda::testing::LogCapture;
using quenda::testing::kMonitorHeight;
using quenda::testing::kMonitorWidth;
using x11::testing::next;
using quenda::testing::pattern_pixel;
using quenda::testing::XClient;
using quenda::testing::Xvfb;

constexpr auto kSessionTarget = "quenda_capture::windows::capture::screen::session";
constexpr auto kRefresherTarget = "quenda_capture::windows::capture::screen::refresher";

SourceRef source_with_id(const std::string& id) {
    auto sources = NativeScreenSource::enumerate();
    return sources ? x11::testing::find_source(*sources, id) : nullptr;
}

// Polls for a log line written by another thread; the limit only guards against a hang.
bool wait_for_log(const LogCapture& logs, Level level, std::string_view target, std::string_view text,
                  std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (logs.contains(level, target, text)) return true;
        std::this_thread::yield();
    }
    return false;
}

// The screen group of a capture handle over a pool of its own.
class ScreenCapture {
public:
    static base::Result<ScreenCapture> create(const CaptureConfiguration& config) {
        ScreenCapture c;
        c.pool_ = shared_pool::SharedMemoryProducerPool::create(
            {.reuse_delay_ms = 500, .scope = shared_pool::own_scope("capturex11test")});
        auto sessions = x11::start_screen_sessions(config, c.samples_, c.errors_, c.pool_);
        if (!sessions) return std::unexpected(std::move(sessions.error()));
        c.sessions_ = std::move(*sessions);
        return c;
    }
    [[nodiscard]] rt::broadcast::Receiver<CaptureSamplePacket> subscribe_screen() const { return samples_.subscribe(); }
    [[nodiscard]] rt::broadcast::Receiver<CaptureErrorPacket> subscribe_errors() const { return errors_.subscribe(); }
    [[nodiscard]] bool start() const {
        for (const auto& s : sessions_)
            if (!s->post_start_capture()) return false;
        return true;
    }

private:
    ScreenCapture()
        : samples_(rt::broadcast::channel<CaptureSamplePacket>(4).first),
          errors_(rt::broadcast::channel<CaptureErrorPacket>(kErrorChannelCapacity).first) {}
    PoolShare pool_;
    SampleSender samples_;
    ErrorSender errors_;
    SessionList<ScreenCaptureSession> sessions_;
};

struct Frame {
    std::uint32_t width, height, stride;
    std::vector<std::uint8_t> bytes;
    sample::VideoSampleFormat format;
    std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = bytes.data() + std::size_t(y) * stride + x * 4;
        return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
    }
};

Frame frame_of(const CaptureSamplePacket& packet) {
    const auto& video = std::get<sample::VideoSampleRef>(packet.sample);
    auto data = video->data();
    auto planes = data->planes();
    EXPECT_EQ(planes.planes.size(), 1u);
    EXPECT_TRUE(data->shared_data()) << "screen frames lie in the shared pool";
    const auto& plane = planes.planes.at(0);
    return {video->width(), video->height(), plane.bytes_per_row,
            std::vector<std::uint8_t>(plane.data.begin(), plane.data.end()), planes.format};
}

CaptureConfiguration config_for(SourceRef source, std::uint32_t frame_rate = 60, bool refresh = false) {
    CaptureConfiguration c;
    c.screens.push_back({std::move(source), std::nullopt, frame_rate, false});
    c.enable_screen_capture_refresh = refresh;
    return c;
}

int pattern_mismatches(const Frame& f, std::uint32_t seed, std::int32_t dx = 0, std::int32_t dy = 0) {
    int bad = 0;
    for (std::uint32_t y = 0; y < f.height; ++y)
        for (std::uint32_t x = 0; x < f.width; ++x)
            bad += f.pixel(x, y) != (0xFF000000u | pattern_pixel(seed, x + dx, y + dy));
    return bad;
}

// Waits for a frame showing the pattern `seed`: frames of earlier states are passed over and a
// receiver that fell behind goes on with the newest. Nothing when the channel closes or stays
// silent past the hang guard.
std::optional<Frame> frame_showing(rt::broadcast::Receiver<CaptureSamplePacket>& rx, std::uint32_t seed) {
    while (true) {
        auto got = rt::blocking_wait(rt::select_biased(rx.recv(), rt::sleep(10s, rt::Clock::real())));
        if (got.index() != 0) return std::nullopt;
        auto& value = std::get<0>(got);
        if (!value) {
            if (value.error().is_lagged()) continue;
            return std::nullopt;
        }
        Frame f = frame_of(*value);
        if (pattern_mismatches(f, seed) == 0) return f;
    }
}

class ScreenSession : public ::testing::Test {
protected:
    void SetUp() override {
        Xvfb::shared();
        cover_ = client_.window("Cover", kMonitorWidth, 0, kMonitorWidth, kMonitorHeight);
        ASSERT_EQ(paint(9), "ok");
        monitor_ = source_with_id("QA-2");
        ASSERT_TRUE(monitor_);
    }
    std::string paint(std::uint32_t seed) { return client_.request("pattern " + std::to_string(cover_) + " " + std::to_string(seed)); }

    XClient client_;
    std::uint32_t cover_ = 0;
    SourceRef monitor_;
};

TEST_F(ScreenSession, MonitorFramesCarryTheClientsPatternAndTheLastDrawnState) {
    auto handle = ScreenCapture::create(config_for(monitor_));
    ASSERT_TRUE(handle) << handle.error().detailed();
    auto rx = handle->subscribe_screen();
    ASSERT_TRUE(handle->start());

    auto first = next(rx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source->id(), "QA-2");
    Frame f = frame_of(*first);
    ASSERT_EQ(f.width, kMonitorWidth);
    ASSERT_EQ(f.height, kMonitorHeight);
    EXPECT_EQ(f.format, sample::VideoSampleFormat::BGRA);
    EXPECT_EQ(pattern_mismatches(f, 9), 0);

    // Nothing changes: nothing comes.
    EXPECT_FALSE(next(rx, 200ms));

    // Paintings faster than the pacing allows: the last one always arrives.
    for (std::uint32_t seed = 20; seed < 26; ++seed) ASSERT_EQ(paint(seed), "ok");
    EXPECT_TRUE(frame_showing(rx, 25)) << "the last drawn state never arrived";
}

TEST_F(ScreenSession, TheCursorIsInTheFramesOnlyWhenAskedFor) {
    // The cover gets a cursor of its own, which the server draws into the screen's pixels (the
    // root's default one it does not draw): a frame without it shows that the grab left it out.
    ASSERT_EQ(client_.request("cursor " + std::to_string(cover_) + " drawn"), "ok");
    ASSERT_EQ(client_.request("motion 900 100"), "ok");
    for (bool with_cursor : {false, true}) {
        auto config = config_for(monitor_);
        config.screens[0].capture_cursor = with_cursor;
        auto handle = ScreenCapture::create(config);
        ASSERT_TRUE(handle);
        auto rx = handle->subscribe_screen();
        ASSERT_TRUE(handle->start());
        auto packet = next(rx);
        ASSERT_TRUE(packet);
        Frame f = frame_of(*packet);
        int near = 0, far = 0;
        for (std::uint32_t y = 0; y < f.height; ++y) {
            for (std::uint32_t x = 0; x < f.width; ++x) {
                if (f.pixel(x, y) == (0xFF000000u | pattern_pixel(9, x, y))) continue;
                // The pointer is at (260, 100) of this monitor; its image lies within 32 pixels.
                (std::abs(int(x) - 260) <= 32 && std::abs(int(y) - 100) <= 32 ? near : far) += 1;
            }
        }
        EXPECT_EQ(far, 0) << std::hex << "pixel (0,0) " << f.pixel(0, 0) << " expected " << pattern_pixel(9, 0, 0)
                          << " size " << std::dec << f.width << "x" << f.height << " stride " << f.stride;
        if (with_cursor) {
            EXPECT_GT(near, 0);
        } else {
            EXPECT_EQ(near, 0);
        }
    }
}

TEST_F(ScreenSession, ChangesWithinTheIntervalAreCountedAndGrabbedLateNotDropped) {
    rt::ManualClock clock;
    testing::ScopedScreenCaptureClock scoped(clock);
    LogCapture logs;
    auto handle = ScreenCapture::create(config_for(monitor_, 60));
    ASSERT_TRUE(handle);
    auto rx = handle->subscribe_screen();
    ASSERT_TRUE(handle->start());
    ASSERT_TRUE(next(rx));  // kept at the clock's present instant

    // Three paintings within the 14.49 ms interval: skipped for now. The session counts one skip
    // per wake-up that brings changes, so paintings it reads in one go count once.
    for (std::uint32_t seed = 30; seed < 33; ++seed) ASSERT_EQ(paint(seed), "ok");
    EXPECT_FALSE(next(rx, 200ms));
    // ...and the last state grabbed once the interval has passed.
    clock.advance(15ms);
    auto late = next(rx);
    ASSERT_TRUE(late);
    EXPECT_EQ(pattern_mismatches(frame_of(*late), 32), 0);
    EXPECT_FALSE(next(rx, 100ms)) << "one grab for all the skipped changes";

    // The first change 2 s into the window writes the statistics, skipped changes included.
    clock.advance(2s);
    ASSERT_EQ(paint(33), "ok");
    // The painting comes in bands, which the session may see before or after the clock moves:
    // each interval that passes lets the pending change be grabbed, until the last state is in.
    std::optional<Frame> last;
    for (int round = 0; round < 20 && !(last && pattern_mismatches(*last, 33) == 0); ++round) {
        while (auto packet = next(rx, 100ms)) last = frame_of(*packet);
        clock.advance(15ms);
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(pattern_mismatches(*last, 33), 0);
    auto stats = logs.matching("Screen capture stats: source=Display, total_frames=");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].level, Level::Info);
    const std::string& line = stats[0].text;
    const auto total_at = line.find("total_frames=");
    const auto skipped_at = line.find("skipped_frames=");
    ASSERT_NE(total_at, std::string::npos) << line;
    ASSERT_NE(skipped_at, std::string::npos) << line;
    const int total = std::stoi(line.substr(total_at + 13));
    const int skipped = std::stoi(line.substr(skipped_at + 15));
    // The window counts the first frame, every skipped change and the change that writes the
    // line; only the middle ones are skipped.
    EXPECT_GE(skipped, 1) << line;
    EXPECT_LE(skipped, total - 2) << line;
    EXPECT_NE(line.find(" fps, target_fps=60"), std::string::npos) << line;
}

TEST_F(ScreenSession, ARedrawAlreadyInAGrabAsksForNoSecondFrame) {
    // A monitor, and a window read through its own off-screen copy.
    const auto window_id = client_.window("Redrawn", 100, 50, 120, 80);
    auto window = source_with_id(std::to_string(window_id));
    ASSERT_TRUE(window);
    struct Case {
        const char* name;
        SourceRef source;
        std::uint32_t painted;
    };
    const Case cases[] = {{"monitor", monitor_, cover_}, {"window", window, window_id}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto paint_it = [&](std::uint32_t seed) {
            return client_.request("pattern " + std::to_string(c.painted) + " " + std::to_string(seed));
        };
        ASSERT_EQ(paint_it(39), "ok");
        rt::ManualClock clock;
        testing::ScopedScreenCaptureClock scoped(clock);
        auto handle = ScreenCapture::create(config_for(c.source, 60));
        ASSERT_TRUE(handle);
        auto rx = handle->subscribe_screen();
        ASSERT_TRUE(handle->start());
        ASSERT_TRUE(frame_showing(rx, 39));
        clock.advance(15ms);  // the next change is grabbed at once

        // While the client holds the server, the session hears of the first painting but its
        // grab waits; the grab then shows both paintings, and their notices read after it are
        // old news.
        ASSERT_EQ(client_.request("grab"), "ok");
        ASSERT_EQ(paint_it(40), "ok");
        ASSERT_EQ(paint_it(41), "ok");
        ASSERT_EQ(client_.request("ungrab"), "ok");
        auto frame = next(rx);
        ASSERT_TRUE(frame);
        EXPECT_EQ(pattern_mismatches(frame_of(*frame), 41), 0);
        clock.advance(15ms);
        EXPECT_FALSE(next(rx, 200ms)) << "a repeat of a picture already sent";

        // A change after the grab is still announced.
        ASSERT_EQ(paint_it(42), "ok");
        clock.advance(15ms);
        EXPECT_TRUE(frame_showing(rx, 42));
    }
    ASSERT_EQ(client_.request("close " + std::to_string(window_id)), "ok");
}

TEST_F(ScreenSession, RegionsGiveEvenSizesAndAClampedBox) {
    struct Case {
        quenda::capture::ScreenCaptureRegion region;
        std::uint32_t width, height;
        std::uint32_t covered_columns, covered_rows;
    };
    for (auto c : {Case{{-10, 0, 101, 51}, 100, 50, 90, 50}, Case{{600, 300, 100, 100}, 100, 100, 40, 60},
                   Case{{100, 200, 64, 33}, 64, 32, 64, 32}}) {
        auto config = config_for(monitor_);
        config.screens[0].region = c.region;
        config.preferred_video_formats = {sample::VideoSampleFormat::NV12, sample::VideoSampleFormat::RGBA};
        auto handle = ScreenCapture::create(config);
        ASSERT_TRUE(handle);
        auto rx = handle->subscribe_screen();
        ASSERT_TRUE(handle->start());
        auto packet = next(rx);
        ASSERT_TRUE(packet);
        Frame f = frame_of(*packet);
        ASSERT_EQ(f.width, c.width);
        ASSERT_EQ(f.height, c.height);
        EXPECT_EQ(f.format, sample::VideoSampleFormat::RGBA);
        const std::int32_t left = std::max(c.region.x, 0), top = std::max(c.region.y, 0);
        int bad = 0;
        for (std::uint32_t y = 0; y < f.height; ++y) {
            for (std::uint32_t x = 0; x < f.width; ++x) {
                const std::uint32_t bgr = pattern_pixel(9, left + x, top + y);
                const std::uint32_t rgba =
                    0xFF000000u | ((bgr >> 16) & 0xFF) | (bgr & 0xFF00) | ((bgr & 0xFF) << 16);
                const bool covered = x < c.covered_columns && y < c.covered_rows;
                bad += f.pixel(x, y) != (covered ? rgba : 0u);
            }
        }
        EXPECT_EQ(bad, 0) << c.region.x << "," << c.region.y;
    }
}

// A pool of plain memory: its buffers lie in no shared object, so grabs into them go through
// the grab's own segment and a copy.
class PlainMemoryPool final : public shared_pool::ProducerPool {
public:
    base::Result<std::unique_ptr<shared_pool::SharedBuffer>> allocate(std::uint64_t size) override {
        return std::make_unique<Buffer>(size);
    }

private:
    class Buffer final : public shared_pool::SharedBuffer {
    public:
        explicit Buffer(std::uint64_t size) : bytes_(size, 0xA5) {}
        const shared_pool::SharedBufferRef& shared_ref() const override { return ref_; }
        std::span<const std::uint8_t> bytes() const override { return bytes_; }
        std::span<std::uint8_t> bytes_mut() override { return bytes_; }

    private:
        shared_pool::SharedBufferRef ref_;
        std::vector<std::uint8_t> bytes_;
    };
};

// How many resources of a kind ("PIXMAP", "PICTURE", "ShmSeg") the server holds for the client
// of `x`.
std::uint32_t server_resources(const x11::XConnection& x, const std::string& kind) {
    xcb_connection_t* c = x.get();
    const auto type = x.atom(kind.c_str(), true);
    EXPECT_TRUE(type) << kind;
    x11::Reply<xcb_res_query_client_resources_reply_t> reply(xcb_res_query_client_resources_reply(
        c, xcb_res_query_client_resources(c, xcb_get_setup(c)->resource_id_base), nullptr));
    EXPECT_TRUE(reply);
    if (!type || !reply) return 0;
    for (auto it = xcb_res_query_client_resources_types_iterator(reply.get()); it.rem; xcb_res_type_next(&it))
        if (it.data->resource_type == *type) return it.data->count;
    return 0;
}

// A pool for grabs straight into it, its buffers lent again at once.
PoolShare grab_pool() {
    return shared_pool::SharedMemoryProducerPool::create(
        {.reuse_delay_ms = 0, .scope = shared_pool::own_scope("capturex11test")});
}

// The monitor moved half its width past the screen's right edge, as after the screen shrank
// under it.
DisplaySource past_the_screens_edge(DisplaySource monitor) {
    monitor.x = static_cast<std::int32_t>(kMonitorWidth + kMonitorWidth / 2);
    return monitor;
}

std::vector<std::uint8_t> sample_bytes(const sample::VideoSampleRef& video) {
    const auto data = video->data();
    const auto planes = data->planes();
    return {planes.planes.at(0).data.begin(), planes.planes.at(0).data.end()};
}

TEST_F(ScreenSession, GrabsStraightIntoThePoolGiveTheCopiedFrame) {
    // Boxes inside the monitor go straight into the pool's memory; the others are copied.
    struct Case {
        std::optional<ScreenCaptureRegion> region;
        bool straight;
    };
    const std::vector<Case> cases{
        {std::nullopt, true},           {ScreenCaptureRegion{3, 5, 101, 33}, true},
        {ScreenCaptureRegion{539, 327, 101, 33}, true}, {ScreenCaptureRegion{600, 300, 100, 100}, false},
        {ScreenCaptureRegion{-10, 7, 101, 51}, false},
    };
    auto screen = NativeScreenSource::from_source(monitor_);
    auto x = x11::XConnection::open();
    ASSERT_TRUE(screen && x);
    auto pool = grab_pool();
    auto plain = std::make_shared<PlainMemoryPool>();
    for (const Case& c : cases) {
        for (const auto format : {sample::VideoSampleFormat::BGRA, sample::VideoSampleFormat::RGBA}) {
            const bool rgba = format == sample::VideoSampleFormat::RGBA;
            const std::string name = (c.region ? std::to_string(c.region->x) + "," + std::to_string(c.region->y)
                                               : std::string("whole monitor")) +
                                     (rgba ? ", RGBA" : ", BGRA");
            x11::FrameGrabber straight(*x, *screen, c.region, format, pool, false);
            x11::FrameGrabber copied(*x, *screen, c.region, format, plain, false);
            auto expected = copied.grab();
            ASSERT_TRUE(expected) << name << ": " << expected.error().detailed();
            EXPECT_EQ(straight.attached_sections(), 0u);
            // Again into buffers the server has written before: the last grab's buffer, lent
            // again at once (rounds 1 and 2), then another one while that one is held (round 3).
            std::optional<sample::VideoSampleRef> held;
            for (int round = 0; round < 4; ++round) {
                auto got = straight.grab();
                ASSERT_TRUE(got) << name << ": " << got.error().detailed();
                ASSERT_EQ((*got)->width(), (*expected)->width()) << name;
                ASSERT_EQ((*got)->height(), (*expected)->height()) << name;
                EXPECT_EQ(sample_bytes(*got), sample_bytes(*expected)) << name << ", round " << round;
                if (round == 2) held = *got;
            }
            EXPECT_EQ(straight.attached_sections() > 0, c.straight) << name;
            // BGRA frames straight into the pool are the server's own opaque grabs, which need
            // no pass of ours; they are byte for byte the frames copied and made opaque here.
            EXPECT_EQ(straight.opaque_pictures() > 0, c.straight && !rgba) << name;

            // Both agree with the pattern itself: covered pixels opaque, the rest 0.
            const Frame f = frame_of({*expected, monitor_});
            // The box clamped to the monitor, at the frame's start.
            const std::int32_t x0 = c.region ? c.region->x : 0, y0 = c.region ? c.region->y : 0;
            const std::int32_t left = std::max(x0, 0), top = std::max(y0, 0);
            const std::int32_t right = std::min<std::int32_t>(x0 + std::int32_t(f.width), kMonitorWidth);
            const std::int32_t bottom = std::min<std::int32_t>(y0 + std::int32_t(f.height), kMonitorHeight);
            int bad = 0;
            for (std::uint32_t row = 0; row < f.height; ++row) {
                for (std::uint32_t column = 0; column < f.width; ++column) {
                    const bool covered = std::int32_t(column) < right - left && std::int32_t(row) < bottom - top;
                    std::uint32_t want = pattern_pixel(9, left + column, top + row);
                    if (rgba) want = ((want >> 16) & 0xFF) | (want & 0xFF00) | ((want & 0xFF) << 16);
                    bad += f.pixel(column, row) != (covered ? 0xFF000000u | want : 0u);
                }
            }
            EXPECT_EQ(bad, 0) << name;
        }
    }
}

TEST_F(ScreenSession, AMonitorBoxPastTheScreensEdgeGivesNoFrame) {
    // A monitor's box that the screen no longer holds, as after the screen shrank under it:
    // no frame, whether or not the server would make the grab opaque itself (where it would
    // fill the part past the edge with transparent black).
    auto screen = NativeScreenSource::from_source(monitor_);
    auto x = x11::XConnection::open();
    ASSERT_TRUE(screen && x && screen->display());
    const DisplaySource shifted = past_the_screens_edge(*screen->display());
    auto pool = grab_pool();
    for (const auto format : {sample::VideoSampleFormat::BGRA, sample::VideoSampleFormat::RGBA}) {
        x11::FrameGrabber past(*x, NativeScreenSource(shifted), std::nullopt, format, pool, false);
        for (int round = 0; round < 2; ++round) {
            auto got = past.grab();
            EXPECT_FALSE(got) << "round " << round;
            EXPECT_FALSE(past.source_gone());
        }
    }
    // The grabs of the monitor itself go on as before.
    x11::FrameGrabber inside(*x, *screen, std::nullopt, sample::VideoSampleFormat::BGRA, pool, false);
    auto got = inside.grab();
    ASSERT_TRUE(got) << got.error().detailed();
    EXPECT_EQ(pattern_mismatches(frame_of({*got, monitor_}), 9), 0);
    EXPECT_GT(inside.opaque_pictures(), 0u);
}

TEST_F(ScreenSession, SectionsThePoolFreedAreDetached) {
    auto screen = NativeScreenSource::from_source(monitor_);
    auto x = x11::XConnection::open();
    ASSERT_TRUE(screen && x);
    auto pool = grab_pool();
    const char* const kinds[] = {"PIXMAP", "PICTURE", "ShmSeg"};
    std::map<std::string, std::uint32_t> before;
    for (const char* kind : kinds) before[kind] = server_resources(**x, kind);
    {
        // Two sizes in turn: each grab of one frees the other's sections, and each grab
        // attaches a new one, while others are detached.
        x11::FrameGrabber small(*x, *screen, ScreenCaptureRegion{0, 0, 64, 64}, sample::VideoSampleFormat::BGRA, pool,
                                false);
        x11::FrameGrabber large(*x, *screen, ScreenCaptureRegion{0, 0, 128, 64}, sample::VideoSampleFormat::BGRA,
                                pool, false);
        for (int round = 0; round < 12; ++round) {
            for (x11::FrameGrabber* grabber : {&small, &large}) {
                auto got = grabber->grab();
                ASSERT_TRUE(got) << got.error().detailed();
                // Each into its own fresh buffer, not one of the sections let go before it.
                EXPECT_EQ(pattern_mismatches(frame_of({*got, monitor_}), 9), 0) << "round " << round;
            }
        }
        EXPECT_LE(small.attached_sections(), 2u);
        EXPECT_LE(large.attached_sections(), 2u);
        // The server's pictures over those sections go with them.
        EXPECT_GT(small.opaque_pictures(), 0u);
        EXPECT_LE(small.opaque_pictures(), 2u);
        EXPECT_LE(large.opaque_pictures(), 2u);
        // The server holds no more than that: a pixmap and a picture for each buffer's
        // picture, each grabber's picture of the root, and the sections attached.
        const std::uint32_t pictures = std::uint32_t(small.opaque_pictures() + large.opaque_pictures());
        EXPECT_EQ(server_resources(**x, "PIXMAP") - before["PIXMAP"], pictures);
        EXPECT_EQ(server_resources(**x, "PICTURE") - before["PICTURE"], pictures + 2);
        EXPECT_EQ(server_resources(**x, "ShmSeg") - before["ShmSeg"],
                  std::uint32_t(small.attached_sections() + large.attached_sections()));
    }
    // Nothing is left on the server once the grabbers go.
    for (const char* kind : kinds) EXPECT_EQ(server_resources(**x, kind), before[kind]) << kind;
}

TEST_F(ScreenSession, SetUpFailuresAndRefusedFormats) {
    auto zero = CaptureHandle::create(config_for(monitor_, 0));
    ASSERT_FALSE(zero);
    ASSERT_TRUE(zero.error().wrapped());
    EXPECT_EQ(zero.error().wrapped()->message(), "Failed to receive thread ID");

    auto nv12 = config_for(monitor_);
    nv12.preferred_video_formats = {sample::VideoSampleFormat::NV12};
    auto refused = CaptureHandle::create(nv12);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().wrapped()->message(), "No supported color format found for screen capture");

    // A window already gone at set-up.
    const auto doomed = client_.window("Doomed", 10, 10, 40, 40);
    auto window = source_with_id(std::to_string(doomed));
    ASSERT_TRUE(window);
    ASSERT_EQ(client_.request("close " + std::to_string(doomed)), "ok");
    LogCapture logs;
    auto gone = CaptureHandle::create(config_for(window));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().wrapped()->message(), "Failed to receive thread ID");
    EXPECT_FALSE(logs.matching("Error capturing screen Doomed: CreateForWindow failed").empty());

    // A monitor no longer there at set-up.
    DisplaySource removed;
    removed.id = removed.device_name = "QA-9";
    removed.name = "Unplugged";
    removed.width = kMonitorWidth;
    removed.height = kMonitorHeight;
    auto unplugged = CaptureHandle::create(config_for(std::make_shared<NativeScreenSource>(removed)));
    ASSERT_FALSE(unplugged);
    EXPECT_EQ(unplugged.error().wrapped()->message(), "Failed to receive thread ID");
    EXPECT_FALSE(logs.matching("Error capturing screen Unplugged: CreateForMonitor failed").empty());
}

TEST_F(ScreenSession, WindowSessionFollowsItsWindowAndEndsQuietlyWhenItCloses) {
    const auto id = client_.window("Movable", 100, 50, 120, 80);
    ASSERT_EQ(client_.request("pattern " + std::to_string(id) + " 3"), "ok");
    auto window = source_with_id(std::to_string(id));
    ASSERT_TRUE(window);
    LogCapture logs;
    auto handle = ScreenCapture::create(config_for(window));
    ASSERT_TRUE(handle);
    auto rx = handle->subscribe_screen();
    auto errors = handle->subscribe_errors();
    ASSERT_TRUE(handle->start());
    auto first = next(rx);
    ASSERT_TRUE(first);
    Frame f = frame_of(*first);
    ASSERT_EQ(f.width, 120u);
    EXPECT_EQ(pattern_mismatches(f, 3), 0);

    // Moved across to the other monitor and repainted: still its own contents.
    ASSERT_EQ(client_.request("move " + std::to_string(id) + " 700 100"), "ok");
    ASSERT_EQ(client_.request("pattern " + std::to_string(id) + " 4"), "ok");
    EXPECT_TRUE(frame_showing(rx, 4)) << "the moved window's new contents never arrived";

    ASSERT_EQ(client_.request("close " + std::to_string(id)), "ok");
    EXPECT_TRUE(wait_for_log(logs, Level::Debug, kSessionTarget, "Screen capture Movable stopped"));
    EXPECT_FALSE(errors.try_recv()) << "a closed window is no failure";
}

// Removes the test monitor from the server's list; the monitors come back when the value
// goes, whatever the outcome (the server is shared by every test of this process).
class RemovedMonitor {
public:
    RemovedMonitor() {
        xcb_connection_t* c = xcb_connect(Xvfb::shared().display().c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 4, "QA-2"), nullptr);
        EXPECT_TRUE(atom);
        if (atom) {
            auto* error = xcb_request_check(c, xcb_randr_delete_monitor_checked(c, root, atom->atom));
            EXPECT_FALSE(error);
            std::free(error);
        }
        std::free(atom);
        xcb_disconnect(c);
    }
    ~RemovedMonitor() { Xvfb::shared().restore_monitors(); }
    RemovedMonitor(const RemovedMonitor&) = delete;
    RemovedMonitor& operator=(const RemovedMonitor&) = delete;
};

TEST_F(ScreenSession, RemovedMonitorEndsItsSessionQuietly) {
    LogCapture logs;
    auto handle = ScreenCapture::create(config_for(monitor_));
    ASSERT_TRUE(handle);
    auto rx = handle->subscribe_screen();
    auto errors = handle->subscribe_errors();
    ASSERT_TRUE(handle->start());
    ASSERT_TRUE(next(rx));

    // This server announces the root's configuration again: the session ends without waiting
    // for a change in its area. (So its loop's own look after a grab that left it out, for
    // servers that announce nothing, is never what ends a session here; the grabber's side of
    // it is tested below.)
    const RemovedMonitor removed;
    EXPECT_TRUE(wait_for_log(logs, Level::Debug, kSessionTarget, "Screen capture Display stopped"));
    EXPECT_FALSE(errors.try_recv()) << "a removed monitor is no failure";
}

TEST_F(ScreenSession, AMonitorsGrabsLookForItInTheServersListOncePerInterval) {
    constexpr auto kInterval = x11::FrameGrabber::kMonitorLookInterval;
    auto screen = NativeScreenSource::from_source(monitor_);
    auto x = x11::XConnection::open();
    ASSERT_TRUE(screen && x);
    auto pool = grab_pool();
    x11::FrameGrabber grabber(*x, *screen, std::nullopt, sample::VideoSampleFormat::BGRA, pool, false);
    x11::FrameGrabber later(*x, *screen, std::nullopt, sample::VideoSampleFormat::BGRA, pool, false);
    ASSERT_TRUE(later.grab());
    EXPECT_FALSE(later.next_look()) << "a first grab looks";

    // A grab soon after one that looked leaves the look out, and says when it is due.
    std::optional<std::chrono::steady_clock::time_point> due;
    auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 50 && !due; ++i) {
        before = std::chrono::steady_clock::now();
        auto got = grabber.grab();
        ASSERT_TRUE(got) << got.error().detailed();
        due = grabber.next_look();
    }
    ASSERT_TRUE(due) << "no two grabs within the interval";
    // After the grab that left it out, and within the interval of the look before.
    EXPECT_GT(*due, before);
    EXPECT_LE(*due, std::chrono::steady_clock::now() + kInterval);

    const RemovedMonitor removed;
    // The look left out finds the monitor gone.
    EXPECT_FALSE(grabber.monitor_still_listed());
    EXPECT_TRUE(grabber.source_gone());
    EXPECT_FALSE(grabber.next_look());
    // So does the first grab once the interval is over, and the first grab of a new grabber.
    std::this_thread::sleep_for(kInterval);
    x11::FrameGrabber fresh(*x, *screen, std::nullopt, sample::VideoSampleFormat::BGRA, pool, false);
    for (x11::FrameGrabber* g : {&later, &fresh}) {
        auto got = g->grab();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "The monitor was removed");
        EXPECT_TRUE(g->source_gone());
    }
}

TEST_F(ScreenSession, AGrabThatLeftTheLookOutAndFailedFindsItsRemovedMonitorGone) {
    // The monitor's box past the screen's edge, as when the screen shrank with its removal:
    // the grab fails, and a grab that left the look out says why.
    constexpr auto kInterval = x11::FrameGrabber::kMonitorLookInterval;
    auto screen = NativeScreenSource::from_source(monitor_);
    auto x = x11::XConnection::open();
    ASSERT_TRUE(screen && x && screen->display());
    const DisplaySource shifted = past_the_screens_edge(*screen->display());
    auto pool = grab_pool();
    // Tried until the grab comes within the interval of the last look, and so leaves it out.
    bool left_out = false;
    for (int attempt = 0; attempt < 20 && !left_out; ++attempt) {
        x11::FrameGrabber past(*x, NativeScreenSource(shifted), std::nullopt, sample::VideoSampleFormat::BGRA, pool,
                               false);
        const auto before = std::chrono::steady_clock::now();
        // The first grab looks, finds the monitor listed and fails for its box alone.
        ASSERT_FALSE(past.grab());
        ASSERT_FALSE(past.source_gone());
        const RemovedMonitor removed;
        auto got = past.grab();
        left_out = std::chrono::steady_clock::now() - before < kInterval;
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "The monitor was removed");
        EXPECT_TRUE(past.source_gone()) << "a removed monitor is no failure";
    }
    EXPECT_TRUE(left_out) << "no grab within the interval of its look";
}

TEST_F(ScreenSession, ASessionDroppedBeforeItsStartEndsItsThread) {
    LogCapture logs;
    {
        auto handle = ScreenCapture::create(config_for(monitor_));
        ASSERT_TRUE(handle);
    }
    // The thread lets its X connection go as it ends.
    EXPECT_TRUE(wait_for_log(logs, Level::Debug, kSessionTarget, "Screen capture Display stopped"));
}

TEST_F(ScreenSession, WithoutSubscriberTheSessionFailsAndReportsIt) {
    LogCapture logs;
    auto handle = ScreenCapture::create(config_for(monitor_));
    ASSERT_TRUE(handle);
    auto errors = handle->subscribe_errors();
    ASSERT_TRUE(handle->start());
    auto packet = next(errors);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->source->id(), "QA-2");
    ASSERT_TRUE(packet->error->wrapped());
    EXPECT_EQ(packet->error->wrapped()->message(), "Error capturing screen Display");
    EXPECT_TRUE(logs.contains(Level::Error, kSessionTarget, "Error sending sample"));
}

TEST_F(ScreenSession, RefresherAsksForFramesOfAnIdleStreamOnItsClock) {
    rt::ManualClock clock;
    testing::ScopedScreenCaptureClock scoped(clock);
    LogCapture logs;
    auto handle = ScreenCapture::create(config_for(monitor_, 60, true));
    ASSERT_TRUE(handle);
    auto rx = handle->subscribe_screen();

    // Never started, so no frame: the first pass reports -1, then one every 2 s.
    const std::string idle = "Detected screen stream inactivity for source QA-2 (elapsed -1s), refreshing...";
    auto pass = [&]() {
        clock.wait_for_armed_timers(1);
        clock.advance(1s);
    };
    pass();
    ASSERT_TRUE(wait_for_log(logs, Level::Warn, kRefresherTarget, idle));
    pass();
    pass();
    clock.wait_for_armed_timers(1);
    EXPECT_EQ(logs.matching("(elapsed -1s)").size(), 2u);

    ASSERT_TRUE(handle->start());
    ASSERT_TRUE(next(rx));  // the first frame marks the stream active
    // Its frame came at this instant; 3 s later the stream counts as idle.
    pass();
    pass();
    pass();
    ASSERT_TRUE(wait_for_log(logs, Level::Warn, kRefresherTarget,
                             "Detected screen stream inactivity for source QA-2 (elapsed 3s), refreshing..."));
    EXPECT_TRUE(next(rx)) << "a refresh brings a frame";

    handle = std::unexpected(base::Error("dropped"));
    EXPECT_TRUE(wait_for_log(logs, Level::Debug, kRefresherTarget, "Refresher thread should stop, terminating..."));
}

TEST(FramePacer, KeepsAtMostFifteenPercentAboveTheTarget) {
    EXPECT_EQ(x11::FramePacer::min_interval(30), 28'985'507u);
    EXPECT_EQ(x11::FramePacer::min_interval(60), 14'492'754u);
    EXPECT_FALSE(x11::FramePacer::min_interval(0));

    x11::FramePacer pacer{*x11::FramePacer::min_interval(30), std::nullopt};
    EXPECT_EQ(pacer.wait_for(5), 0u) << "the first frame is always kept";
    pacer.last_kept_ns = 1'000'000'000;
    EXPECT_EQ(pacer.wait_for(1'016'700'000), 28'985'507u - 16'700'000u);
    EXPECT_EQ(pacer.wait_for(1'000'000'000 + 28'985'507), 0u) << "exactly one interval later is kept";

    // 120 changes a second against 60 fps: at most 69 kept in a second, none lost at the end.
    x11::FramePacer sixty{*x11::FramePacer::min_interval(60), std::nullopt};
    int kept = 0;
    std::optional<std::uint64_t> pending;
    for (std::uint64_t t = 0; t < 1'000'000'000; t += 8'333'333) {
        if (sixty.wait_for(t) == 0) {
            sixty.last_kept_ns = t;
            ++kept;
            pending.reset();
        } else {
            pending = t + sixty.wait_for(t);
        }
    }
    EXPECT_LE(kept, 69);
    EXPECT_GE(kept, 59);
}

}  // namespace
}  // namespace quenda::capture
