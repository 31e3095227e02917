/*
 * Draws numbered frames on the X root window at a fixed rate, has a click played for each flash
 * frame, and at the end writes the times of both to a log that read_drawing_log reads back. The
 * main thread draws, while a second one keeps the playback stream fed and takes flash numbers
 * through an atomic. Both take times from the same monotonic clock, so frames and clicks can be
 * compared directly. SIGTERM sets a flag that ends both loops, and the log is written once the
 * audio thread has been joined.
 */
#include "drawing_client.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include <quenda/testing/x_pattern.hpp>

namespace quenda::bench::local_capture {
namespace {

constexpr int kBackgrounds = 4;
constexpr int kRate = 48000;
constexpr int kBlockFrames = kRate / 100;  // 10 ms of silence at a time, a usual device period
// As long as a block of silence (480 frames), so a click replaces one block without shifting what
// follows.
constexpr int kClickFrames = kRate / 100;  // 10 ms

volatile sig_atomic_t stopping = 0;
void on_term(int) { stopping = 1; }

// The clock is the one the frame loop sleeps on, so deadlines and logged times share an origin.
// Seconds are widened to 64 bits before the multiplication.
std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A full round trip: the reply comes only after the server has processed every earlier request of
// this connection. The reply is the caller's to free.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

xcb_gcontext_t solid_gc(xcb_connection_t* c, xcb_drawable_t on, std::uint32_t pixel) {
    const xcb_gcontext_t gc = xcb_generate_id(c);
    // The values must follow the order of the mask bits, foreground first. With graphics exposures
    // on, each xcb_copy_area would send back an event, and nothing here reads events, so they
    // would pile up.
    const std::uint32_t values[] = {pixel, 0};
    xcb_create_gc(c, gc, on, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    return gc;
}

// The backgrounds cycled under the stamp live on the server: a redraw is one copy there.
std::vector<xcb_pixmap_t> make_backgrounds(xcb_connection_t* c, const xcb_screen_t* screen, xcb_gcontext_t gc) {
    std::vector<xcb_pixmap_t> pixmaps;
    // Uploading in strips of 32 rows keeps each request small, as the server limits request
    // length. The server clips a last strip that reaches below the pixmap.
    constexpr std::uint32_t band = 32;
    std::vector<std::uint32_t> pixels(std::size_t{kWidth} * band);
    for (int seed = 0; seed < kBackgrounds; ++seed) {
        const xcb_pixmap_t p = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, p, screen->root, kWidth, kHeight);
        for (std::uint32_t top = 0; top < kHeight; top += band) {
            for (std::uint32_t y = 0; y < band; ++y)
                for (std::uint32_t x = 0; x < kWidth; ++x)
                    pixels[std::size_t{y} * kWidth + x] =
                        quenda::testing::pattern_pixel(static_cast<std::uint32_t>(seed * 40), x, top + y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, p, gc, kWidth, band, 0, static_cast<std::int16_t>(top), 0,
                          screen->root_depth, static_cast<std::uint32_t>(pixels.size() * 4),
                          reinterpret_cast<const std::uint8_t*>(pixels.data()));
        }
        pixmaps.push_back(p);
    }
    // Waits for the uploads, so that the first frames do not have to.
    sync(c);
    return pixmaps;
}

// Writes the number as kStampBits columns, lowest bit at the left. Each column holds a square for
// the bit and its inverse below, so it always shows one white and one black square, whatever the
// background. For 5 (binary 101), columns 0 and 2 are white on top and column 1 is black on top.
void stamp(xcb_connection_t* c, xcb_window_t root, xcb_gcontext_t white, xcb_gcontext_t black, std::int64_t number) {
    std::vector<xcb_rectangle_t> ones, zeros;
    for (int bit = 0; bit < kStampBits; ++bit) {
        const bool set = ((number >> bit) & 1) != 0;
        const auto x = static_cast<std::int16_t>(bit * kStampBlock);
        const xcb_rectangle_t top{x, 0, kStampBlock, kStampBlock};
        const xcb_rectangle_t below{x, static_cast<std::int16_t>(kStampBlock), kStampBlock, kStampBlock};
        (set ? ones : zeros).push_back(top);
        (set ? zeros : ones).push_back(below);
    }
    xcb_poly_fill_rectangle(c, root, white, static_cast<std::uint32_t>(ones.size()), ones.data());
    xcb_poly_fill_rectangle(c, root, black, static_cast<std::uint32_t>(zeros.size()), zeros.data());
}

// Plays silence into the null sink without a break and, when asked, a click in its place;
// the click's start is the instant of its write plus the latency the server reports for
// what is queued, less the click's own length.
class ClickPlayer {
public:
    bool open() {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // Asks for about 20 ms queued: 960 mono float frames, 3840 bytes. This bounds how long a
        // requested click waits behind silence; the fields set to -1 leave the choice to the
        // server.
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        stream_ = pa_simple_new(nullptr, "bench-drawing-client", PA_STREAM_PLAYBACK, kSinkName, "click", &spec,
                                nullptr, &attr, &error);
        if (stream_ == nullptr) {
            std::cerr << "drawing client: no playback stream: " << pa_strerror(error) << '\n';
            return false;
        }
        // An idle null sink plays nothing new until the end of the block it rendered last, up to
        // two seconds on: until then every write would wait, and the click of a flash drawn
        // meanwhile would come out seconds after it, next to a later one. The drawing starts
        // once a first block has been played.
        const std::vector<float> silence(kBlockFrames, 0.0F);
        if (pa_simple_write(stream_, silence.data(), silence.size() * sizeof(float), &error) < 0 ||
            pa_simple_drain(stream_, &error) < 0) {
            std::cerr << "drawing client: the sink plays nothing: " << pa_strerror(error) << '\n';
            return false;
        }
        return true;
    }
    ~ClickPlayer() {
        if (stream_ != nullptr) pa_simple_free(stream_);
    }

    // Runs on the audio thread, after open() has succeeded. The blocking write paces the loop: it
    // returns once the queue has room for the block.
    void run() {
        const std::vector<float> silence(kBlockFrames, 0.0F);
        std::vector<float> click(kClickFrames);
        // 2000 Hz over 10 ms is 20 whole periods. The phase of 0.5 makes the first sample about
        // 0.38 rather than 0, so the click starts abruptly.
        for (int i = 0; i < kClickFrames; ++i)
            click[static_cast<std::size_t>(i)] = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 2000 * i / kRate + 0.5));
        int error = 0;
        while (stopping == 0) {
            // Taking the request also clears it, so a flash clicks once. A request made before the
            // last one was taken replaces it.
            const int flash = wanted_.exchange(-1);
            const auto& block = flash >= 0 ? click : silence;
            if (pa_simple_write(stream_, block.data(), block.size() * sizeof(float), &error) < 0) break;
            if (flash < 0) continue;
            const std::int64_t written = now_ns();
            const pa_usec_t latency = pa_simple_get_latency(stream_, &error);
            const std::scoped_lock lock(mutex_);
            // The latency reaches to the end of the click just written. If the server reports
            // 30,000 us, the click ends 30 ms after the write and, being 10 ms long, starts 20 ms
            // after it.
            clicks_.emplace_back(flash, written + static_cast<std::int64_t>(latency) * 1000 -
                                            std::int64_t{kClickFrames} * 1'000'000'000 / kRate);
        }
    }

    void request(int flash) { wanted_.store(flash); }
    std::vector<std::pair<int, std::int64_t>> clicks() {
        const std::scoped_lock lock(mutex_);
        return clicks_;
    }

private:
    pa_simple* stream_ = nullptr;
    std::atomic<int> wanted_{-1};
    std::mutex mutex_;
    std::vector<std::pair<int, std::int64_t>> clicks_;
};

}  // namespace

int run_drawing_client(int argc, char** argv) {
    if (argc < 3) return 2;
    // Never outlive the benchmark.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    struct sigaction action{};
    action.sa_handler = on_term;
    ::sigaction(SIGTERM, &action, nullptr);

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns a connection object even on failure, so the error has to be asked for.
    if (xcb_connection_has_error(c) != 0) {
        std::cerr << "drawing client: no X server\n";
        return 1;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t root = screen->root;
    // Copying ignores the foreground. The pixmaps have the root's depth, so this one context
    // serves both the uploads and the copies.
    const xcb_gcontext_t copy = solid_gc(c, root, 0);
    const xcb_gcontext_t white = solid_gc(c, root, 0xFFFFFF);
    const xcb_gcontext_t black = solid_gc(c, root, 0);
    const auto backgrounds = make_backgrounds(c, screen, copy);

    ClickPlayer player;
    if (!player.open()) return 1;
    std::thread audio([&player] { player.run(); });

    std::vector<std::int64_t> frames;
    const std::int64_t start = now_ns();
    constexpr std::int64_t period = 1'000'000'000 / kFramesPerSecond;
    for (std::int64_t n = 0; stopping == 0; ++n) {
        // Counted from the start rather than from the previous frame, so delays do not add up. A
        // late frame is drawn at once, as its deadline has passed, and no number is skipped.
        const std::int64_t due = start + n * period;
        const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        // A signal ends the sleep early with an error; the deadline is absolute, so sleeping again
        // needs no correction.
        while (stopping == 0 && ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
        if (stopping != 0) break;
        if (is_flash(n)) {
            const xcb_rectangle_t all{0, 0, kWidth, kHeight};
            xcb_poly_fill_rectangle(c, root, white, 1, &all);
        } else {
            xcb_copy_area(c, backgrounds[static_cast<std::size_t>(n % kBackgrounds)], root, copy, 0, 0, 0, 0, kWidth,
                          kHeight);
        }
        stamp(c, root, white, black, n);
        // Without the round trip the time below would be that of queuing the requests, not of the
        // server having drawn them.
        sync(c);
        frames.push_back(now_ns());
        // Printed once, after the first frame is on the server; endl flushes it, so a reader on a
        // pipe gets it immediately.
        if (n == 0) std::cout << "drawing" << std::endl;
        // Asked for only after the flash is drawn. The flash number is the whole second the frame
        // falls in, counted in frames.
        if (is_flash(n)) player.request(static_cast<int>(n / kFramesPerSecond));
    }
    // Must come before the player is destroyed, since the thread uses its stream.
    audio.join();
    for (const auto p : backgrounds) xcb_free_pixmap(c, p);
    xcb_disconnect(c);

    std::ofstream out(argv[2]);
    for (std::size_t n = 0; n < frames.size(); ++n) out << "f " << n << ' ' << frames[n] << '\n';
    for (const auto& [flash, ns] : player.clicks()) out << "c " << flash << ' ' << ns << '\n';
    return out ? 0 : 1;
}

// Gives nullopt if the file cannot be opened or an index is negative; a line that does not parse
// ends the reading and keeps what came before. Entries are placed by index: with clicks 1 and 3
// only, click_ns has four elements, and 0 and 2 keep their default. A repeated index keeps its
// last time.
std::optional<DrawingLog> read_drawing_log(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    DrawingLog log;
    char kind = 0;
    std::int64_t index = 0, ns = 0;
    while (in >> kind >> index >> ns) {
        if (index < 0) return std::nullopt;
        const auto i = static_cast<std::size_t>(index);
        if (kind == 'f') {
            // The maximum keeps a lower index that comes later from cutting off entries already
            // read.
            log.frame_ns.resize(std::max(log.frame_ns.size(), i + 1));
            log.frame_ns[i] = ns;
        } else if (kind == 'c') {
            log.click_ns.resize(std::max(log.click_ns.size(), i + 1));
            log.click_ns[i] = ns;
        }
    }
    return log;
}

}  // namespace quenda::bench::local_capture
