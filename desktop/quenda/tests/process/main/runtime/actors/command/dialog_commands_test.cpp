// The commands that ask the user first, over scripted dialogs that answer in order and record
// what they were asked: deleting a project, its contents, a scene or a take; attachments for
// a feedback report; the projects folder. Then the Record tool's request to the window
// actor, and the rows of the vocabulary still without a handler. The real project and
// command actors run on real bundles under a temporary home; what a handler queues goes to
// a tap the test reads.

#include "process/main/runtime/actors/command/deletion_handlers.hpp"
#include "process/main/runtime/actors/command/handlers.hpp"
#include "process/main/runtime/actors/command/project_handlers.hpp"
#include "process/main/runtime/actors/dialog/dialog_actor.hpp"
#include <quenda/app_testing/project_fixture.hpp>

#include <quenda/dialog/scripted.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/testing.hpp>
#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/testing/eventually.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/testing/files.hpp>
#include <quenda/store/commands.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace quenda::project_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace qd = quenda::dialog;
namespace actors = quenda::process::main::runtime::actors;
namespace handlers = actors::command::handlers;
namespace dialog = actors::dialog;
using quenda::log::Level;
using store::GenericCommand;

// Lets the runtime's tasks (and the dialog and SQLite threads they wait for) run until
// `done` holds; false when it never does.
rt::Task<bool> poll_until(std::function<bool()> done) {
    // The condition is tried before the first yield, so one that already holds costs nothing, and
    // once more after the last round. Giving up takes at least 20000 sleeps of 1 ms, about 20
    // seconds. Since it may be called many times, a condition with side effects, such as one that
    // drains a queue, must keep what it takes.
    for (int round = 0; round < 20000; ++round) {
        if (done()) co_return true;
        for (int i = 0; i < 50; ++i) co_await rt::yield_now();
        // This sleep blocks the thread that runs the coroutine, on purpose: yielding alone gives
        // other tasks a turn, but work on other threads needs real time to pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    co_return done();
}

// Comparing names keeps the order of the commands in the assertion and makes a mismatch readable.
std::vector<std::string> kinds(const std::vector<GenericCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.emplace_back(store::command_name(c.kind));
    return out;
}

using quenda::testing::names_in;
using quenda::testing::write_file;

// Tests compare the whole box for equality, so a change of text, buttons, level or modality in a
// handler fails them. The flag sets system modality: true for projects, contents and scenes, false
// for a single take.
qd::MessageDialog warning_box(std::string title, std::string description, bool critical) {
    qd::MessageDialog box;
    box.set_title(std::move(title))
        .set_description(std::move(description))
        .set_buttons(qd::DialogButtons::ok_cancel())
        .set_level(qd::DialogLevel::Warning)
        .set_system_modal(critical);
    // The setters chain on a named local because the finished box is returned by value.
    return box;
}

// Tests either call a handler directly and read its returned status, or go through dispatch and
// post and learn of a handler's failure from the log. In both cases commands land in the tap
// instead of the store, so a test sees exactly what would have been sent on.
class DialogCommands : public ProjectActorTest {
protected:
    void SetUp() override {
        start();
        // The settings' own reaction (no sound effect actor runs here) is logged before the test.
        logged("Failed to dispatch command: the sound effect actor is not running");
        // Clearing before that line has arrived would let it land in the middle of a test, where
        // the checks that no "Failed to dispatch command" was logged would trip over it.
        logs.clear();
    }
    // A derived destructor's body runs before its members and its base are destroyed, so the
    // dialogs are closed while the dialog actor, the queues and the runtime still exist.
    ~DialogCommands() override { script->close_all(); }

    // The command actor's context with the dialog actor; what its handlers queue goes to the tap.
    actors::command::CommandActorContext context() {
        // Built anew for each call from the current members. The sender is the tap's, while the
        // manager, window handle and project actor are the fixture's real ones.
        actors::command::CommandActorContext out{tap.first, manager, window_handle, projects(),
                                                 account::AccountActorHandle{account_queue.first}};
        out.dialog = dialogs;
        return out;
    }
    base::Result<bool> dispatch(GenericCommand command) {
        // Returning from here does not mean the handler has finished: one that asks the user goes
        // on afterwards, and its failure shows up later as a log line. Tests therefore poll for
        // the effect after dispatching.
        return runtime.block_on(quenda::command_testing::pre_store(context(), std::move(command)));
    }
    void post(GenericCommand command) {
        // The counterpart for handlers that run after the store has applied a command; it has no
        // result, so failures are visible in the log alone.
        runtime.block_on(quenda::command_testing::post_store(context(), std::move(command)));
    }
    // Blocks the test's thread on the runtime, so it is for use from the test body and not from
    // inside a task.
    bool settle_until(std::function<bool()> done) { return runtime.block_on(poll_until(std::move(done))); }
    // A few rounds of every task and thread, before a look for what must not have happened.
    void settle_rounds() {
        // The condition turns true on its 21st call, after 20 full rounds of polling: 20 times 50
        // yields, with at least 20 ms of sleep between them.
        int rounds = 0;
        settle_until([&rounds] { return ++rounds > 20; });
    }
    // Waits for at least this many matching lines, not exactly this many. A line left from an
    // earlier case would satisfy it at once, which is why loops over cases clear the log between
    // them.
    bool logged(std::string_view fragment, std::size_t count = 1) {
        return settle_until([this, fragment, count] { return log_count(fragment) >= count; });
    }

    // Takes what is in the queue now without waiting, and each command is handed out once. A test
    // that polls with this has to collect the results over several calls.
    std::vector<GenericCommand> tapped() {
        std::vector<GenericCommand> out;
        while (auto command = tap.second.try_recv()) out.push_back(std::move(*command));
        return out;
    }

    // The fixture's project "p" (scene "s1" with two takes) and a scene "s2" without takes.
    void put_scenes() {
        // A copy of the fixture's project, so adding a scene leaves the shared original as it was.
        store::Project p = store::testing::fixture_root().projects.at("p");
        store::Scene empty;
        empty.id = "s2";
        empty.seq = store::LSeq{"P"};
        p.scenes.insert_or_assign("s2", empty);
        // Written straight into the store's root, with no command involved. The temporary from
        // blocking_write lives until the end of this statement, so write access is not held while
        // the test goes on.
        manager.store()->blocking_write()->root.projects.insert_or_assign("p", std::move(p));
    }

    // Refreshes of the recent projects list the project actor has run so far, counted once a
    // last one of the test's own has run after them (the actor takes requests in order).
    std::size_t refreshes_before_a_last_one() {
        // With one refresh already finished this is 1, and the wait below is for a second finished
        // line. Two started lines minus the test's own then give 1; with no earlier refresh the
        // result is 0. A test that expects a refresh must wait for its finished line before
        // calling this, or that line would be mistaken for the test's own.
        const std::size_t done = log_count("Refreshed recent projects");
        EXPECT_TRUE(run(projects().refresh_recent_projects()));
        EXPECT_TRUE(logged("Refreshed recent projects", done + 1));
        return log_count("Refreshing recent projects...") - 1;
    }

    // Shared with the dialog actor: the test queues answers here and reads back the recorded
    // setups. It is declared before the actor because members are initialised in declaration order
    // and the actor's initialiser uses it.
    std::shared_ptr<qd::ScriptedDialogs> script = std::make_shared<qd::ScriptedDialogs>();
    dialog::DialogActor dialogs{manager, script};
    // The first half is copied into contexts and handlers, the second is drained by the test.
    // Replacing the second half closes the queue for its senders.
    std::pair<actors::CommandSender, actors::CommandReceiver> tap =
        rt::mpsc::channel<GenericCommand>(actors::kCommandQueueCapacity);
    // No account actor runs here: its queue is never read.
    std::pair<rt::mpsc::Sender<account::AccountRequest>, rt::mpsc::Receiver<account::AccountRequest>> account_queue =
        rt::mpsc::channel<account::AccountRequest>(account::kRequestCapacity);
};

// ---------------------------------------------------------------- project deletion

TEST_F(DialogCommands, ProjectDeletionAsksWithItsWarningAndCancelTouchesNothing) {
    const auto opened = create();
    ASSERT_TRUE(opened) << opened.error().message();
    // Creating the project writes log lines of its own, which would break the check for silence
    // further down.
    logs.clear();
    // Answers are queued before the handler starts, since the script hands them out in order as
    // dialogs open.
    script->answer_choice(qd::DialogChoice::cancel());
    const auto done = run(handlers::delete_project(projects(), dialogs, opened->project_path.string(), opened->project_id));
    // Declining is a success for this handler, not an error; scene deletion below treats it the
    // other way.
    ASSERT_TRUE(done) << done.error().message();
    const auto asked = script->message_setups();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], warning_box("Delete project?",
                                    "Are you REALLY sure you want to delete this project? THE ACTION IS IRREVERSIBLE.",
                                    true));
    EXPECT_TRUE(fs::exists(opened->project_path / "project.qdproj"));
    // The project is still open as well as still on disk, so nothing was closed in preparation for
    // a deletion.
    EXPECT_EQ(open_count(), 1u);
    // No line from the project or command target means that neither went to work after the cancel.
    for (const auto& entry : logs.entries()) {
        EXPECT_NE(entry.target, project::kLogTarget) << entry.text;
        EXPECT_NE(entry.target, actors::command::kLogTarget) << entry.text;
    }
    // This requests a refresh itself, so it has to come after the check for silence.
    EXPECT_EQ(refreshes_before_a_last_one(), 0u);
}

TEST_F(DialogCommands, AConfirmedDeletionRemovesTheBundleThenRefreshesTheRecentProjectsOnce) {
    const auto opened = create();
    ASSERT_TRUE(opened) << opened.error().message();
    script->answer_choice(qd::DialogChoice::ok());
    // The request carries the id and no path, so the bundle's place has to be found from the id.
    ASSERT_TRUE(dispatch(GenericCommand{.kind = K::RequestProjectDelete{opened->project_id, std::nullopt}}));
    ASSERT_TRUE(settle_until([&] { return !fs::exists(opened->project_path); }));
    // The folder disappearing and the project leaving the store are separate steps, so each is
    // waited for.
    wait([&](const store::Store& s) { return store::get_project(s.root, opened->project_id) == nullptr; });
    // The refresh follows the removal from the store: wait until it has been done, not only
    // until its cause shows.
    ASSERT_TRUE(logged("Refreshed recent projects"));
    EXPECT_EQ(refreshes_before_a_last_one(), 1u);
    EXPECT_EQ(logs.matching("Failed to dispatch command"), std::vector<quenda::testing::CapturedLog>{});
}

TEST_F(DialogCommands, AFailedDeletionIsTheHandlersFailureAndRefreshesNothing) {
    // This bundle is made on disk and never opened, so it can be reached by path but not by an
    // open project's id.
    const fs::path real = projects_folder() / "real.qdprojbundle";
    fs::create_directories(real);
    ASSERT_TRUE(run(make_bundle(real, "Real")));
    const fs::path link = home.path() / "shortcut.qdprojbundle";
    fs::create_directory_symlink(real, link);
    // Each case sets one of path and id and leaves the other empty, to cover both ways of naming a
    // project.
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> id;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, "ghost", "Failed to delete project: Project with id ghost not found"},
        {link.string(), std::nullopt,
         "Failed to delete project: unable to delete project, project path is a symbolic link: " + link.string()},
    };
    for (const auto& c : cases) {
        // The user agrees in both cases, so the failure must come from the deletion itself and not
        // from the dialog.
        script->answer_choice(qd::DialogChoice::ok());
        const auto done = run(handlers::delete_project(projects(), dialogs, c.path, c.id));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.error);
        // Refusing the link must spare both ends: the project file in the folder it points to, and
        // the link itself.
        EXPECT_TRUE(fs::exists(real / "project.qdproj"));
        EXPECT_TRUE(fs::is_symlink(link));
    }
    EXPECT_EQ(refreshes_before_a_last_one(), 0u);
}

// ---------------------------------------------------------------- contents deletion

TEST_F(DialogCommands, ContentsDeletionAsksByItsFlagsAndRemovesMediaFilesFirst) {
    // One row per combination of flags, answer and project. The error is the handler's returned
    // message; sent and files_gone are separate because deleting takes alone queues a command but
    // leaves media files on disk.
    struct Case {
        const char* name;
        bool medias;
        bool takes;
        std::optional<qd::DialogChoice> answer;  // none: no dialog is shown
        const char* noun;
        bool project_open;
        std::optional<std::string> error;
        bool sent;
        bool files_gone;
    };
    // In the closed row the answer is yes, which is not a button of an OK/Cancel box: anything
    // other than OK has to count as a refusal. The last row confirms but names a project that is
    // not open, so it fails after the dialog, with no file removed and nothing queued.
    const Case cases[] = {
        {"nothing to delete", false, false, std::nullopt, nullptr, true, "Invalid delete project contents command", false,
         false},
        {"takes alone", false, true, qd::DialogChoice::ok(), "takes", true, std::nullopt, true, false},
        {"medias alone", true, false, qd::DialogChoice::ok(), "medias", true, std::nullopt, true, true},
        {"both", true, true, qd::DialogChoice::ok(), "medias and takes", true, std::nullopt, true, true},
        {"both, cancelled", true, true, qd::DialogChoice::cancel(), "medias and takes", true, std::nullopt, false, false},
        {"both, closed", true, true, qd::DialogChoice::yes(), "medias and takes", true, std::nullopt, false, false},
        {"medias of a project not open", true, false, qd::DialogChoice::ok(), "medias", false,
         "Project handle not found for project: ghost", false, false},
    };
    const auto opened = create();
    ASSERT_TRUE(opened) << opened.error().message();
    for (const auto& c : cases) {
        // Written again for each row, because earlier rows may have removed them; otherwise an
        // empty folder would prove nothing about the current row.
        write_file(opened->medias_path / "a.mp4", "a");
        write_file(opened->medias_path / "b.wav", "b");
        // The script keeps its setups across rows, so the number of dialogs is checked as a
        // difference.
        const std::size_t asked_before = script->message_setups().size();
        // Queued only when a dialog is expected, since an unused answer would be given to a later
        // row's dialog.
        if (c.answer) script->answer_choice(*c.answer);
        const std::string id = c.project_open ? opened->project_id : "ghost";
        const auto done = run(handlers::delete_project_contents(tap.first, projects(), dialogs, id, c.medias, c.takes));
        if (c.error) {
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error().message(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(done) << c.name << ": " << done.error().message();
        }
        const auto asked = script->message_setups();
        ASSERT_EQ(asked.size(), asked_before + (c.answer ? 1 : 0)) << c.name;
        if (c.answer) {
            const std::string noun = c.noun;
            EXPECT_EQ(asked.back(), warning_box("Delete ALL " + noun + "?",
                                                "Are you REALLY sure you want to delete all " + noun +
                                                    " in the project? THE ACTION IS IRREVERSIBLE.",
                                                true))
                << c.name;
        }
        // The files are gone by the time the state command is in the queue.
        EXPECT_EQ(names_in(opened->medias_path).empty(), c.files_gone) << c.name;
        // Draining here, before the rows part ways, also keeps one row's command from being
        // counted in the next.
        const auto sent = tapped();
        if (!c.sent) {
            EXPECT_TRUE(sent.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.name;
        // Both flags must pass through unchanged, so the state command clears exactly what the
        // user was asked about.
        EXPECT_EQ(sent[0].kind, store::CommandKind(K::ProjectContentsDelete{c.medias, c.takes})) << c.name;
        // The handler receives an id rather than a scope, and must build the project scope from
        // it.
        EXPECT_EQ(sent[0].scope, std::optional<store::Scope>(store::ProjectScope{opened->project_id})) << c.name;
        EXPECT_FALSE(sent[0].interaction) << c.name;
    }
}

TEST_F(DialogCommands, InvalidContentsDeletionIsLoggedAsTheDispatchFailure) {
    GenericCommand request = project_command(K::RequestProjectContentsDelete{false, false}, "p");
    // The dispatch itself is accepted; the bad flags are found by the handler, whose error reaches
    // the log.
    ASSERT_TRUE(dispatch(request));
    ASSERT_TRUE(logged("Failed to dispatch command: Invalid delete project contents command"));
    // The flags are checked before the user is asked, so no dialog opens for a request that cannot
    // be carried out.
    EXPECT_EQ(script->opened(), 0u);
    EXPECT_TRUE(tapped().empty());
}

// ---------------------------------------------------------------- scene and take deletion

TEST_F(DialogCommands, SceneDeletionAsksOnlyForRecordedScenes) {
    // Gives one scene with takes and one without, which is what decides whether a dialog opens.
    put_scenes();
    struct Case {
        const char* name;
        const char* scene;
        std::optional<qd::DialogChoice> answer;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"no takes", "s2", std::nullopt, std::nullopt},
        {"takes, cancelled", "s1", qd::DialogChoice::cancel(), "User cancelled undo"},
        {"takes, confirmed", "s1", qd::DialogChoice::ok(), std::nullopt},
        {"gone", "s9", std::nullopt, "Scene not found for scene delete command"},
    };
    for (const auto& c : cases) {
        // The failure lines share a prefix and are waited for by text, so lines of an earlier row
        // must be gone.
        logs.clear();
        const std::size_t asked_before = script->message_setups().size();
        if (c.answer) script->answer_choice(*c.answer);
        // The scope names a take, yet the scene in it is what counts: the row for "s2" succeeds
        // although that scene has no take "t1". The same scope must come back on the queued
        // command.
        const store::Scope scope = store::TakeScope{"p", c.scene, "t1"};
        // The interaction number is arbitrary; it is there to show that it is carried over to the
        // deletion.
        GenericCommand request{.kind = K::RequestProjectSceneDelete{}, .scope = scope, .interaction = 41};
        ASSERT_TRUE(dispatch(request)) << c.name;
        std::vector<GenericCommand> sent;
        if (c.failure) {
            // Cancelling and a missing scene both end as a handler failure here, so the log line
            // is the signal that the row is over and nothing more needs to be waited for.
            ASSERT_TRUE(logged("Failed to dispatch command: " + *c.failure)) << c.name;
        } else {
            ASSERT_TRUE(settle_until([&] {
                // Each poll empties the tap, so commands are gathered outside the condition or
                // they would be lost.
                for (auto& one : tapped()) sent.push_back(std::move(one));
                return !sent.empty();
            })) << c.name;
        }
        const auto asked = script->message_setups();
        ASSERT_EQ(asked.size(), asked_before + (c.answer ? 1 : 0)) << c.name;
        if (c.answer) {
            EXPECT_EQ(asked.back(), warning_box("Delete scene with recordings?",
                                                "This scene contains recorded tracks. If you proceed, the recordings "
                                                "will be lost. Do you want to proceed?",
                                                true));
        }
        if (c.failure) {
            // Checked after the failure was logged, when the handler has already given up.
            EXPECT_TRUE(tapped().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_TRUE(sent[0].kind.is<K::ProjectSceneDelete>()) << c.name;
        EXPECT_EQ(sent[0].scope, std::optional<store::Scope>(scope)) << c.name;
        EXPECT_EQ(sent[0].interaction, std::optional<std::uint32_t>(41)) << c.name;
    }
}

TEST_F(DialogCommands, TakeDeletionThenThePreviewDialogOfItsProject) {
    const store::Scope take = store::TakeScope{"p", "s1", "t1"};
    // The preview dialog is closed only if the flag is true and the scope leads to a project.
    // Missing either one still deletes the take, and sends that single command.
    struct Case {
        const char* name;
        std::optional<store::Scope> scope;
        std::optional<bool> close;
        qd::DialogChoice answer;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"close, Take scope", take, true, qd::DialogChoice::ok(),
         {"take.delete", "project.take_preview_dialog.close"}},
        {"close, no scope", std::nullopt, true, qd::DialogChoice::ok(), {"take.delete"}},
        {"close, App scope", store::Scope(store::AppScope{}), true, qd::DialogChoice::ok(), {"take.delete"}},
        {"flag false", take, false, qd::DialogChoice::ok(), {"take.delete"}},
        {"flag absent", take, std::nullopt, qd::DialogChoice::ok(), {"take.delete"}},
        {"cancelled", take, true, qd::DialogChoice::cancel(), {}},
    };
    for (const auto& c : cases) {
        script->answer_choice(c.answer);
        GenericCommand request{.kind = K::RequestTakeDelete{c.close}, .scope = c.scope, .interaction = 7};
        ASSERT_TRUE(dispatch(request)) << c.name;
        // Expected in the cancelled row too, so this line does not depend on the answer.
        ASSERT_TRUE(logged("Requested to delete take: ")) << c.name;
        std::vector<GenericCommand> sent;
        ASSERT_TRUE(settle_until([&] {
            for (auto& one : tapped()) sent.push_back(std::move(one));
            // For the cancelled row this is 0 >= 0 and holds at once, so the extra rounds after it
            // are what would reveal an unwanted command.
            return sent.size() >= c.sent.size();
        })) << c.name;
        // Anything more would follow at once.
        settle_rounds();
        for (auto& one : tapped()) sent.push_back(std::move(one));
        // The order matters: the take's deletion is queued ahead of closing the dialog.
        ASSERT_EQ(kinds(sent), c.sent) << c.name;
        EXPECT_EQ(script->message_setups().back(),
                  warning_box("Delete take?", "Are you sure you want to delete this take?", false));
        if (sent.empty()) continue;
        // The scope is passed on as it came, even when there is none.
        EXPECT_EQ(sent[0].scope, c.scope) << c.name;
        EXPECT_EQ(sent[0].interaction, std::optional<std::uint32_t>(7)) << c.name;
        if (sent.size() == 2) {
            // The second command is about the project, not the take: "p" is drawn from the take
            // scope, and the interaction stays with the deletion alone.
            EXPECT_EQ(sent[1].scope, std::optional<store::Scope>(store::ProjectScope{"p"})) << c.name;
            EXPECT_FALSE(sent[1].interaction) << c.name;
        }
        // Skipped by the row that sends nothing, which therefore has to stay last: its request
        // line would satisfy the next row's wait.
        logs.clear();
    }
}

// ---------------------------------------------------------------- feedback attachments

TEST_F(DialogCommands, AttachmentsOverTheLimitAreLeftOutWithOneWarningBox) {
    const fs::path folder = home.path() / "attachments";
    fs::create_directories(folder);
    // The file is created empty first because resize_file works on an existing file.
    const auto sized = [&](const char* name, std::uintmax_t size) {
        const fs::path path = folder / name;
        write_file(path, "");
        fs::resize_file(path, size);  // sparse: no data is written
        return path;
    };
    constexpr std::uintmax_t kMiB = 1024 * 1024;
    const fs::path small = sized("small.log", 10 * kMiB);
    // Exactly at the limit, 200 * 1048576 = 209715200 bytes, and still accepted. The file one byte
    // larger, 209715201, is refused, so the two pin down the comparison.
    const fs::path limit = sized("limit.mp4", 200 * kMiB);
    const fs::path large = sized("large.mov", 300 * kMiB);
    const fs::path larger = sized("larger.mov", 200 * kMiB + 1);
    // Never created. In the mixed row it is left out of the list without counting as too large.
    const fs::path missing = folder / "missing.txt";

    // An absent list and an empty one differ: cancelling the picker queues nothing, while choosing
    // only oversized files still queues a command with an empty list.
    struct Case {
        const char* name;
        std::optional<std::vector<fs::path>> chosen;
        std::optional<std::vector<std::string>> sent;
        std::vector<fs::path> warned;
    };
    const Case cases[] = {
        {"mixed", std::vector<fs::path>{small, limit, missing, large}, std::vector<std::string>{small, limit}, {large}},
        {"only large", std::vector<fs::path>{large, larger}, std::vector<std::string>{}, {large, larger}},
        {"all fit", std::vector<fs::path>{limit}, std::vector<std::string>{limit}, {}},
        {"cancelled", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        logs.clear();
        const std::size_t boxes_before = script->message_setups().size();
        if (c.chosen) {
            script->answer_files(*c.chosen);
        } else {
            script->cancel_file();
        }
        // The warning box needs an answer of its own, after the picker's, and only in rows where
        // it appears.
        if (!c.warned.empty()) script->answer_choice(qd::DialogChoice::ok());
        const auto done = run(handlers::add_feedback_attachments(tap.first, dialogs));
        ASSERT_TRUE(done) << c.name << ": " << done.error().message();
        const auto picker = script->file_setups().back();
        EXPECT_EQ(picker.mode, qd::FileDialogMode::PickFiles);
        EXPECT_EQ(picker.title, std::optional<std::string>("Select attachments"));
        EXPECT_TRUE(picker.filters.empty());
        EXPECT_FALSE(picker.directory);

        const auto sent = tapped();
        if (!c.sent) {
            EXPECT_TRUE(sent.empty()) << c.name;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(sent[0].kind, store::CommandKind(K::FeedbackReportingAttachmentAdd{*c.sent})) << c.name;
            EXPECT_FALSE(sent[0].scope) << c.name;
        }
        for (const auto& path : c.warned) {
            EXPECT_TRUE(logs.contains(Level::Warn, actors::command::kLogTarget,
                                      "File " + path.string() +
                                          " is larger than 200MB, skipping attachment in feedback reporting"))
                << c.name;
        }
        // Counting the lines as well shows that neither the missing file nor one at the limit was
        // reported as too large.
        EXPECT_EQ(log_count("is larger than 200MB"), c.warned.size()) << c.name;
        const auto boxes = script->message_setups();
        // One box covers all refused files: the row with two of them still adds 1.
        ASSERT_EQ(boxes.size(), boxes_before + (c.warned.empty() ? 0 : 1)) << c.name;
        if (!c.warned.empty()) {
            qd::MessageDialog expected;
            expected.set_title("File too large")
                .set_description("Some of the files you selected are too large to be attached to the feedback report "
                                 "(maximum size is 200MB). These files will not be attached.")
                .set_buttons(qd::DialogButtons::ok())
                .set_level(qd::DialogLevel::Warning)
                .set_system_modal(false);
            EXPECT_EQ(boxes.back(), expected) << c.name;
        }
    }
}

TEST_F(DialogCommands, AttachmentsGoOnlyAfterTheListIsQueued) {
    // Assigning another channel's receiver destroys the old one, so a send through tap.first now
    // fails with "channel closed".
    tap.second = rt::mpsc::channel<GenericCommand>(1).second;  // the tap's receiver goes
    const fs::path large = home.path() / "large.bin";
    write_file(large, "");
    fs::resize_file(large, 300 * 1024 * 1024);
    // No answer for a warning box is queued, as none may open.
    script->answer_files({large});
    const auto done = run(handlers::add_feedback_attachments(tap.first, dialogs));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "channel closed");
    // The file is over the limit and would earn a warning, so the absence of a box shows that the
    // send comes first and its failure ends the handler.
    EXPECT_TRUE(script->message_setups().empty());
}

// Runs the ask as a task of its own and returns its handle, so the test can move the clock while
// the ask is still waiting. The arguments are taken by value, so the task holds no reference into
// the test.
rt::Task<rt::JoinHandle<base::Status>> spawn_attachments(actors::CommandSender commands, dialog::DialogActor dialogs) {
    co_return rt::spawn(handlers::add_feedback_attachments(std::move(commands), std::move(dialogs)));
}

rt::Task<base::Status> joined_status(rt::JoinHandle<base::Status> handle) {
    auto joining = std::move(handle);
    // There are two layers of failure: the join fails if the task did not run to its end, and
    // inside a successful join is the handler's own status.
    auto ended = co_await std::move(joining);
    if (!ended) co_return base::fail("the ask was dropped");
    co_return std::move(*ended);
}

// A chosen file on a drive that stops answering is left out once the bound has run out, with a
// line naming it, while the file on a working drive goes: its look waited on no runtime thread.
TEST_F(DialogCommands, AnAttachmentOnADriveThatDoesNotAnswerIsLeftOutWithinTheBound) {
    const quenda::testing::TempDir share;
    const fs::path held = share.path() / "held.log";
    const fs::path working = home.path() / "working.log";
    write_file(held, "on the share");
    write_file(working, "on a working drive");
    // From here a look into the share hangs until release is called, while the home folder keeps
    // answering.
    quenda::project_testing::HungFolder hung(share.path());
    // The hanging file comes first, so the working one is shown to go through even behind it in
    // the list.
    script->answer_files({held, working});
    auto asked = runtime.block_on(spawn_attachments(tap.first, dialogs));
    using quenda::folder_calls::testing::run_until_true;
    // The clock may move only once the look is under way. Moved earlier, the bound would start
    // counting after the jump and would not run out.
    ASSERT_TRUE(runtime.block_on(run_until_true([] { return quenda::project_testing::HungFolder::waiting() > 0; })))
        << "the attachment on the share was never looked at";
    // The fixture's clock jumps by the whole bound, so the test does not wait for it in real time.
    clock.advance(quenda::folder_calls::kAnswerBound);
    ASSERT_TRUE(runtime.block_on(run_until_true([&asked] { return asked.is_finished(); }))) << "the ask never ended";
    const auto done = runtime.block_on(joined_status(std::move(asked)));
    ASSERT_TRUE(done) << done.error().message();
    const auto sent = tapped();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, store::CommandKind(K::FeedbackReportingAttachmentAdd{{working.string()}}));
    EXPECT_TRUE(logs.contains(Level::Warn, actors::command::kLogTarget,
                              "Attachment path could not be looked at, skipping it for feedback reporting: " +
                                  held.string() + ": The drive did not answer: " + share.path().string()));
    // Lets the stuck look return, and the next line waits until no folder counts as unanswered,
    // all before the temporary share is removed at the end of the test.
    hung.release();
    EXPECT_TRUE(quenda::testing::eventually([] { return quenda::folder_calls::unanswered_folders() == 0; }));
}

// ---------------------------------------------------------------- projects folder

TEST_F(DialogCommands, AChosenProjectsFolderIsStoredOnlyWhenItIsAFolder) {
    const fs::path chosen = home.path() / "Videos" / "Projects";
    fs::create_directories(chosen);
    const fs::path file = home.path() / "notes.txt";
    write_file(file, "notes");
    // Created and then removed, to give a well-formed path with nothing behind it.
    const fs::path removed = home.path() / "Unplugged";
    fs::create_directories(removed);
    fs::remove(removed);

    // At most one of stored and notified is true: a pick is either saved or reported, and a
    // cancelled picker does neither.
    struct Case {
        const char* name;
        std::optional<fs::path> picked;
        bool stored;
        bool notified;
    };
    const Case cases[] = {
        {"cancelled", std::nullopt, false, false},
        {"a folder", chosen, true, false},
        {"a file", file, false, true},
        {"a folder since removed", removed, false, true},
    };
    for (const auto& c : cases) {
        logs.clear();
        if (c.picked) {
            script->answer_file(*c.picked);
        } else {
            script->cancel_file();
        }
        const auto done = run(handlers::choose_projects_dir_override(tap.first, dialogs));
        // A bad pick is not a handler failure; the user hears of it through a queued notification
        // instead.
        ASSERT_TRUE(done) << c.name << ": " << done.error().message();
        const auto picker = script->file_setups().back();
        EXPECT_EQ(picker.mode, qd::FileDialogMode::PickFolder);
        EXPECT_EQ(picker.title, std::optional<std::string>("Select projects folder"));
        EXPECT_FALSE(picker.directory);
        // Compared with equality, so the line must be there after a cancel and must be absent
        // after any pick.
        EXPECT_EQ(logs.contains(Level::Info, actors::command::kLogTarget,
                                "No folder selected for projects override, skipping update"),
                  !c.picked)
            << c.name;

        const auto sent = tapped();
        // Checked before sent[0] is used below, as the cancelled row leaves the list empty.
        ASSERT_EQ(sent.size(), (c.stored || c.notified) ? 1u : 0u) << c.name;
        if (c.stored) {
            EXPECT_EQ(sent[0].kind, store::CommandKind(K::SettingsOverrideProjectsDirUpdate{chosen.string()})) << c.name;
            EXPECT_FALSE(sent[0].scope);
        }
        if (c.notified) {
            const auto* created = sent[0].kind.get_if<K::NotificationCreate>();
            ASSERT_TRUE(created) << c.name;
            const store::Notification& n = created->notification;
            EXPECT_EQ(n.title, "Invalid Projects Folder");
            EXPECT_EQ(n.description,
                      std::optional<std::string>("The selected folder does not exist or is not a valid directory."));
            EXPECT_EQ(n.kind, store::NotificationKind::Failure);
            EXPECT_FALSE(n.progress);
            EXPECT_EQ(n.foreground, std::optional<bool>(true));
            EXPECT_EQ(n.closeable, std::optional<bool>(true));
            EXPECT_TRUE(n.actions.empty());
        }
    }
}

// ---------------------------------------------------------------- the Record tool

TEST_F(DialogCommands, TheSelectedToolTellsTheWindowActorWhetherRecordIsActive) {
    const store::Scope project = store::ProjectScope{"p"};
    // The value told depends on the tool alone; the scopes vary, from none to a take of another
    // project, to show that they have no influence.
    struct Case {
        store::ActiveProjectTool tool;
        std::optional<store::Scope> scope;
        bool keep;
    };
    const Case cases[] = {
        {store::ActiveProjectTool::Record, project, true},
        {store::ActiveProjectTool::Record, project, true},  // no change of tool: told again
        {store::ActiveProjectTool::Script, std::nullopt, false},
        {store::ActiveProjectTool::Edit, store::Scope(store::AppScope{}), false},
        {store::ActiveProjectTool::Record, store::Scope(store::TakeScope{"q", "s", "t"}), true},
    };
    // Collected over all rows, so a request sent twice for one selection makes the count wrong.
    std::vector<bool> told;
    for (const auto& c : cases) {
        post(GenericCommand{.kind = K::SelectActiveProjectTool{c.tool}, .scope = c.scope});
        ASSERT_TRUE(settle_until([&] {
            // Empties the window actor's queue; a request of another type fails the test rather
            // than being passed over.
            while (auto request = window_queue.second.try_recv()) {
                const auto* kept = std::get_if<window::requests::SetRecorderWindowKeptAlive>(&*request);
                EXPECT_TRUE(kept);
                if (kept) told.push_back(kept->keep);
            }
            // The row's position in the array gives the expected total: for the third row, 2 + 1 =
            // 3 requests so far.
            return told.size() == static_cast<std::size_t>(&c - cases + 1);
        }));
        EXPECT_EQ(told.back(), c.keep);
    }
    EXPECT_EQ(logs.matching("Failed to dispatch command"), std::vector<quenda::testing::CapturedLog>{});
}

TEST_F(DialogCommands, TheToolAppliedByTheStoreReachesTheWindowActor) {
    // The command goes through the real store here, so the project it names must exist there.
    put_scenes();
    // Sent the way the program sends it rather than by calling the handler, which shows that
    // applying the command in the store leads on to the window request.
    send(GenericCommand{.kind = K::SelectActiveProjectTool{store::ActiveProjectTool::Record},
                        .scope = store::Scope(store::ProjectScope{"p"})});
    std::optional<window::WindowActorRequest> request;
    ASSERT_TRUE(settle_until([&] {
        auto got = window_queue.second.try_recv();
        // Moved out to a variable of the test, because the received value ends with the lambda
        // while the pointer taken below must stay valid.
        if (got) request = std::move(*got);
        return request.has_value();
    }));
    const auto* kept = std::get_if<window::requests::SetRecorderWindowKeptAlive>(&*request);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->keep);
}

TEST_F(DialogCommands, AClosedWindowQueueFailsTheToolsHandler) {
    // The original receiver is destroyed by this assignment, so the handler's send finds its
    // channel closed.
    window_queue.second = rt::mpsc::channel<window::WindowActorRequest>(1).second;  // the actor's receiver goes
    post(GenericCommand{.kind = K::SelectActiveProjectTool{store::ActiveProjectTool::Record}});
    ASSERT_TRUE(logged("Failed to dispatch command: channel closed"));
    EXPECT_TRUE(logs.contains(Level::Error, actors::command::kLogTarget, "Failed to dispatch command: channel closed"));
}

// ---------------------------------------------------------------- the vocabulary

// Every row of the vocabulary has its handler.
TEST(CommandVocabulary, EveryRowHasItsHandler) {
    // Comparing with an empty list, rather than checking a count, prints the names of the commands
    // that lack a handler.
    EXPECT_EQ(actors::command::unbuilt_commands(), std::vector<std::string_view>{});
}

}  // namespace
