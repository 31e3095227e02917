// The host's logic without a display: pages are recorders of the scripts they are given, and
// the loop's events are made by hand.

#include <quenda/screen_picker/picker.hpp>

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace sp = quenda::screen_picker;
namespace ws = quenda::window_system;
namespace store = quenda::store;
using quenda::testing::LogCapture;

// Tests the host's functions through `Rig`, which stands in for the native windows and the loop. A
// JSON message goes in by `message`, the user events it causes collect in `sent`, and `deliver`
// passes them to `handle_loop_event`, whose cells are then read with `outcome_of`. State pushes
// land in `scripts`, one list per page, where tests count them or search their text. The searched
// text carries `\"` because the JSON sits inside a string literal.
constexpr std::string_view kPrefix = "window.stateManager.updateState(";

// A picker over recording pages: the scripts each page got, and the user events sent.
struct Rig {
    std::shared_ptr<sp::PickerContext> context = std::make_shared<sp::PickerContext>();
    std::vector<std::shared_ptr<sp::PickerWindow>> windows;
    // Indexed like `windows`: `scripts[i]` holds what page i was given, oldest first.
    std::vector<std::vector<std::string>> scripts;
    std::vector<sp::PickerUserEvent> sent;
    // Setting this makes the sender fail with the loop's closed text, so a test can switch the
    // failure on after the start.
    bool loop_closed = false;
    sp::PickerCells cells;

    struct Monitor {
        std::string display_id;
        std::int32_t x, y;
        std::uint32_t width, height;
    };

    // Registers the windows right away, so the pages already hold scripts when a test begins.
    // Tests that count pushes therefore take a `before` value first.
    explicit Rig(std::vector<Monitor> monitors, store::ScreenPickerMode mode = store::ScreenPickerMode::Region) {
        context->state.mode = mode;
        // This lambda and the page recorders capture `this`, so a Rig must stay where it was built
        // and not be copied or moved.
        context->send_event = [this](sp::PickerUserEvent event) -> quenda::base::Status {
            if (loop_closed) return quenda::base::fail(std::string(ws::kLoopClosedText));
            sent.push_back(std::move(event));
            return {};
        };
        // Sized before registration, because the recorders index into it as soon as the first push
        // arrives.
        scripts.resize(monitors.size());
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            auto window = std::make_shared<sp::PickerWindow>();
            window->display_id = monitors[i].display_id;
            window->id = static_cast<std::int32_t>(i);
            window->x = monitors[i].x;
            window->y = monitors[i].y;
            window->width = monitors[i].width;
            window->height = monitors[i].height;
            // Native ids start at 100 while picker ids start at 0, so a handler that compared the
            // wrong one would match no window.
            window->native_id = 100 + i;
            window->evaluate = [this, i](std::string_view script) -> quenda::base::Status {
                scripts[i].emplace_back(script);
                return {};
            };
            window->context = context;
            windows.push_back(std::move(window));
        }
        EXPECT_TRUE(sp::register_windows(*context, windows).has_value());
    }

    // The total over the pages: with three live windows, one accepted message adds 3.
    std::size_t pushes() const {
        std::size_t n = 0;
        for (const auto& s : scripts) n += s.size();
        return n;
    }
    void message(std::string_view text) { sp::handle_ipc_message(*context, text); }
    // Hands every sent user event to the loop's handler; the flow after the last one.
    ws::ControlFlow deliver() {
        ws::ControlFlow flow = ws::control_flow::Wait{};
        // The queue is emptied before the events are handled, so a later `deliver` sees only what
        // was sent after this one.
        for (auto& event : std::exchange(sent, {})) {
            const ws::LoopEvent<sp::PickerUserEvent> loop_event = ws::events::User<sp::PickerUserEvent>{std::move(event)};
            sp::handle_loop_event(windows, *context, cells, loop_event, flow);
            // Stops at the first exit; events queued behind it are dropped, because `sent` has
            // already been cleared.
            if (std::holds_alternative<ws::control_flow::ExitLoop>(flow)) break;
        }
        return flow;
    }
};

// Compares the exit code too, so an exit with a code other than 0 would not pass.
bool exits(const ws::ControlFlow& flow) { return flow == ws::ControlFlow{ws::control_flow::ExitLoop{0}}; }

// The scale is given as text, so a row controls its exact JSON spelling, such as "1.0" or "0.0".
std::string update(std::int32_t window_id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, const std::string& scale) {
    return R"({"kind":"UpdateRegion","region":{"window_id":)" + std::to_string(window_id) + R"(,"x":)" + std::to_string(x) +
           R"(,"y":)" + std::to_string(y) + R"(,"width":)" + std::to_string(w) + R"(,"height":)" + std::to_string(h) +
           R"(,"scale_factor":)" + scale + "}}";
}

std::vector<Rig::Monitor> three_monitors() {
    // Side by side without gaps: 0 + 1920 = 1920 and 1920 + 1280 = 3200. An absolute x therefore
    // tells which monitor it falls on.
    return {{"QA-1", 0, 0, 1920, 1080}, {"QA-2", 1920, 0, 1280, 720}, {"QA-3", 3200, 0, 800, 600}};
}

// The state a script carries, read back as the page's JSON.parse would.
std::string pushed_json(const std::string& script) {
    EXPECT_TRUE(script.starts_with(kPrefix)) << script;
    // Cuts off the call's opening and its closing parenthesis. What remains is still the quoted,
    // escaped literal.
    return script.substr(kPrefix.size(), script.size() - kPrefix.size() - 1);
}

// Registration pushes after each window, so the first page sees three states, the second two and
// the third one.
TEST(ScreenPickerHost, StartPushesToEveryRegisteredWindow) {
    Rig rig(three_monitors());
    ASSERT_EQ(rig.scripts.size(), 3u);
    EXPECT_EQ(rig.scripts[0].size(), 3u);
    EXPECT_EQ(rig.scripts[1].size(), 2u);
    EXPECT_EQ(rig.scripts[2].size(), 1u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Each page's first state lists the windows registered up to it; the last, all three.
        EXPECT_NE(rig.scripts[i].back().find(R"(\"id\":2,\"display_id\":\"QA-3\",\"x\":3200)"), std::string::npos)
            << rig.scripts[i].back();
    }
    // The third page is registered last, so even its first state is complete. The full text also
    // fixes the order of the fields and the nulls for a region and a lock not yet set.
    EXPECT_EQ(rig.scripts[2].front(),
              std::string(kPrefix) +
                  R"("{\"mode\":{\"kind\":\"Region\"},\"windows\":[{\"id\":0,\"display_id\":\"QA-1\",\"x\":0,\"y\":0,)"
                  R"(\"width\":1920,\"height\":1080},{\"id\":1,\"display_id\":\"QA-2\",\"x\":1920,\"y\":0,\"width\":1280,)"
                  R"(\"height\":720},{\"id\":2,\"display_id\":\"QA-3\",\"x\":3200,\"y\":0,\"width\":800,\"height\":600}],)"
                  R"(\"current_region\":null,\"region_aspect_ratio_lock\":null}"))");
    EXPECT_NE(rig.scripts[0].front().find(R"(\"windows\":[{\"id\":0,)"), std::string::npos);
    // The first page's first state was pushed before the second window was added, so id 1 must be
    // missing from it.
    EXPECT_EQ(rig.scripts[0].front().find(R"(\"id\":1)"), std::string::npos);
}

// In Region mode with no region stored, Confirm exits and leaves the cells empty.
TEST(ScreenPickerHost, ConfirmBeforeAnyRegionCancels) {
    Rig rig(three_monitors());
    rig.message(R"({"kind":"Confirm"})");
    EXPECT_TRUE(exits(rig.deliver()));
    auto outcome = sp::outcome_of(std::move(rig.cells));
    ASSERT_TRUE(outcome.has_value());
    // The outer value says there was no error, the inner one that nothing was selected: the
    // picker's form of a cancel.
    EXPECT_FALSE(outcome->has_value());
}

// Window 7 is accepted when the region is stored and fails only at Confirm, which logs the id and
// leaves the flow at Wait.
TEST(ScreenPickerHost, ConfirmOfAnUnknownWindowKeepsThePickerOpen) {
    LogCapture logs;
    Rig rig({{"QA-1", 0, 0, 1920, 1080}, {"QA-2", 1920, 0, 1920, 1080}});
    rig.message(update(7, 10, 10, 200, 200, "1.0"));
    rig.message(R"({"kind":"Confirm"})");
    EXPECT_FALSE(exits(rig.deliver()));
    EXPECT_TRUE(logs.contains(quenda::log::Level::Error, sp::kLogTarget, "Unable to find matching window for 7"));
    // The Cancel shows that the loop's handler still works after the failed Confirm.
    rig.message(R"({"kind":"Cancel"})");
    EXPECT_TRUE(exits(rig.deliver()));
    auto outcome = sp::outcome_of(std::move(rig.cells));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
}

TEST(ScreenPickerHost, RegionSelections) {
    struct Row {
        const char* name;
        std::vector<Rig::Monitor> monitors;
        std::string region;
        const char* selection;
    };
    // The rows cover one arithmetic case each. At scale 1.25 a width of 801 gives 1001.25, cut to
    // 1001. Left of the primary, -1800 - (-1920) = 120, which scales to 150, while the absolute x
    // scales to -2250. At scale 4.0 the extreme values stop at the bounds of their types. In the
    // last row the offset wraps round to 1, and the scale of 0.0 turns the physical values into 0.
    const Row rows[] = {
        {"second monitor at 1.5",
         {{"QA-1", 0, 0, 1920, 1080}, {"QA-2", 1920, 0, 1920, 1080}},
         update(1, 2020, 100, 800, 600, "1.5"),
         R"({"Region":{"display_id":"QA-2","logical_x":100,"logical_y":100,"logical_width":800,"logical_height":600,)"
         R"("logical_absolute_x":2020,"logical_absolute_y":100,"physical_x":150,"physical_y":150,"physical_width":1200,)"
         R"("physical_height":900,"physical_absolute_x":3030,"physical_absolute_y":150}})"},
        {"truncated width",
         {{"QA-1", 0, 0, 1920, 1080}},
         update(0, 0, 0, 801, 100, "1.25"),
         R"({"Region":{"display_id":"QA-1","logical_x":0,"logical_y":0,"logical_width":801,"logical_height":100,)"
         R"("logical_absolute_x":0,"logical_absolute_y":0,"physical_x":0,"physical_y":0,"physical_width":1001,)"
         R"("physical_height":125,"physical_absolute_x":0,"physical_absolute_y":0}})"},
        {"monitor left of the primary",
         {{"QA-1", 0, 0, 1920, 1080}, {"QA-0", -1920, 0, 1920, 1080}},
         update(1, -1800, 0, 100, 100, "1.25"),
         R"({"Region":{"display_id":"QA-0","logical_x":120,"logical_y":0,"logical_width":100,"logical_height":100,)"
         R"("logical_absolute_x":-1800,"logical_absolute_y":0,"physical_x":150,"physical_y":0,"physical_width":125,)"
         R"("physical_height":125,"physical_absolute_x":-2250,"physical_absolute_y":0}})"},
        {"saturated",
         {{"QA-1", 0, 0, 1920, 1080}},
         update(0, 2147483647, -2147483648, 4294967295, 0, "4.0"),
         R"({"Region":{"display_id":"QA-1","logical_x":2147483647,"logical_y":-2147483648,"logical_width":4294967295,)"
         R"("logical_height":0,"logical_absolute_x":2147483647,"logical_absolute_y":-2147483648,"physical_x":2147483647,)"
         R"("physical_y":-2147483648,"physical_width":4294967295,"physical_height":0,"physical_absolute_x":2147483647,)"
         R"("physical_absolute_y":-2147483648}})"},
        {"wrapping offset",
         {{"QA-1", 2147483647, 0, 100, 100}},
         update(0, -2147483648, 0, 100, 100, "0.0"),
         R"({"Region":{"display_id":"QA-1","logical_x":1,"logical_y":0,"logical_width":100,"logical_height":100,)"
         R"("logical_absolute_x":-2147483648,"logical_absolute_y":0,"physical_x":0,"physical_y":0,"physical_width":0,)"
         R"("physical_height":0,"physical_absolute_x":0,"physical_absolute_y":0}})"},
    };
    for (const auto& row : rows) {
        // Adds the row's name to a failure, since the rows share the same assertion lines.
        SCOPED_TRACE(row.name);
        // A new Rig for each row, so no region or cell is carried over from the one before.
        Rig rig(row.monitors);
        rig.message(row.region);
        rig.message(R"({"kind":"Confirm"})");
        EXPECT_TRUE(exits(rig.deliver()));
        auto outcome = sp::outcome_of(std::move(rig.cells));
        // Both levels are required before the double dereference below: no error, and a selection
        // present.
        ASSERT_TRUE(outcome.has_value() && outcome->has_value());
        // Comparing the JSON text checks the whole selection at once, including the variant's name
        // and the order of its fields.
        EXPECT_EQ(quenda::json::to_text(**outcome), row.selection);
    }
}

// JSON has no way to write NaN, so this case calls `region_selection` directly instead of sending
// a message.
TEST(ScreenPickerHost, NotANumberScaleGivesZeros) {
    store::ScreenPickerStateRegion region{0, 10, 10, 100, 100, std::numeric_limits<double>::quiet_NaN()};
    sp::PickerWindow window;
    // Only the display id is set; the expected `logical_x` of 10 relies on the window's x being 0
    // by default.
    window.display_id = "QA-1";
    const auto selection = sp::region_selection(region, window);
    const auto* r = selection.get_if<store::ScreenPickerSelection::Region>();
    ASSERT_NE(r, nullptr);
    // 10 times NaN is NaN, which `saturate` turns into 0 for signed and unsigned fields alike.
    EXPECT_EQ(r->physical_x, 0);
    EXPECT_EQ(r->physical_width, 0u);
    // Logical values are not multiplied by the scale, so they come through unharmed.
    EXPECT_EQ(r->logical_x, 10);
}

TEST(ScreenPickerHost, LockIsSetAndCleared) {
    Rig rig(three_monitors());
    const std::size_t before = rig.pushes();
    rig.message(R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":1.7777777777777777})");
    // The lock is expected back with fewer digits than were sent, 1.7777778. The closing brace in
    // the searched text also shows that the field comes last.
    EXPECT_NE(rig.scripts[0].back().find(R"(\"region_aspect_ratio_lock\":1.7777778})"), std::string::npos);
    rig.message(R"({"kind":"UpdateRegionAspectRatioLock","aspect_ratio_lock":null})");
    EXPECT_NE(rig.scripts[0].back().find(R"(\"region_aspect_ratio_lock\":null})"), std::string::npos);
    // A null in the message empties the optional and does not leave the earlier ratio in place.
    EXPECT_FALSE(rig.context->state.region_aspect_ratio_lock.has_value());
    // Two messages, each pushed to three pages, make 6.
    EXPECT_EQ(rig.pushes(), before + 6);
}

// Confirm stores a selection and Error then stores its text; `outcome_of` has to prefer the error.
TEST(ScreenPickerHost, ErrorWinsOverASelection) {
    Rig rig({{"QA-1", 0, 0, 1920, 1080}});
    rig.message(update(0, 10, 10, 200, 200, "1.0"));
    rig.message(R"({"kind":"Confirm"})");
    rig.message(R"({"kind":"Error","error":"boom"})");
    // Both reach the handler in one turn; the exit of the first does not stop the second.
    ws::ControlFlow flow = ws::control_flow::Wait{};
    // Written out instead of calling `deliver`, which would break off after Confirm and never hand
    // over the error.
    for (auto& event : std::exchange(rig.sent, {})) {
        const ws::LoopEvent<sp::PickerUserEvent> loop_event = ws::events::User<sp::PickerUserEvent>{std::move(event)};
        sp::handle_loop_event(rig.windows, *rig.context, rig.cells, loop_event, flow);
    }
    // Shows that the selection really was stored, so the error below wins over it and does not
    // merely stand alone.
    EXPECT_TRUE(rig.cells.result.has_value());
    auto outcome = sp::outcome_of(std::move(rig.cells));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "UI Error: boom");
}

// A region is kept and pushed in Screen mode as well, but Confirm answers with the bare screen and
// does not look at it.
TEST(ScreenPickerHost, ScreenModeStoresRegionsAndConfirmsTheScreen) {
    Rig rig(three_monitors(), store::ScreenPickerMode::Screen);
    const std::size_t before = rig.pushes();
    rig.message(update(1, 2000, 10, 300, 300, "1.0"));
    // One push for each of the three pages.
    EXPECT_EQ(rig.pushes(), before + 3);
    EXPECT_NE(rig.scripts[2].back().find(R"(\"current_region\":{\"window_id\":1,\"x\":2000,)"), std::string::npos);
    rig.message(R"({"kind":"Confirm"})");
    EXPECT_TRUE(exits(rig.deliver()));
    auto outcome = sp::outcome_of(std::move(rig.cells));
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ(quenda::json::to_text(**outcome), R"({"Screen":{}})");
}

TEST(ScreenPickerHost, BadMessagesAndAClosedLoop) {
    LogCapture logs;
    Rig rig(three_monitors());
    const std::size_t before = rig.pushes();
    rig.message(R"({"kind":"Nope"})");
    // A message that cannot be read is logged and dropped before it touches the state, so no page
    // hears of it.
    EXPECT_EQ(rig.pushes(), before);
    EXPECT_FALSE(logs.matching("Error parsing IPC message: unknown variant `Nope`").empty());

    rig.loop_closed = true;
    // These three kinds all go through the sender, and each failure carries its own prefix in the
    // log.
    rig.message(R"({"kind":"Cancel"})");
    rig.message(R"({"kind":"Confirm"})");
    rig.message(R"({"kind":"Error","error":"x"})");
    // A failed send returns before the push, so the count has not moved since the start.
    EXPECT_EQ(rig.pushes(), before);
    for (const char* text : {"Error processing IPC message: Error sending cancel event: Tried to wake up a closed `EventLoop`",
                             "Error processing IPC message: Error sending confirm region event: Tried to wake up a closed `EventLoop`",
                             "Error processing IPC message: Error sending error event: Tried to wake up a closed `EventLoop`"}) {
        EXPECT_TRUE(logs.contains(quenda::log::Level::Error, sp::kLogTarget, text)) << text;
    }
    // A failed page evaluation ends the push; the change made stays.
    rig.loop_closed = false;
    // Window 0 was registered first, so its failure ends the push before the other two pages are
    // reached.
    rig.windows[0]->evaluate = [](std::string_view) -> quenda::base::Status { return quenda::base::fail("page gone"); };
    rig.message(update(2, 3300, 10, 200, 200, "1.0"));
    EXPECT_TRUE(logs.contains(quenda::log::Level::Error, sp::kLogTarget, "Error processing IPC message: page gone"));
    // The replacement records nothing and pages 1 and 2 were never called, so the total stays the
    // same.
    EXPECT_EQ(rig.pushes(), before);
    // The region is stored before the push and is not taken back when the push fails.
    EXPECT_TRUE(rig.context->state.current_region.has_value());
}

TEST(ScreenPickerHost, ClosingAPickerWindowCancels) {
    Rig rig(three_monitors());
    ws::ControlFlow flow = ws::control_flow::Wait{};
    // No picker window has the native id 999, so its close request must not end the picker.
    const ws::LoopEvent<sp::PickerUserEvent> other = ws::events::Window{999, ws::window_events::CloseRequested{}};
    sp::handle_loop_event(rig.windows, *rig.context, rig.cells, other, flow);
    EXPECT_FALSE(exits(flow));
    // 101 does belong to a picker window, but a move is not a closing event and leaves the flow at
    // Wait.
    const ws::LoopEvent<sp::PickerUserEvent> moved = ws::events::Window{101, ws::window_events::Moved{}};
    sp::handle_loop_event(rig.windows, *rig.context, rig.cells, moved, flow);
    EXPECT_FALSE(exits(flow));
    // Either event alone must be enough, whether the window was asked to close or is already gone.
    for (const ws::WindowEvent& event : {ws::WindowEvent{ws::window_events::CloseRequested{}},
                                         ws::WindowEvent{ws::window_events::Destroyed{}}}) {
        const ws::LoopEvent<sp::PickerUserEvent> closing = ws::events::Window{101, event};
        flow = ws::control_flow::Wait{};
        sp::handle_loop_event(rig.windows, *rig.context, rig.cells, closing, flow);
        EXPECT_TRUE(exits(flow));
    }
    auto outcome = sp::outcome_of(std::move(rig.cells));
    ASSERT_TRUE(outcome.has_value());
    // Closing stores neither a result nor an error, so the outcome is the same as after Cancel.
    EXPECT_FALSE(outcome->has_value());
}

// Checks the literal by itself, without the JSON layer that `state_script` puts inside it.
TEST(ScreenPickerHost, StringLiteralEscapes) {
    struct Row {
        std::string text;
        std::string literal;
    };
    // The row with NUL passes its length of 3, since the text would otherwise end after the x.
    // U+007F and U+0085 are control characters and are escaped, while é, the euro sign and the
    // slash are printable and stay as they are.
    const Row rows[] = {
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("x\0y", 3), R"("x\0y")"},
        {"e\xcc\x81", R"("e\u{301}")"},
        {"\x7f\xc2\x85", R"("\u{7f}\u{85}")"},
        {"caf\xc3\xa9 \xe2\x82\xac/", "\"caf\xc3\xa9 \xe2\x82\xac/\""},
        {"\xe2\x80\x8c", R"("\u{200c}")"},
        // Spacing marks that extend a grapheme all the same.
        {"\xe0\xa6\x95\xe0\xa6\xbe", "\"\xe0\xa6\x95\\u{9be}\""},
        {"\xf0\x9d\x85\xa5", R"("\u{1d165}")"},
    };
    for (const auto& row : rows) EXPECT_EQ(sp::string_literal(row.text), row.literal) << row.literal;
}

// Follows an odd display id through both encodings. JSON turns the tab into `\t` and the literal
// then doubles its backslash, giving `\\t`; the combining accent passes through JSON unchanged and
// is escaped only by the literal.
TEST(ScreenPickerHost, DisplayIdsReachThePageEscaped) {
    Rig rig({{"e\xcc\x81\tx", 0, 0, 640, 360}});
    const std::string& script = rig.scripts[0].back();
    EXPECT_NE(script.find(R"(\"display_id\":\"e\u{301}\\tx\")"), std::string::npos) << script;
    // What the page's parser gets back is the state's own text.
    store::ScreenPickerState state = rig.context->state;
    // Nothing has changed since the last push, so building the script again from a copy of the
    // state must give identical text.
    EXPECT_EQ(sp::state_script(state), script);
    EXPECT_FALSE(pushed_json(script).empty());
}

}  // namespace
