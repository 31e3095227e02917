// The builders' set-up as the scripted backend records it, its answers, and the backend of
// a process without a display.

#include <quenda/dialog/scripted.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/testing/log_capture.hpp>

namespace quenda::dialog {
namespace {

using Mode = FileDialogMode;

// One row of the table below: build configures a fresh dialog, mode selects the operation to run,
// and expected is the whole set-up the backend must have recorded.
struct SetupCase {
    const char* name;
    std::function<void(FileDialog&)> build;
    Mode mode;
    FileDialogSetup expected;
};

// Takes the dialog by value because the pick and save calls consume it. It blocks until the
// backend answers, so an answer must already be queued or the test hangs.
FileAnswer run_single(FileDialog dialog, Mode mode, const std::shared_ptr<ScriptedDialogs>& backend) {
    switch (mode) {
        case Mode::PickFolder: return rt::blocking_wait(std::move(dialog).pick_folder(backend));
        case Mode::SaveFile: return rt::blocking_wait(std::move(dialog).save_file(backend));
        // PickFiles has no case, as its answer is a list; passed here it would run as a
        // single-file pick.
        default: return rt::blocking_wait(std::move(dialog).pick_file(backend));
    }
}

// Extensions are recorded as patterns, "mp4" becoming "*.mp4". The default extension comes from
// the first filter's first extension: {"mp4", "mov"} followed by {"png"} gives "mp4" when saving,
// while the row whose first filter is empty expects none although the second has "mov". Fields a
// row leaves out keep their defaults, so the comparison also catches a value recorded where none
// belongs.
TEST(ScriptedDialogs, RecordsTheSetUpOfEachOperation) {
    const std::vector<SetupCase> cases{
        {"no filters", [](FileDialog&) {}, Mode::SaveFile, {.mode = Mode::SaveFile}},
        {"first filter without extensions",
         [](FileDialog& d) { d.add_filter("All", {}).add_filter("Videos", {"mov"}); },
         Mode::PickFile,
         {.mode = Mode::PickFile, .filters = {{"All", {}}, {"Videos", {"*.mov"}}}}},
        {"two extensions",
         [](FileDialog& d) { d.add_filter("Media", {"mp4", "mov"}).add_filter("Images", {"png"}); },
         Mode::SaveFile,
         {.mode = Mode::SaveFile,
          .filters = {{"Media", {"*.mp4", "*.mov"}}, {"Images", {"*.png"}}},
          .default_extension = "mp4"}},
        {"directory, name and title",
         [](FileDialog& d) { d.set_directory("/videos").set_file_name("clip.mp4").set_title("Export Video"); },
         Mode::SaveFile,
         {.mode = Mode::SaveFile, .directory = "/videos", .file_name = "clip.mp4", .title = "Export Video"}},
        {"an empty directory clears an earlier one",
         [](FileDialog& d) { d.set_directory("/videos").set_directory(""); },
         Mode::PickFile,
         {.mode = Mode::PickFile}},
        {"the folder picker ignores filters and name",
         [](FileDialog& d) { d.add_filter("Media", {"mp4"}).set_file_name("x").set_directory("/v").set_title("T"); },
         Mode::PickFolder,
         {.mode = Mode::PickFolder, .directory = "/v", .title = "T"}},
    };
    for (const SetupCase& c : cases) {
        // A new backend for each row keeps the recorded set-ups to exactly one.
        auto backend = std::make_shared<ScriptedDialogs>();
        backend->cancel_file();
        FileDialog dialog;
        c.build(dialog);
        EXPECT_EQ(run_single(std::move(dialog), c.mode, backend), std::nullopt) << c.name;
        const auto setups = backend->file_setups();
        ASSERT_EQ(setups.size(), 1u) << c.name;
        EXPECT_EQ(setups[0], c.expected) << c.name;
    }
}

// The paths are deliberately unsorted (c, a, b), so a backend or builder that sorted them would
// fail. The two queued answers go to the two dialogs in turn: the list first, then the cancel.
TEST(ScriptedDialogs, GivesPickedFilesInOrderAndTheEmptyAnswerForACancel) {
    auto backend = std::make_shared<ScriptedDialogs>();
    backend->answer_files({"/m/c.mp4", "/m/a.mp4", "/m/b.mov"});
    backend->cancel_file();
    auto picked = rt::blocking_wait(FileDialog().pick_files(backend));
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, (std::vector<FileHandle>{FileHandle("/m/c.mp4"), FileHandle("/m/a.mp4"), FileHandle("/m/b.mov")}));
    EXPECT_EQ(rt::blocking_wait(FileDialog().pick_files(backend)), std::nullopt);
    EXPECT_EQ(backend->file_setups().at(0).mode, Mode::PickFiles);
}

// With the mp4 filter "/v/clip" becomes "/v/clip.mp4", but "/v/clip.mov" keeps its own extension;
// without a filter there is no default and "/v/clip" stays as it is. The scripted show_file_dialog
// returns its queued answer untouched, so the extension is added after the backend has answered.
TEST(ScriptedDialogs, ASavedNameWithoutExtensionGetsTheDefaultOne) {
    struct Case {
        const char* chosen;
        bool with_filter;
        const char* saved;
    };
    for (const Case& c : {Case{"/v/clip", true, "/v/clip.mp4"}, Case{"/v/clip.mov", true, "/v/clip.mov"},
                          Case{"/v/clip", false, "/v/clip"}}) {
        auto backend = std::make_shared<ScriptedDialogs>();
        backend->answer_file(c.chosen);
        FileDialog dialog;
        if (c.with_filter) dialog.add_filter("MP4 Video", {"mp4"});
        auto saved = rt::blocking_wait(std::move(dialog).save_file(backend));
        ASSERT_TRUE(saved) << c.chosen;
        EXPECT_EQ(saved->path(), c.saved);
    }
}

TEST(ScriptedDialogs, AnswersMessageBoxesAndRecordsThem) {
    auto backend = std::make_shared<ScriptedDialogs>();
    backend->answer_choice(DialogChoice::no());
    MessageDialog message;
    message.set_title("Delete").set_description("Sure?").set_level(DialogLevel::Warning).set_buttons(
        DialogButtons::yes_no_cancel());
    message.set_system_modal(true);
    // Copied before show moves the message away, so that the recorded box can be compared with it.
    const MessageDialog expected = message;
    EXPECT_EQ(rt::blocking_wait(std::move(message).show(backend)), DialogChoice::no());
    EXPECT_EQ(backend->message_setups(), std::vector<MessageDialog>{expected});
}

// Covers closed_answer through the backend. A relabelled OK box still answers ok, and a yes-no box
// answers cancel although it has no such button.
TEST(ScriptedDialogs, ABoxClosedWithoutAButtonAnswersOkOnlyWhenOkIsItsOnlyButton) {
    struct Case {
        DialogButtons buttons;
        DialogChoice closed;
    };
    const std::vector<Case> cases{
        {DialogButtons::ok(), DialogChoice::ok()},
        {DialogButtons::ok_labelled("Got it"), DialogChoice::ok()},
        {DialogButtons::ok_cancel(), DialogChoice::cancel()},
        {DialogButtons::ok_cancel_labelled("Go", "Stop"), DialogChoice::cancel()},
        {DialogButtons::yes_no(), DialogChoice::cancel()},
        {DialogButtons::yes_no_cancel_labelled("A", "B", "C"), DialogChoice::cancel()},
    };
    for (const Case& c : cases) {
        auto backend = std::make_shared<ScriptedDialogs>();
        // Closing before the box opens, with no choice queued, lets show_message_dialog return at
        // once with the closed answer.
        backend->close_all();
        MessageDialog message;
        message.set_buttons(c.buttons);
        // The rows carry no name, so a failure prints the number of the button kind.
        EXPECT_EQ(rt::blocking_wait(std::move(message).show(backend)), c.closed) << static_cast<int>(c.buttons.kind);
    }
}

TEST(NoDisplayBackend, WarnsAndAnswersNothingOrCancel) {
    // Must exist before the first dialog runs, since the warnings are logged during the calls.
    quenda::testing::LogCapture logs;
    auto backend = no_display_backend();
    FileDialog dialog;
    dialog.add_filter("Media", {"mp4"});
    EXPECT_EQ(rt::blocking_wait(std::move(dialog).pick_file(backend)), std::nullopt);
    EXPECT_EQ(rt::blocking_wait(FileDialog().pick_files(backend)), std::nullopt);
    MessageDialog message;
    // An OK-only box is the telling case: a closed one would answer ok, but this backend answers
    // cancel whatever the buttons.
    message.set_buttons(DialogButtons::ok());
    EXPECT_EQ(rt::blocking_wait(std::move(message).show(backend)), DialogChoice::cancel());
    // Three equal entries, one warning for each of the three dialogs above; comparing the full
    // list also rules out extra log lines.
    std::vector<quenda::testing::CapturedLog> expected(
        3, {quenda::log::Level::Warn, std::string(kLogTarget), std::string(kNoDisplayText)});
    EXPECT_EQ(logs.entries(), expected);
}

}  // namespace
}  // namespace quenda::dialog
