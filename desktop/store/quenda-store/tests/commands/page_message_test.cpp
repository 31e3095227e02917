// What the web page posts: read whole into a command or a window request, or logged under
// the window's IPC target and dropped.

#include <quenda/json/json.hpp>
#include <quenda/store/commands.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quenda::store;
using quenda::log::Level;
using quenda::testing::LogCapture;

// A failed read and a text that reads as a command both give nullopt. Comparing the result with a
// request therefore checks three things at once: the text read, it was a control request, and it
// was the right one.
std::optional<ControlRequest> control(std::string_view text) {
    auto read = read_page_message(text);
    if (!read || !std::holds_alternative<ControlRequest>(*read)) return std::nullopt;
    return std::get<ControlRequest>(*read);
}

// The one error line a text gave, or "" when it read.
std::string logged(std::string_view text) {
    // Has to exist before the read, so that the lines logged during it are captured.
    LogCapture capture;
    const bool read = read_page_message(text).has_value();
    const auto entries = capture.entries();
    if (read) {
        EXPECT_TRUE(entries.empty());
        return "";
    }
    EXPECT_EQ(entries.size(), 1U);
    // An ASSERT cannot be used here, as it returns no value from a function that returns a string.
    // The early return keeps entries[0] from being read on an empty list, and "?" matches no
    // expected line.
    if (entries.empty()) return "?";
    EXPECT_EQ(entries[0].level, Level::Error);
    EXPECT_EQ(entries[0].target, kPageMessageTarget);
    return entries[0].text;
}

TEST(PageMessage, CommandsFromThePage) {
    auto read = read_page_message(
        R"({"type":"ipc","message":{"kind":{"kind":"request.player.seek","session_id":"s","time":12.5},)"
        R"("scope":{"kind":"Project","project_id":"p"},"transaction":4,"source_window":1}})");
    ASSERT_TRUE(read);
    ASSERT_TRUE(std::holds_alternative<GenericCommand>(*read));
    // The text has no member for the fourth value, so it reads as nullopt, while transaction 4 and
    // source_window 1 land on either side of it.
    EXPECT_EQ(std::get<GenericCommand>(*read),
              (GenericCommand{CommandKind{CommandKind::RequestPlayerSeek{"s", 12.5}}, Scope{ProjectScope{"p"}}, 4u,
                              std::nullopt, 1u}));
    // "type" may come last; the page's command is read from a parsed value, so the later
    // of a repeated key counts.
    auto twice = read_page_message(
        R"({"message":{"kind":{"kind":"request.undo"},"scope":{"kind":"App"},"scope":null},"type":"ipc"})");
    ASSERT_TRUE(twice);
    // The later scope, null, replaces the App scope, so the result equals a command built from its
    // kind alone.
    EXPECT_EQ(std::get<GenericCommand>(*twice), GenericCommand{CommandKind{CommandKind::RequestUndo{}}});
    auto enable = read_page_message(
        R"({"type":"ipc","message":{"kind":{"kind":"settings.enable_bluetooth_microphone_sync_adjustment.update",)"
        R"("enable":true,"enable":false}}})");
    ASSERT_TRUE(enable);
    // Repeated keys inside the kind follow the same rule: true, then false, reads as false.
    EXPECT_EQ(std::get<GenericCommand>(*enable).kind,
              CommandKind{CommandKind::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate{false}});
}

// Members are matched by key, so their order is free and an unknown one is skipped. Close is also
// position 3: counting from 0, update-framebuffer-views, toggle-maximize and start-dragging come
// before it. Moving a request within that order changes what a number means.
TEST(PageMessage, ControlRequests) {
    EXPECT_EQ(control(R"({"type":"control","message":{"type":"close"}})"), ControlRequest{ControlRequest::Close{}});
    EXPECT_EQ(control(R"({"message":{"type":"close","x":1},"type":"control"})"),
              ControlRequest{ControlRequest::Close{}});
    EXPECT_EQ(control(R"({"type":"control","message":{"height":600,"type":"set-size","width":800}})"),
              ControlRequest{(ControlRequest::SetSize{800, 600})});
    // Reading enforces the i32 range and not the sign: -1 passes, and so does -2147483648, the
    // lowest value an i32 holds.
    EXPECT_EQ(control(R"({"type":"control","message":{"type":"set-min-size","width":-1,"height":-2147483648}})"),
              ControlRequest{(ControlRequest::SetMinSize{-1, -2147483648})});
    EXPECT_EQ(control(R"({"type":"control","message":{"type":"shortcut","ctrl":true,"shift":false,"meta":false,)"
                      R"("alt":false,"code":"KeyZ"}})"),
              ControlRequest{(ControlRequest::Shortcut{true, false, false, false, "KeyZ"})});
    EXPECT_EQ(control(R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[]}})"),
              ControlRequest{ControlRequest::UpdateFramebufferViews{}});
    auto views = control(
        R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[{"channel":"c","xRatio":0,)"
        R"("yRatio":0.5,"widthRatio":1,"heightRatio":0.25,"mirrored":true,"sizing_mode":"fill","x_ratio":9}]}})");
    ASSERT_TRUE(views);
    const auto& updates = views->get_if<ControlRequest::UpdateFramebufferViews>()->updates;
    ASSERT_EQ(updates.size(), 1U);
    // The key that counts is xRatio; x_ratio with 9 is unknown and skipped, so the first ratio
    // stays 0.0. The key sizing_mode, on the other hand, is spelled with an underscore. Whole
    // numbers such as 0 and 1 are accepted as ratios.
    EXPECT_EQ(updates[0], (FramebufferView{"c", 0.0, 0.5, 1.0, 0.25, true, SizingMode::Fill}));
    // Inside the page's message a request may be named by its position.
    EXPECT_EQ(control(R"({"type":"control","message":{"type":3}})"), ControlRequest{ControlRequest::Close{}});
}

// Two prefixes tell the stages apart. Request errors come from reading the text and carry a line
// and column. Message errors come from reading the command out of an already parsed value, which
// has no position left to report.
TEST(PageMessage, FailuresAreLoggedAndDropped) {
    // A second message member is refused at this stage, while a repeated key inside a command is
    // not.
    const std::string request = "Failed to parse IPC request: ";
    const std::string message = "Failed to parse IPC message: ";
    struct Case {
        std::string text;
        std::string line;
    };
    // Columns count from 1. In {"type":"ipc"} the missing message is reported at column 14, the
    // closing brace. A bad member of a control message is placed at the brace that ends the whole
    // text: the width 800.5 ends at column 60, yet the error says 75. Unlike a control request, a
    // command kind cannot be given by number. In array form the length leaves out the name, so
    // ["set-size",800] has length 1 where 2 are needed.
    const std::vector<Case> cases = {
        {R"({"type":"ipc","message":{"kind":{"kind":"request.undo"}}})", ""},
        {R"({"type":"ipc","message":5})", message + "invalid type: integer `5`, expected struct GenericCommand"},
        {R"({"type":"ipc","message":{}})", message + "missing field `kind`"},
        {R"({"type":"ipc","message":{"kind":"request.undo"}})",
         message + "invalid type: string \"request.undo\", expected internally tagged enum CommandKind"},
        {R"({"type":"ipc","message":{"kind":{"kind":0}}})",
         message + "invalid type: integer `0`, expected variant identifier"},
        {R"({"type":"ipc","message":{"kind":{"kind":"request.undo"},"transaction":-1}})",
         message + "invalid value: integer `-1`, expected u32"},
        {R"({"type":"ipc"})", request + "missing field `message` at line 1 column 14"},
        {R"({"kind":"ipc","message":{}})", request + "missing field `type` at line 1 column 27"},
        {R"({"type":"IPC","message":{}})",
         request + "unknown variant `IPC`, expected `ipc` or `control` at line 1 column 13"},
        {R"({"type":"control","message":{"type":"Close"}})",
         request + "unknown variant `Close`, expected one of `update-framebuffer-views`, `toggle-maximize`, "
                   "`start-dragging`, `close`, `minimize`, `shortcut`, `set-min-size`, `set-size`, "
                   "`stale-snapshot` at line 1 column 45"},
        {R"({"type":"control","message":{"type":"shortcut","ctrl":true,"shift":false,"meta":false,"alt":false}})",
         request + "missing field `code` at line 1 column 99"},
        {R"({"type":"control","message":{"type":"set-size","width":800.5,"height":600}})",
         request + "invalid type: floating point `800.5`, expected i32 at line 1 column 75"},
        {R"({"type":"control","message":{"type":"set-size","width":3000000000,"height":600}})",
         request + "invalid value: integer `3000000000`, expected i32 at line 1 column 80"},
        {R"({"type":"control","message":null})",
         request + "invalid type: null, expected internally tagged enum ControlRequest at line 1 column 33"},
        {R"({"type":"control","message":{"type":"close"},"message":{"type":"minimize"}})",
         request + "duplicate field `message` at line 1 column 75"},
        {R"({"type":"control","message":["set-size",800]})",
         request + "invalid length 1, expected struct variant ControlRequest::SetSize with 2 elements at line 1 "
                   "column 45"},
        {R"({"type":"control","message":["close",1]})",
         request + "invalid length 1, expected 0 elements in sequence at line 1 column 40"},
        {R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[{"channel":"c","xRatio":0,)"
         R"("yRatio":0,"widthRatio":1,"heightRatio":1}]}})",
         request + "missing field `mirrored` at line 1 column 145"},
        {"not json", request + "expected ident at line 1 column 2"},
        {R"({"type":"ipc","message":{"kind":{"kind":"request.undo"}}} x)",
         request + "trailing characters at line 1 column 59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(logged(c.text), c.line);
    }
}

TEST(PageMessage, NestingLimitHolds) {
    // A command nested past the JSON core's limit is refused before anything reads it.
    std::string deep = R"({"type":"ipc","message":{"kind":{"kind":"request.event.track","name":"n","params":)";
    // The three objects around the arrays bring the depth to 203. Each bracket is closed again, so
    // depth is the one thing wrong with the text.
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    deep += "}}}";
    const std::string line = logged(deep);
    // Searching backwards from position 0 makes this a prefix test, which leaves open what
    // follows. The request prefix shows that the refusal comes while the text is read, before the
    // command stage.
    EXPECT_EQ(line.rfind("Failed to parse IPC request: recursion limit exceeded", 0), 0U) << line;
}

TEST(PageMessage, NoTokenInTheLog) {
    // The token of a command that fails to read does not reach the line.
    const std::string line =
        logged(R"({"type":"ipc","message":{"kind":{"kind":"request.account.authorize","token":"tok-123"},)"
               R"("interaction":-5}})");
    // Equality of the whole line proves the token is absent. The value it quotes is the -5 of
    // interaction, which makes the read fail although the token itself is a proper string.
    EXPECT_EQ(line, "Failed to parse IPC message: invalid value: integer `-5`, expected u32");
}

TEST(PageMessage, NoTokenInTheDebugTextOfTheRawMessage) {
    // The command of a page message is kept as the page sent it until it is read; its debug
    // text goes through the command, whose token is masked, or hides a value that is none.
    struct Case {
        std::string text;
        std::string expected_start;
    };
    // The first command reads in full, so its debug text starts as a GenericCommand. The second
    // fails on interaction -5, and then the message is hidden as a whole.
    const Case cases[] = {
        {R"({"type":"ipc","message":{"kind":{"kind":"request.account.authorize","token":"tok-123"}}})",
         "IPC { message: GenericCommand {"},
        {R"({"type":"ipc","message":{"kind":{"kind":"request.account.authorize","token":"tok-123"},"interaction":-5}})",
         "IPC { message: *** }"},
    };
    for (const auto& c : cases) {
        // This reads the envelope alone, which is why the second case succeeds here although
        // read_page_message would drop its command.
        auto message = ipc_message_from_text(c.text);
        ASSERT_TRUE(message) << c.text;
        const std::string debug = quenda::json::debug_text(*message);
        EXPECT_EQ(debug.rfind(c.expected_start, 0), 0U) << debug;
        EXPECT_EQ(debug.find("tok-123"), std::string::npos) << debug;
        // The value itself still carries the token to the command reader.
        EXPECT_NE(quenda::json::to_text(*message).find("tok-123"), std::string::npos);
    }
}

}  // namespace
