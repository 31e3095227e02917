/*
 * Checks screen enumeration, the conversion of sources to NativeScreenSource and still pictures
 * against a shared Xvfb server that has the monitors QA-1 and QA-2. Windows meant to be found come
 * from XClient instead of the test's own connection, because enumeration leaves out windows of the
 * calling process. Sources are looked up by id: a monitor's name or a window's X id in decimal.
 * Two tests point DISPLAY at a server that cannot be reached, which affects the whole process, so
 * they save the shared server's address first. The scaling and EDID tests work on byte arrays
 * alone and need no server.
 */
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <quenda/capture/screen_source.hpp>
#include <quenda/capture/screenshot.hpp>
#include <quenda/capture/source_manager.hpp>
#include <quenda/capture/testing.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/x_pattern.hpp>
#include <quenda/testing/xvfb.hpp>

#include "wait.hpp"
#include "x11/x_connection.hpp"

namespace quenda::capture {
namespace {

using quenda::testing::kMonitorHeight;
using quenda::testing::kMonitorWidth;
using quenda::testing::pattern_pixel;
using quenda::testing::XClient;
using quenda::testing::Xvfb;

// A source that is valid but of another class and kind. It drives the paths where from_source and
// take_screenshots turn a source down.
class OtherSource final : public CaptureSource {
public:
    std::string id() const override { return "mic"; }
    std::string name() const override { return "mic"; }
    quenda::capture::SourceKind kind() const override { return quenda::capture::SourceKind::Microphone{}; }
    std::vector<quenda::capture::SupportedSourceConfiguration> supported_configurations() const override { return {}; }
    bool is_default() const override { return false; }
    std::optional<quenda::capture::SourceTransport> transport() const override { return std::nullopt; }
};

// Used in assertion messages, so that a failed lookup or count shows which sources were found.
std::vector<std::string> ids(const std::vector<SourceRef>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) out.push_back(s->id());
    return out;
}

TEST(ScreenSources, MonitorsFirstThenOtherProcessesWindowsWithoutToolWindows) {
    Xvfb::shared();
    // The client has to live until the checks are done, since an X server by default destroys a
    // client's windows once its connection closes.
    XClient client;
    const auto named = client.window("Named", 700, 20, 200, 100);
    // A window without a title must still be offered, with an empty name instead of a made-up one.
    const auto untitled = client.window("", 20, 20, 100, 80);
    // The last argument marks the window as a utility window, the kind that enumeration has to
    // leave out.
    const auto utility = client.window("Palette", 40, 40, 50, 50, true);

    // A window of this very process is never offered.
    xcb_connection_t* own = xcb_connect(Xvfb::shared().display().c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(own)).data;
    const xcb_window_t own_window = xcb_generate_id(own);
    xcb_create_window(own, XCB_COPY_FROM_PARENT, own_window, screen->root, 0, 0, 30, 30, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(own, own_window);
    // Waiting for a reply makes the server handle the create and map requests queued before it.
    // Without this round trip the window might not exist yet when enumerate looks, and its absence
    // from the list would prove nothing.
    std::free(xcb_get_input_focus_reply(own, xcb_get_input_focus(own), nullptr));

    auto sources = NativeScreenSource::enumerate();
    ASSERT_TRUE(sources) << sources.error().detailed();
    // Four are the two monitors plus the named and the untitled window. The check is fatal because
    // the next lines index the first two entries.
    ASSERT_GE(sources->size(), 4u) << ::testing::PrintToString(ids(*sources));

    auto first = NativeScreenSource::from_source((*sources)[0]);
    auto second = NativeScreenSource::from_source((*sources)[1]);
    ASSERT_TRUE(first && first->display() && second && second->display());
    EXPECT_EQ(first->display()->id, "QA-1");
    EXPECT_EQ(first->display()->device_name, "QA-1");
    // The id and device name carry the monitor's RandR name, while the name shown to users is
    // expected to be the plain word.
    EXPECT_EQ(first->name(), "Display");
    EXPECT_TRUE(first->display()->is_primary);
    EXPECT_EQ(first->display()->x, 0);
    EXPECT_EQ(first->display()->width, kMonitorWidth);
    EXPECT_EQ(first->display()->scale_factor, 1.0f);
    EXPECT_GT(first->display()->refresh_rate, 0u);
    EXPECT_EQ(second->display()->id, "QA-2");
    EXPECT_FALSE(second->display()->is_primary);
    // The second monitor begins where the first ends, so its x equals the width of one monitor.
    EXPECT_EQ(second->display()->x, static_cast<std::int32_t>(kMonitorWidth));
    EXPECT_EQ(second->display()->height, kMonitorHeight);
    // The flag in Screen tells the two sorts apart: false for a display here, true for a window
    // below.
    EXPECT_EQ(first->kind(), quenda::capture::SourceKind(quenda::capture::SourceKind::Screen{false}));

    auto named_source = x11::testing::find_source(*sources, std::to_string(named));
    auto untitled_source = x11::testing::find_source(*sources, std::to_string(untitled));
    ASSERT_TRUE(named_source && untitled_source) << ::testing::PrintToString(ids(*sources));
    EXPECT_EQ(named_source->name(), "Named");
    EXPECT_EQ(untitled_source->name(), "");
    EXPECT_EQ(named_source->kind(), quenda::capture::SourceKind(quenda::capture::SourceKind::Screen{true}));
    EXPECT_FALSE(x11::testing::find_source(*sources, std::to_string(utility)));
    EXPECT_FALSE(x11::testing::find_source(*sources, std::to_string(own_window)));
    // Entries 0 and 1 were checked as displays above, so each one from index 2 on must be a
    // window.
    for (std::size_t i = 2; i < sources->size(); ++i)
        EXPECT_TRUE(NativeScreenSource::from_source((*sources)[i])->window()) << "displays come first";

    // The position is expected in the coordinates of the whole screen, the same 700 and 20 the
    // window was made with, not relative to the monitor under it.
    auto bounds = NativeScreenSource::from_source(named_source)->bounds();
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->x, 700);
    EXPECT_EQ(bounds->y, 20);
    EXPECT_EQ(bounds->width, 200.0f);
    // Closing the connection also destroys own_window, so it must come after the enumeration that
    // is expected to skip it.
    xcb_disconnect(own);
}

TEST(ScreenSources, DisplayNamesComeFromTheEdidProductNameDescriptor) {
    // Builds a 128-byte EDID block with a single 18-byte descriptor at the given offset: the tag
    // sits in byte 3 and up to 13 text bytes start at byte 5. The offsets used below, 54, 72, 90
    // and 108, are the four descriptor slots of the block. Header and checksum stay zero, so these
    // cases also require that the parser does not insist on them.
    auto edid_with = [](int offset, std::uint8_t tag, const std::string& text) {
        std::vector<std::uint8_t> edid(128, 0);
        edid[offset + 3] = tag;
        for (std::size_t i = 0; i < text.size() && i < 13; ++i) edid[offset + 5 + i] = static_cast<std::uint8_t>(text[i]);
        return edid;
    };
    // The newline ends the name, so the padding after it must not show up in the result.
    EXPECT_EQ(x11::edid_product_name(edid_with(72, 0xFC, "QA Panel\n   ")), "QA Panel");
    // Thirteen characters fill the text field (bytes 113 to 125) and leave no room for a newline,
    // so the parser has to stop at the field's end by itself.
    EXPECT_EQ(x11::edid_product_name(edid_with(108, 0xFC, "ThirteenChars")), "ThirteenChars");
    EXPECT_EQ(x11::edid_product_name(edid_with(90, 0xFC, " QA Panel \n")), " QA Panel ") << "spaces kept";
    EXPECT_EQ(x11::edid_product_name(edid_with(90, 0xFC, "   \n")), "") << "a blank name is none";
    EXPECT_EQ(x11::edid_product_name(edid_with(54, 0xFF, "SERIAL123\n")), "") << "a serial number is no name";
    EXPECT_EQ(x11::edid_product_name(std::vector<std::uint8_t>(100, 0)), "") << "too short";
}

TEST(ScreenSources, FromSourceRefusesOtherKinds) {
    auto result = NativeScreenSource::from_source(std::make_shared<OtherSource>());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to downcast source to NativeScreenSource");
}

// An unreachable display counts as an empty list, not as an error. Both calls go to the same
// enumerator, so the single warning shows that it remembers having warned.
TEST(ScreenSources, NoReachableDisplayGivesNoSourcesAndOneWarning) {
    const std::string saved = Xvfb::shared().display();
    ::setenv("DISPLAY", ":65534", 1);
    quenda::testing::LogCapture logs;
    auto enumerator = make_screen_enumerator();
    auto a = enumerator->enumerate();
    auto b = enumerator->enumerate();
    ::setenv("DISPLAY", saved.c_str(), 1);
    // DISPLAY is already restored here, because a failed ASSERT returns at once and would
    // otherwise leave the bad address to later tests.
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->empty());
    EXPECT_EQ(logs.matching("No X display reachable").size(), 1u);
}

TEST(ScreenSources, EverySourceManagerWarnsOnceWithoutADisplay) {
    const std::string saved = Xvfb::shared().display();
    quenda::rt::ManualClock clock;
    // The clock has to be in place before the managers are created. It is never moved on in this
    // test, so a manager's thread stays at the wait after its first pass.
    testing::ScopedSourceManagerClock clock_guard{clock.clock()};
    quenda::testing::LogCapture logs;
    ::setenv("DISPLAY", ":65534", 1);
    for (std::size_t managers = 1; managers <= 2; ++managers) {
        auto manager = SourceManager::create();
        ASSERT_TRUE(manager) << manager.error().message();
        // The manager's own thread has made its first pass once it waits for the next.
        clock.wait_for_armed_timers(1);
        // The log capture spans both rounds, so the count grows from 1 to 2. A flag shared by the
        // whole process would leave it at 1 in the second round.
        EXPECT_EQ(logs.matching("No X display reachable").size(), managers);
    }
    ::setenv("DISPLAY", saved.c_str(), 1);
}

// Packs the first three bytes of a pixel into one number, lowest byte first, and drops the fourth:
// bytes 10, 20, 30 in hex give 0x302010. The offset assumes rows without padding, which the caller
// checks through bytes_per_row. Mind the order of arguments: row first, then column.
std::uint32_t pixel_at(const ScreenshotSample& picture, std::uint32_t row, std::uint32_t column) {
    const auto& bytes = picture.bytes();
    const std::size_t at = (std::size_t(row) * picture.width() + column) * 4;
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16);
}

TEST(Screenshots, HalfSizeMonitorAndWindowPicturesSampleEverySecondPixel) {
    Xvfb::shared();
    XClient client;
    // The window covers the second monitor exactly, so the picture of the monitor and that of the
    // window must hold the same pixels and one loop can check both.
    const auto cover = client.window("Cover", kMonitorWidth, 0, kMonitorWidth, kMonitorHeight);
    ASSERT_EQ(client.request("pattern " + std::to_string(cover) + " 5"), "ok");
    auto sources = NativeScreenSource::enumerate();
    ASSERT_TRUE(sources);
    auto monitor = x11::testing::find_source(*sources, "QA-2");
    auto window = x11::testing::find_source(*sources, std::to_string(cover));
    ASSERT_TRUE(monitor && window);

    auto pictures = take_screenshots({{monitor, window}, 2.0f});
    ASSERT_TRUE(pictures) << pictures.error().detailed();
    ASSERT_EQ(pictures->size(), 2u);
    for (const auto& id : {std::string("QA-2"), std::to_string(cover)}) {
        const auto& picture = *pictures->at(id);
        ASSERT_EQ(picture.width(), kMonitorWidth / 2);
        ASSERT_EQ(picture.height(), kMonitorHeight / 2);
        EXPECT_EQ(picture.time(), (time::Time{0, 1}));
        auto planes = picture.data()->planes();
        ASSERT_EQ(planes.planes.size(), 1u);
        EXPECT_EQ(planes.planes[0].bytes_per_row, picture.width() * 4);
        EXPECT_FALSE(picture.data()->shared_data());
        // Mismatches are counted and checked once, so a wrong picture gives one failure instead of
        // one for each pixel. At scale 2, output row 3, column 5 must equal the pattern at x 10, y
        // 6; pattern_pixel takes x before y, unlike pixel_at.
        int mismatches = 0;
        for (std::uint32_t i = 0; i < picture.height(); ++i)
            for (std::uint32_t j = 0; j < picture.width(); ++j)
                mismatches += pixel_at(picture, i, j) != pattern_pixel(5, 2 * j, 2 * i);
        EXPECT_EQ(mismatches, 0) << id;
    }
}

TEST(Screenshots, RefusesNonScreenSourcesAndBadScales) {
    Xvfb::shared();
    auto sources = NativeScreenSource::enumerate();
    ASSERT_TRUE(sources);
    // One unsuitable source fails the whole call, even though the source before it could be
    // captured.
    auto mixed = take_screenshots({{(*sources)[0], std::make_shared<OtherSource>()}, 2.0f});
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().message(), "Source is not a NativeScreenSource");
    // NaN needs its own case: it compares false with every number, so a check written as scale <=
    // 0 would let it pass.
    for (float scale : {0.0f, -1.0f, std::nanf("")}) {
        auto bad = take_screenshots({{(*sources)[0]}, scale});
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "Invalid screenshot scale");
    }
    // Asking for nothing is a success with an empty result, not an error.
    auto empty = take_screenshots({{}, 2.0f});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(Screenshots, ScalingPicksTruncatedPositionsAndClampsToTheLastPixel) {
    struct Case {
        std::uint32_t width;
        float scale;
        std::uint32_t out_width;
    };
    // The output width is the quotient cut off, not rounded: 1000 / 3 gives 333, 1000 / 1.5 =
    // 666.67 gives 666, and 7 / 0.9 = 7.78 gives 7.
    for (auto [width, scale, out_width] : {Case{1000, 3.0f, 333}, Case{1000, 1.5f, 666}, Case{7, 0.9f, 7}}) {
        // Four rows, so every scale keeps at least one.
        std::vector<std::uint8_t> pixels(std::size_t(width) * 4 * 4);
        // Only the first byte of each pixel in the top row is set, which is all the check below
        // reads. The remainder keeps the value within a byte while neighbouring columns still
        // differ: column 250 holds 250, column 251 holds 0.
        for (std::uint32_t x = 0; x < width; ++x) pixels[x * 4] = static_cast<std::uint8_t>(x % 251);
        std::uint32_t w = 0, h = 0;
        auto out = scale_picture(pixels, width, 4, scale, w, h);
        ASSERT_EQ(w, out_width) << scale;
        for (std::uint32_t j = 0; j < w; ++j) {
            // The expected source column is the product cut off: at scale 1.5, output column 3
            // gives 4.5 and so reads column 4.
            const auto column = std::min<std::uint32_t>(static_cast<std::uint32_t>(float(j) * scale), width - 1);
            ASSERT_EQ(out[j * 4], column % 251) << "scale " << scale << " column " << j;
        }
    }
}

}  // namespace
}  // namespace quenda::capture
