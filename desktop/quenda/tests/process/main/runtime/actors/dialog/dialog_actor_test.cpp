// The dialog actor on a multi-thread runtime, with the scripted backend playing the user,
// and its place in the main runtime's start.

#include "process/main/runtime/actors/dialog/dialog_actor.hpp"
#include "process/main/runtime/actors/command/context.hpp"
#include "process/main/runtime/runtime.hpp"

#include <quenda/dialog/scripted.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/testing/log_capture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quenda::process::main::runtime::actors::dialog {
namespace {

namespace qd = quenda::dialog;
using quenda::log::Level;
using quenda::testing::CapturedLog;

// Runs the dialog actor's calls as tasks on worker threads and checks three things: the answer
// each task returns, the setups that reached the backend and the log records. A message-box test
// spawns the call, waits until the script reports the box open, gives the user's answer and then
// joins the task. File dialogs work the other way round, with the answer given before the call.
// Where the script has no event to wait for, such as a task blocked on the message lock, the test
// polls the log. The last test reads the runtime's start table and runs no actor.
bool eventually(const std::function<bool()>& condition) {
    // The limit is reached only when a test is failing. The condition is tried before the clock is
    // read, so one that already holds returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

struct DialogActorTest : ::testing::Test {
    // Declared first, so it is destroyed last: records are captured from before the runtime and
    // the actor exist until after they are gone.
    quenda::testing::LogCapture logs;
    rt::Runtime runtime = std::move(*rt::Runtime::multi_thread(2));
    store::StoreManager store_manager{store::testing::fixed_environment()};
    // Shared with the actor, so the answers a test gives here reach the very backend the actor is
    // calling.
    std::shared_ptr<qd::ScriptedDialogs> script = std::make_shared<qd::ScriptedDialogs>();
    DialogActor actor{store_manager, script};

    // This body runs before any member is destroyed. A box left open when an ASSERT returned early
    // is therefore closed while the runtime its task runs on still exists.
    ~DialogActorTest() override { script->close_all(); }

    // Keeps the order of logging and drops records of other targets, so a test can compare the
    // actor's whole output with an exact list.
    [[nodiscard]] std::vector<CapturedLog> actor_logs() const {
        std::vector<CapturedLog> out;
        for (auto& entry : logs.entries())
            if (entry.target == kLogTarget) out.push_back(entry);
        return out;
    }
};

// Blocks the test thread, which is not one of the runtime's workers, and moves the result out, so
// each handle is joined once.
template <class T>
T joined(rt::JoinHandle<T>& handle) {
    auto result = rt::blocking_wait(handle);
    if (!result) ADD_FAILURE() << "the task did not finish";
    return std::move(*result);
}

TEST_F(DialogActorTest, TwoMessageBoxesRequestedAtOnceAreShownOneAfterTheOther) {
    const MessageDialogParams first{"Delete take", "Delete \"take 1\"?", MessageDialogButtons::YesNo,
                                    MessageDialogLevel::Warning, true};
    const MessageDialogParams second{"Saved", "", MessageDialogButtons::Ok, MessageDialogLevel::Info, false};
    auto showing_first = runtime.spawn(actor.show_message_dialog(first));
    // The first box must be on screen before the second request is spawned. With two workers,
    // either task could otherwise take the lock first.
    script->wait_opened(1);
    // The second request goes through a copy of the actor, which shows that copies share one
    // message lock.
    const DialogActor clone = actor;
    auto showing_second = runtime.spawn(clone.show_message_dialog(second));
    const std::string warning = "Message dialog mutex is locked, waiting for it to be unlocked";
    // The warning proves that the second request has reached the lock. Without this wait, a count
    // of one box could just mean that the second task had not run yet.
    ASSERT_TRUE(eventually([&] { return logs.contains(Level::Warn, kLogTarget, warning); }));
    EXPECT_EQ(script->opened(), 1u) << "the second box showed while the first was on screen";

    script->answer_choice(qd::DialogChoice::yes());
    EXPECT_EQ(joined(showing_first), MessageDialogResult::Yes);
    // The count is of boxes opened so far, not of those on screen, so the second box is number 2
    // even though the first has closed.
    script->wait_opened(2);
    script->answer_choice(qd::DialogChoice::ok());
    EXPECT_EQ(joined(showing_second), MessageDialogResult::Ok);

    const auto shown = script->message_setups();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title(), "Delete take");
    EXPECT_EQ(shown[0].buttons(), qd::DialogButtons::yes_no());
    EXPECT_EQ(shown[0].level(), qd::DialogLevel::Warning);
    EXPECT_TRUE(shown[0].system_modal());
    EXPECT_EQ(shown[1].description(), "");
    EXPECT_FALSE(shown[1].system_modal());

    // The debug text escapes the quotes inside a string, so "take 1" appears with backslashes; the
    // raw literal holds them as logged.
    const std::string first_debug =
        R"(MessageDialogParams { title: "Delete take", description: "Delete \"take 1\"?", buttons: YesNo, level: Warning, critical: true })";
    const std::string second_debug =
        R"(MessageDialogParams { title: "Saved", description: "", buttons: Ok, level: Info, critical: false })";
    const std::string t(kLogTarget);
    // The exact order matters: the second request is logged before the warning, and its "Showing"
    // line comes only after the first box has been answered.
    EXPECT_EQ(actor_logs(), (std::vector<CapturedLog>{
                                {Level::Info, t, "Requested to show message dialog: " + first_debug},
                                {Level::Info, t, "Showing message dialog: " + first_debug},
                                {Level::Info, t, "Requested to show message dialog: " + second_debug},
                                {Level::Warn, t, warning},
                                {Level::Info, t, "Showing message dialog: " + second_debug},
                            }));
}

TEST_F(DialogActorTest, FileDialogsDoNotWaitForAMessageBoxAndPassWhatTheyAreGiven) {
    const MessageDialogParams message{"Stop", "Stop recording?", MessageDialogButtons::OkCancel,
                                      MessageDialogLevel::Error, false};
    auto showing = runtime.spawn(actor.show_message_dialog(message));
    // This box stays open until the end of the test. If a file dialog took the message lock, the
    // joins below would never return.
    script->wait_opened(1);

    script->answer_file("/media/a.MOV");
    auto picking = runtime.spawn(
        actor.pick_file({{"Media files", {"mp4", "mov", "jpg", "jpeg", "png"}}}, std::nullopt, "Select media to import"));
    EXPECT_EQ(joined(picking), std::optional<std::filesystem::path>("/media/a.MOV"));
    // The chosen path has no extension, and the result gains .mp4 from the filter. The picked file
    // above keeps its own .MOV.
    script->answer_file("/videos/Untitled");
    auto saving = runtime.spawn(actor.save_file({{"MP4 Video", {"mp4"}}}, "/videos", "Export Video", "Untitled.mp4"));
    EXPECT_EQ(joined(saving), std::optional<std::filesystem::path>("/videos/Untitled.mp4"));
    script->cancel_file();
    auto folder = runtime.spawn(actor.pick_folder("Export Recordings", "/videos"));
    EXPECT_EQ(joined(folder), std::nullopt);

    const auto setups = script->file_setups();
    ASSERT_EQ(setups.size(), 3u);
    // Plain extensions turn into patterns, mp4 into *.mp4, and the first of the five becomes the
    // default extension. No folder was passed, so the directory stays unset.
    EXPECT_EQ(setups[0], (qd::FileDialogSetup{.mode = qd::FileDialogMode::PickFile,
                                              .filters = {{"Media files", {"*.mp4", "*.mov", "*.jpg", "*.jpeg", "*.png"}}},
                                              .default_extension = "mp4",
                                              .title = "Select media to import"}));
    EXPECT_EQ(setups[1], (qd::FileDialogSetup{.mode = qd::FileDialogMode::SaveFile,
                                              .filters = {{"MP4 Video", {"*.mp4"}}},
                                              .default_extension = "mp4",
                                              .directory = "/videos",
                                              .file_name = "Untitled.mp4",
                                              .title = "Export Video"}));
    EXPECT_EQ(setups[2], (qd::FileDialogSetup{
                             .mode = qd::FileDialogMode::PickFolder, .directory = "/videos", .title = "Export Recordings"}));

    script->close_all();
    // The open box closes without a choice, which its caller sees as Cancel.
    EXPECT_EQ(joined(showing), MessageDialogResult::Cancel);
    // The file operations neither log nor take the message lock.
    EXPECT_EQ(actor_logs().size(), 2u);
}

TEST(DialogActorWithoutDisplay, WarnsAndAnswersCancelAndNoPath) {
    quenda::testing::LogCapture logs;
    auto runtime = std::move(*rt::Runtime::multi_thread(2));
    const DialogActor actor(store::StoreManager(store::testing::fixed_environment()), qd::no_display_backend());
    const MessageDialogParams params{"T", "D", MessageDialogButtons::Ok, MessageDialogLevel::Info, false};
    // Even a box whose only button is Ok gives Cancel here, so a caller cannot take a missing
    // display for consent.
    EXPECT_EQ(runtime.block_on(actor.show_message_dialog(params)), MessageDialogResult::Cancel);
    EXPECT_EQ(runtime.block_on(actor.pick_file({}, std::nullopt, std::nullopt)), std::nullopt);
    EXPECT_EQ(runtime.block_on(actor.save_file({}, std::nullopt, std::nullopt, "x")), std::nullopt);
    EXPECT_EQ(runtime.block_on(actor.pick_folder(std::nullopt, std::nullopt)), std::nullopt);
    // One warning for each of the four calls, logged under the backend's target and not the
    // actor's.
    EXPECT_EQ(logs.matching(qd::kNoDisplayText).size(), 4u);
    EXPECT_TRUE(logs.contains(Level::Warn, qd::kLogTarget, qd::kNoDisplayText));
}

TEST(DialogActorStart, StartsBetweenTheTaskAndTheRecoveryRows) {
    std::vector<std::pair<int, std::string_view>> rows;
    // Rows without a start function are left out, so the neighbours checked below are actors that
    // really start.
    for (const StartRow& row : start_table())
        if (row.start != nullptr) rows.emplace_back(row.row, row.actor);
    const auto at = std::find(rows.begin(), rows.end(), std::pair<int, std::string_view>{9, "dialog"});
    ASSERT_NE(at, rows.end());
    // Both neighbours must exist before they are dereferenced, so this stops the test instead of
    // only noting a failure.
    ASSERT_TRUE(at != rows.begin() && at + 1 != rows.end());
    EXPECT_EQ(*(at - 1), (std::pair<int, std::string_view>{8, "task"}));
    EXPECT_EQ(*(at + 1), (std::pair<int, std::string_view>{10, "recovery"}));
    // The command actor's handlers reach the dialog actor through their context.
    static_assert(std::is_same_v<decltype(command::CommandActorContext::dialog), std::optional<DialogActor>>);
}

}  // namespace
}  // namespace quenda::process::main::runtime::actors::dialog
