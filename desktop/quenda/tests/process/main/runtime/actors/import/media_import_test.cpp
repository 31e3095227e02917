// The media import commands over the import actor, whose task workers are task-worker
// children of this program running the real "import_media" body, on media made with the
// ffmpeg command line; open-file dialogs answered by the scripted backend.

#include <quenda/app_testing/actor_fixture.hpp>
#include <quenda/app_testing/media_helpers.hpp>
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/media_import.hpp"
#include <quenda/app_testing/child_processes.hpp>
#include "tasks/kinds.hpp"
#include <quenda/app_testing/test_parent.hpp>

#include <quenda/dialog/scripted.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace qtask = quenda::task;
namespace imp = quenda::process::main::runtime::actors::import;
namespace dlg = quenda::process::main::runtime::actors::dialog;
namespace project = quenda::process::main::runtime::actors::project;
namespace cmd = quenda::process::main::runtime::actors::command;
namespace mi = cmd::media_import;
namespace win = quenda::process::main::runtime::actors::window;
namespace account = quenda::process::main::runtime::actors::account;
namespace K = store::variants::CommandKind;
using quenda::command_testing::drain_analytics;
using quenda::media_testing::MediaFixtures;
using quenda::media_testing_helpers::add_project;
using quenda::media_testing_helpers::listing;
using Commands = std::vector<store::GenericCommand>;
using Status = store::BackgroundMediaImportStatus;

template <class T>
const T* as(const store::GenericCommand& command) {
    return command.kind.get_if<T>();
}

// The pointers point into the caller's vector, in queue order, so comparing two of them tells
// which command was sent first; several tests rely on this. Keep the list in a named variable that
// doesn't change while they are used: growing the vector or passing a temporary would leave them
// dangling.
template <class T>
std::vector<const store::GenericCommand*> all_of(const Commands& commands) {
    std::vector<const store::GenericCommand*> out;
    for (const auto& command : commands)
        if (as<T>(command)) out.push_back(&command);
    return out;
}

// The task id a notification update's Cancel action carries, if it has one.
std::optional<std::int32_t> cancel_id(const store::GenericCommand& command) {
    const auto* update = as<K::NotificationUpdate>(command);
    // An update counts as a Cancel offer only with exactly one action. Absent or empty actions, as
    // well as two or more, give nullopt.
    if (!update || !update->update.actions || update->update.actions->size() != 1) return std::nullopt;
    const store::NotificationAction& action = update->update.actions->front();
    if (action.label != "Cancel" || !action.command) return std::nullopt;
    const auto* cancel = as<K::RequestMediaImportCancel>(**action.command);
    if (!cancel) return std::nullopt;
    return cancel->task_id;
}

// Reads the queue as the command actor would and, at the `at`-th Cancel offer, runs the
// command that the Cancel action carries.
rt::Task<base::Status> cancel_when_offered(rt::mpsc::Receiver<store::GenericCommand>* commands, Commands* seen,
                                           std::size_t at, imp::ImportActor importer) {
    std::size_t offers = 0;
    for (;;) {
        auto next = co_await commands->recv();
        if (!next) co_return base::fail("the command queue closed");
        seen->push_back(*next);
        const std::optional<std::int32_t> id = cancel_id(*next);
        // Updates without a Cancel action skip the increment through the short circuit, so only
        // real offers are counted. With `at` 5, offers one to four continue and the fifth, where 5
        // < 5 is false, goes on to cancel.
        if (!id || ++offers < at) continue;
        auto cancelling = mi::cancel_media_import(*id, importer);
        co_return co_await std::move(cancelling);
    }
}

// Reads the queue until a command of kind T has come.
template <class T>
rt::Task<Commands> receive_until(rt::mpsc::Receiver<store::GenericCommand>* commands) {
    // On a normal end the awaited command is the last element, so callers may read it with back().
    // If the queue closes first, the result is whatever had come by then, without that guarantee.
    Commands seen;
    for (;;) {
        auto next = co_await commands->recv();
        if (!next) co_return seen;
        seen.push_back(std::move(*next));
        if (as<T>(seen.back())) co_return seen;
    }
}

// Wraps the plain dispatch call in a coroutine so that it runs inside a runtime task. Context and
// command are taken by value and so live in the coroutine frame until the call has returned.
rt::Task<base::Result<bool>> pre_store(cmd::CommandActorContext context, store::GenericCommand command) {
    co_return cmd::dispatch_pre_store_effect(context, command);
}

// Runs the handlers against real workers and a real import actor, while the test holds the
// receiving end of the command queue in place of the command actor. Nothing applies the commands
// to a store here: tests judge a handler by its returned status, the commands it queued, the logs,
// the analytics and the files left in the bundle.
class MediaImport : public ::testing::Test {
protected:
    MediaImport() {
        quenda::command_testing::analytics_events();
        // Discards events recorded earlier in the same process, so that the exact counts in a test
        // cover that test only.
        drain_analytics();
        quenda::tasks::register_task_types();
        fs::create_directories(medias);
    }

    void SetUp() override {
        workers.start(d);
        d.runtime.block_on(add_project(projects.project_handles, "p", bundle.path()));
        // The order matters: the actor is built from the workers' handle, so the workers must have
        // started, and project "p" is registered first because every import in these tests names
        // it.
        importer.emplace(imp::ImportActor{*workers.handle, commands.first, projects});
    }
    void TearDown() override {
        // Set-up in reverse: the actor holds the workers' handle, so it is released before they
        // are stopped, and the bundle is deleted only once no worker can be writing to it.
        importer.reset();
        workers.stop(d);
        fs::remove_all(bundle.path());
    }

    // Each call makes a new dialog actor, but all of them share the one scripted backend, so
    // answers queued on `scripted` reach any of them and opened() counts across the whole test.
    dlg::DialogActor dialogs() const { return dlg::DialogActor(manager, scripted); }

    // The command actor's context with the import and dialog actors, its queue the test's.
    base::Result<bool> dispatch(store::GenericCommand command) {
        cmd::CommandActorContext context{commands.first, manager, window_handle, projects,
                                         account::AccountActorHandle{account_queue.first}};
        context.import = importer;
        context.dialog = dialogs();
        return d.wait(d.spawn(pre_store(std::move(context), std::move(command))));
    }

    base::Status import(std::optional<std::string> file_path, std::optional<std::string> scene, bool add_to_timeline) {
        return d.wait(d.spawn(mi::handle_media_import("p", std::move(file_path), std::move(scene), add_to_timeline,
                                                      dialogs(), commands.first, *importer)));
    }
    base::Status import_background(std::optional<std::string> file_path, std::optional<std::uint32_t> interaction) {
        return d.wait(d.spawn(mi::handle_background_media_import("p", std::move(file_path), interaction, dialogs(),
                                                                 commands.first, *importer)));
    }
    // Empties the queue without waiting, so a second call returns only what was sent since the
    // first. Call it once the handler has finished; otherwise later commands are missed.
    Commands sent() {
        Commands out;
        while (auto command = commands.second.try_recv()) out.push_back(std::move(*command));
        return out;
    }
    // Returns copies in the order sent, so passing the temporary from sent() is fine here, unlike
    // with all_of. It also checks that each status is addressed to project "p".
    std::vector<Status> statuses(const Commands& list) {
        std::vector<Status> out;
        for (const auto* command : all_of<K::ProjectBackgroundMediaImportStatusUpdate>(list)) {
            EXPECT_EQ(command->scope, store::Scope(store::ProjectScope{"p"}));
            out.push_back(*as<K::ProjectBackgroundMediaImportStatusUpdate>(*command)->status);
        }
        return out;
    }

    MediaFixtures made;
    quenda::testing::TempDir bundle;
    quenda::testing::TempDir sources;
    fs::path medias = bundle / "medias";
    store::StoreManager manager{store::testing::fixed_environment()};
    std::shared_ptr<quenda::dialog::ScriptedDialogs> scripted = std::make_shared<quenda::dialog::ScriptedDialogs>();
    // No project actor runs here: its queue is never read.
    project::ProjectActorHandle projects{rt::mpsc::channel<project::ProjectActorRequest>(project::kRequestCapacity).first,
                                         std::make_shared<rt::RwLock<project::ProjectHandleMap>>()};
    // Most tests read the queue only after the handler has returned, so the capacity must hold
    // everything one import sends, progress reports included. With a small bound the handler could
    // wait for room that nobody is going to make.
    std::pair<rt::mpsc::Sender<store::GenericCommand>, rt::mpsc::Receiver<store::GenericCommand>> commands =
        rt::mpsc::channel<store::GenericCommand>(1000);
    win::WindowActorHandle window_handle{rt::mpsc::channel<win::WindowActorRequest>(win::kRequestCapacity).first,
                                         rt::broadcast::channel<win::WindowActorEvent>(win::kEventCapacity).first,
                                         rt::ShutdownSignal{}};
    std::pair<rt::mpsc::Sender<account::AccountRequest>, rt::mpsc::Receiver<account::AccountRequest>> account_queue =
        rt::mpsc::channel<account::AccountRequest>(account::kRequestCapacity);
    quenda::testing::LogCapture logs;
    // After what the runtime's tasks use, so that they end first.
    qtask::testing::Driver d;
    quenda::testing::RealTaskWorkers workers;
    // Optional because the actor cannot be built until SetUp has started the workers, and because
    // TearDown has to drop it before the fixture itself is destroyed.
    std::optional<imp::ImportActor> importer;
};

struct ImportCase {
    bool from_dialog;
    bool add_to_timeline;
};

TEST_F(MediaImport, AFileWithVideoAndAudioBecomesATakeOfTwoClipsInTheScene) {
    // The two flags change together: first a given path without the timeline, then a dialog pick
    // with it. The other two combinations are not run.
    for (const ImportCase c : {ImportCase{false, false}, ImportCase{true, true}}) {
        SCOPED_TRACE(testing::Message() << "dialog " << c.from_dialog << ", timeline " << c.add_to_timeline);
        const fs::path intro = sources / "intro.mov";
        // Both rounds use the same file name, and copy_file without options fails if the target
        // exists. In the first round there is nothing to remove, which is not an error.
        fs::remove(intro);
        fs::copy_file(made.h264("mov", {.width = 64, .height = 48, .seconds = 0.5}), intro);
        const std::size_t dialogs_before = scripted->opened();
        if (c.from_dialog) scripted->answer_file(intro);

        const base::Status done = import(c.from_dialog ? std::nullopt : std::optional<std::string>(intro.string()), "s1",
                                         c.add_to_timeline);
        ASSERT_TRUE(done) << done.error().message();
        const Commands list = sent();
        ASSERT_EQ(scripted->opened(), dialogs_before + (c.from_dialog ? 1 : 0));
        if (c.from_dialog) {
            const auto setup = scripted->file_setups().back();
            EXPECT_EQ(setup.title, "Select media to import");
            ASSERT_EQ(setup.filters.size(), 1u);
            EXPECT_EQ(setup.filters[0].name, "Media files");
            EXPECT_EQ(setup.filters[0].patterns,
                      (std::vector<std::string>{"*.mp4", "*.mov", "*.jpg", "*.jpeg", "*.png"}));
            EXPECT_FALSE(setup.directory);
        }

        // The notification: made at 0 without actions, Cancel from the first report, gone at
        // the end; then the take, then (when asked) the timeline.
        const auto created = all_of<K::NotificationCreate>(list);
        ASSERT_EQ(created.size(), 1u);
        const store::Notification& shown = as<K::NotificationCreate>(*created[0])->notification;
        EXPECT_EQ(shown.title, "Importing media...");
        EXPECT_FALSE(shown.description);
        EXPECT_EQ(shown.kind, store::NotificationKind::Info);
        EXPECT_EQ(shown.progress, 0.0);
        EXPECT_TRUE(shown.actions.empty());
        const auto updates = all_of<K::NotificationUpdate>(list);
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(as<K::NotificationUpdate>(*updates[0])->update.progress, 0.0);
        // Holds for the last update too: a successful import removes its notification instead of
        // changing it to a final state, so no report without Cancel is expected.
        for (const auto* update : updates) EXPECT_TRUE(cancel_id(*update)) << "every report offers Cancel";
        ASSERT_EQ(all_of<K::NotificationDelete>(list).size(), 1u);
        EXPECT_EQ(all_of<K::NotificationDelete>(list)[0]->scope, created[0]->scope);

        const auto media_created = all_of<K::MediaCreate>(list);
        ASSERT_EQ(media_created.size(), 1u);
        const store::Media& media = as<K::MediaCreate>(*media_created[0])->media;
        ASSERT_EQ(media.tracks, (std::vector<store::MediaTrack>{store::MediaTrack::Video, store::MediaTrack::Audio}));

        const auto takes = all_of<K::TakeCreate>(list);
        ASSERT_EQ(takes.size(), 1u);
        EXPECT_EQ(takes[0]->scope, store::Scope(store::SceneScope{"p", "s1"}));
        const auto& create = *as<K::TakeCreate>(*takes[0]);
        EXPECT_TRUE(create.medias.empty());
        EXPECT_EQ(create.take.name, "intro.mov");
        EXPECT_FALSE(create.take.ended_at);
        EXPECT_GT(create.take.started_at, 1.7e9);
        ASSERT_EQ(create.take.clips.size(), 2u);
        std::vector<store::MediaTrack> tracks;
        // Both clips refer to the one created media, each to a different track of it. The duration
        // stays unset, and the map key must equal the clip's own id.
        for (const auto& [id, clip] : create.take.clips) {
            EXPECT_EQ(clip.id, id);
            EXPECT_EQ(clip.media, media.id);
            EXPECT_EQ(clip.start_offset, 0.0);
            EXPECT_FALSE(clip.duration);
            tracks.push_back(*clip.media_track);
        }
        // The clips come out in the order of their ids, which says nothing about their tracks.
        // Sorting makes the comparison independent of that; Video orders before Audio.
        std::ranges::sort(tracks);
        EXPECT_EQ(tracks, (std::vector<store::MediaTrack>{store::MediaTrack::Video, store::MediaTrack::Audio}));

        const auto added = all_of<K::ProjectTimelineTakeAddToScene>(list);
        ASSERT_EQ(added.size(), c.add_to_timeline ? 1u : 0u);
        if (c.add_to_timeline) {
            const auto& add = *as<K::ProjectTimelineTakeAddToScene>(*added[0]);
            EXPECT_EQ(add.take_scene_id, "s1");
            EXPECT_EQ(add.take_id, create.take.id);
            EXPECT_FALSE(add.replace_matching);
            EXPECT_EQ(added[0]->scope, takes[0]->scope);
            EXPECT_GT(added[0], takes[0]) << "the take is made before it joins the timeline";
        }
        EXPECT_LT(all_of<K::NotificationDelete>(list)[0], takes[0]);
        EXPECT_TRUE(fs::exists(media.location.value()));
    }
}

TEST_F(MediaImport, ADismissedDialogOrNoSceneEndsBeforeAnyNotification) {
    scripted->cancel_file();
    const base::Status dismissed = import(std::nullopt, "s1", false);
    ASSERT_FALSE(dismissed);
    EXPECT_EQ(dismissed.error().message(), "No file selected for media import");

    // Without a file path, the dialog comes before the scene test.
    scripted->answer_file(made.image("png", 8, 8));
    const base::Status no_scene = import(std::nullopt, std::nullopt, false);
    ASSERT_FALSE(no_scene);
    EXPECT_EQ(no_scene.error().message(), "No scene scope in media import command");
    // Two opened dialogs show that the second import asked for a file even though it was bound to
    // fail for lack of a scene. Both failures come before the first command, hence the empty
    // queue.
    EXPECT_EQ(scripted->opened(), 2u);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(listing(medias).empty());
}

TEST_F(MediaImport, OnlyARegularFileIsImported) {
    const fs::path folder = sources / "folder.png";
    fs::create_directory(folder);
    const fs::path fifo = sources / "pipe.png";
    // A pipe is a telling case: opening one for reading blocks until a writer appears, and none
    // does here. The import has to reject it by its file type rather than by trying to read it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {folder, fifo, sources / "missing.png"}) {
        SCOPED_TRACE(path.string());
        const base::Status media = import(path.string(), "s1", true);
        ASSERT_FALSE(media);
        EXPECT_EQ(media.error().message(), "Not a regular file: " + path.string());
        // A media import rejects the path before it sends anything. The background import below
        // has already sent Loading by then, so it follows up with an Error status as well as
        // returning the failure.
        EXPECT_TRUE(sent().empty());

        const base::Status background = import_background(path.string(), 3);
        ASSERT_FALSE(background);
        EXPECT_EQ(background.error().message(), "Not a regular file: " + path.string());
        EXPECT_EQ(statuses(sent()), (std::vector<Status>{Status::Loading{}, Status::Error{"Not a regular file: " + path.string()}}));
    }
    EXPECT_EQ(scripted->opened(), 0u);
    EXPECT_TRUE(listing(medias).empty());
    EXPECT_TRUE(drain_analytics().empty());
}

TEST_F(MediaImport, AProgressReportOffersCancelWithTheRequestIdThatFitsThirtyOneBits) {
    const base::Status fits = d.wait(d.spawn(mi::report_media_import_progress(commands.first, "n1", 7, 0.25F)));
    ASSERT_TRUE(fits) << fits.error().message();
    const Commands list = sent();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(cancel_id(list[0]), 7);
    const auto& update = as<K::NotificationUpdate>(list[0])->update;
    // 0.25 is exact in binary, so the float passed in compares equal to the double here; a value
    // such as 0.1F would not.
    EXPECT_EQ(update.progress, 0.25);
    EXPECT_EQ(update.clear_description, true);
    EXPECT_FALSE(update.title);
    EXPECT_FALSE(update.kind);
    const store::GenericCommand& cancel = **update.actions->front().command;
    // The command carries neither scope nor interaction: the task id alone says what to cancel.
    EXPECT_FALSE(cancel.scope);
    EXPECT_FALSE(cancel.interaction);
    EXPECT_FALSE(update.actions->front().close);
    EXPECT_FALSE(update.actions->front().primary);

    // 1 << 31 is 2147483648, one more than the largest signed 32-bit value, 2147483647. The
    // conversion fails before anything is queued, so no notification update with a wrong id goes
    // out, and the conversion error is kept as a cause.
    const base::Status too_big =
        d.wait(d.spawn(mi::report_media_import_progress(commands.first, "n1", qtask::TaskRequestId{1} << 31, 0.5F)));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "Failed to convert task id to i32 for media import cancel command");
    EXPECT_FALSE(too_big.error().causes().empty());
    EXPECT_TRUE(sent().empty());
}

// A short video followed by a long sparse tail, so that the copy runs long enough to be
// cancelled through the notification's own Cancel command.
TEST_F(MediaImport, CancellingThroughTheNotificationLeavesNoTakeNoNotificationAndNoFile) {
    const fs::path big = sources / "big.mp4";
    fs::copy_file(made.h264("mp4", {.width = 64, .height = 48, .seconds = 0.2}, false), big);
    // 4 << 30 is 4294967296 bytes, or 4 GiB, which would overflow a 32-bit int, hence the
    // uintmax_t. Growing a file this way adds zeros at the end and leaves the video at the front
    // as it was.
    fs::resize_file(big, std::uintmax_t{4} << 30);
    drain_analytics();

    // Spawned but not waited for, since the Cancel has to arrive while the import is still
    // running. The reader below drains the queue meanwhile and fires on the fifth offer, when
    // progress is known to be flowing.
    auto handler = d.spawn(mi::handle_media_import("p", big.string(), "s1", true, dialogs(), commands.first, *importer));
    Commands list;
    const base::Status cancelled = d.wait(d.spawn(cancel_when_offered(&commands.second, &list, 5, *importer)));
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    const base::Status done = d.wait(std::move(handler));
    // To its caller, a cancelled import is not a failure: the handler returns success, and the
    // cancellation shows only in the single analytics event, the log line and the deleted
    // notification.
    ASSERT_TRUE(done) << done.error().message();
    // Adds what was sent after the reader stopped at its fifth offer, so that `list` holds the
    // whole import in order.
    for (auto& command : sent()) list.push_back(std::move(command));

    EXPECT_EQ(all_of<K::NotificationDelete>(list).size(), 1u);
    EXPECT_TRUE(all_of<K::TakeCreate>(list).empty());
    EXPECT_TRUE(all_of<K::MediaCreate>(list).empty());
    for (const auto* update : all_of<K::NotificationUpdate>(list))
        EXPECT_NE(as<K::NotificationUpdate>(*update)->update.title, "Import failed");
    const auto events = drain_analytics();
    EXPECT_EQ(std::ranges::count(events, "desktop.media.import.canceled"), 1);
    EXPECT_EQ(logs.matching("Failed to import media: ").size(), 1u);
    EXPECT_TRUE(listing(medias).empty());

    // The task has ended: a second cancel finds nothing and records nothing.
    const std::int32_t id = *cancel_id(*all_of<K::NotificationUpdate>(list).back());
    const base::Status again = d.wait(d.spawn(mi::cancel_media_import(id, *importer)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Task not found: " + std::to_string(id));
    // -1 has no unsigned counterpart, so this fails at the conversion, before any task is looked
    // up, and the message differs from the one above.
    const base::Status negative = d.wait(d.spawn(mi::cancel_media_import(-1, *importer)));
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message(), "Failed to convert task id to u64 for media import cancel command");
    EXPECT_TRUE(drain_analytics().empty());
    fs::remove(big);
}

TEST_F(MediaImport, AFileTheImportRefusesTurnsTheNotificationIntoAFailure) {
    const fs::path broken = sources / "broken.mp4";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the import starts. The file is a regular one with an accepted extension, so it passes the
    // path check and fails only in the import itself.
    std::ofstream(broken) << "not a video";
    // Unlike a path that is not a regular file, a failed import makes the handler return success:
    // the notification and the log line carry the failure.
    const base::Status done = import(broken.string(), "s1", true);
    ASSERT_TRUE(done) << done.error().message();
    const Commands list = sent();
    const auto updates = all_of<K::NotificationUpdate>(list);
    ASSERT_FALSE(updates.empty());
    const auto& failed = as<K::NotificationUpdate>(*updates.back())->update;
    EXPECT_EQ(failed.title, "Import failed");
    EXPECT_EQ(failed.description, "The media could not be imported. Please let us know if the problem persists.");
    EXPECT_EQ(failed.kind, store::NotificationKind::Failure);
    EXPECT_EQ(failed.clear_progress, true);
    EXPECT_FALSE(failed.progress);
    // An empty list, not an unset field: the update replaces the actions and so takes Cancel away.
    // The notification itself stays, as no delete is sent.
    EXPECT_EQ(failed.actions, std::vector<store::NotificationAction>{});
    EXPECT_FALSE(failed.closed);
    EXPECT_TRUE(all_of<K::NotificationDelete>(list).empty());
    EXPECT_TRUE(all_of<K::TakeCreate>(list).empty());
    EXPECT_EQ(logs.matching("Failed to import media: ").size(), 1u);
    EXPECT_TRUE(listing(medias).empty());
}

TEST_F(MediaImport, OnlyAPngOrJpegPictureBecomesTheMainBackground) {
    struct Case {
        std::string name;
        std::string made_as;
        bool accepted;
    };
    // The log capture keeps lines from earlier rounds, so the expected number grows by one with
    // each refused file: 1, 2, then 3.
    std::size_t refused = 0;
    // The file name decides, not the content: photo.gif, movie.mp4 and the bare photo all hold PNG
    // data and are still refused. Letter case in the extension does not matter.
    for (const Case& c : {Case{"photo.PNG", "png", true}, Case{"photo.Jpeg", "jpg", true},
                          Case{"photo.gif", "png", false}, Case{"movie.mp4", "png", false}, Case{"photo", "png", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path picture = sources / c.name;
        fs::copy_file(made.image(c.made_as, 16, 16), picture, fs::copy_options::overwrite_existing);
        const base::Status done = import_background(picture.string(), 42);
        // A refused picture is reported through the Error status and the log, while the handler
        // itself succeeds.
        ASSERT_TRUE(done) << done.error().message();
        const Commands list = sent();
        const auto main_kind = all_of<K::RequestProjectTimelineBackgroundMainKindUpdate>(list);
        if (!c.accepted) {
            EXPECT_EQ(statuses(list), (std::vector<Status>{Status::Loading{}, Status::Error{"File must be a PNG or JPG image."}}));
            EXPECT_TRUE(main_kind.empty());
            EXPECT_TRUE(all_of<K::MediaCreate>(list).empty());
            const auto logged = logs.matching("Unable to import background media: File is not an image: ");
            ASSERT_EQ(logged.size(), ++refused);
            EXPECT_TRUE(logged.back().text.ends_with(": " + picture.string())) << logged.back().text;
            continue;
        }
        EXPECT_EQ(statuses(list), (std::vector<Status>{Status::Loading{}, Status::Success{}}));
        const auto media_created = all_of<K::MediaCreate>(list);
        ASSERT_EQ(media_created.size(), 1u);
        ASSERT_EQ(main_kind.size(), 1u);
        EXPECT_EQ(as<K::RequestProjectTimelineBackgroundMainKindUpdate>(*main_kind[0])->main_kind,
                  store::BackgroundKindUpdate(store::BackgroundKindUpdate::Media{as<K::MediaCreate>(*media_created[0])->media.id}));
        EXPECT_EQ(main_kind[0]->interaction, 42u);
        EXPECT_EQ(main_kind[0]->scope, store::Scope(store::ProjectScope{"p"}));
        // The request to switch the background comes after the Success status, which is the last
        // status in the list.
        EXPECT_GT(main_kind[0], all_of<K::ProjectBackgroundMediaImportStatusUpdate>(list).back());
    }
    EXPECT_EQ(listing(medias).size(), 2u);
    EXPECT_EQ(scripted->opened(), 0u);
}

TEST_F(MediaImport, ABackgroundFromTheDialogOrADismissedDialogWhichLeavesLoading) {
    scripted->answer_file(made.image("jpg", 16, 16));
    const base::Status picked = import_background(std::nullopt, std::nullopt);
    ASSERT_TRUE(picked) << picked.error().message();
    EXPECT_EQ(statuses(sent()), (std::vector<Status>{Status::Loading{}, Status::Success{}}));
    EXPECT_EQ(scripted->file_setups().back().title, "Select media for background");

    scripted->cancel_file();
    const base::Status dismissed = import_background(std::nullopt, std::nullopt);
    ASSERT_FALSE(dismissed);
    EXPECT_EQ(dismissed.error().message(), "No file selected for background media import");
    // Loading goes out before the dialog opens, and a dismissal sends no further status; only the
    // returned error tells of it.
    EXPECT_EQ(statuses(sent()), (std::vector<Status>{Status::Loading{}}));
}

// The command actor's rows start the handlers with the command's fields and consume the
// command; their failures are logged by the dispatch task.
TEST_F(MediaImport, TheImportRowsStartTheirHandlers) {
    const fs::path clip = made.h264("mp4", {.width = 64, .height = 48, .seconds = 0.3});
    const store::Scope project(store::ProjectScope{"p"});
    const base::Result<bool> media = dispatch(store::GenericCommand{
        .kind = K::RequestMediaImport{clip.string(), std::string("s1"), true}, .scope = project});
    // The outer result says that dispatch worked, the inner bool that the command was consumed.
    // Neither says that the import has finished, which is why the test then waits on the queue.
    ASSERT_TRUE(media && *media);
    // With the timeline asked for, this command follows the take, so once it has arrived the
    // TakeCreate is already in the list.
    const Commands list = d.wait(d.spawn(receive_until<K::ProjectTimelineTakeAddToScene>(&commands.second)));
    ASSERT_EQ(all_of<K::TakeCreate>(list).size(), 1u);
    EXPECT_EQ(all_of<K::TakeCreate>(list)[0]->scope, store::Scope(store::SceneScope{"p", "s1"}));

    const fs::path picture = made.image("png", 8, 8);
    const base::Result<bool> background = dispatch(store::GenericCommand{
        .kind = K::RequestProjectTimelineBackgroundMainKindImportFromMedia{picture.string()}, .scope = project,
        .interaction = 9});
    ASSERT_TRUE(background && *background);
    const Commands after =
        d.wait(d.spawn(receive_until<K::RequestProjectTimelineBackgroundMainKindUpdate>(&commands.second)));
    EXPECT_EQ(after.back().interaction, 9u);

    const base::Result<bool> cancel = dispatch(store::GenericCommand{.kind = K::RequestMediaImportCancel{-1}});
    ASSERT_TRUE(cancel && *cancel);
    // Dispatch succeeded because the handler was merely started; its failure appears only in the
    // log, once the started task has had its turn.
    d.settle();
    EXPECT_EQ(logs.matching("Failed to dispatch command: Failed to convert task id to u64 for media import cancel command")
                  .size(),
              1u);

    // A missing project scope is found before any handler starts, so here the error comes back
    // from dispatch itself instead of going to the log.
    const base::Result<bool> unscoped = dispatch(store::GenericCommand{.kind = K::RequestMediaImport{}});
    ASSERT_FALSE(unscoped);
    EXPECT_EQ(unscoped.error().message(), "No project scope in media import command");
    EXPECT_TRUE(logs.matching("is not available in this build").empty());
}

}  // namespace

namespace {
fs::path log_root;
}

int main(int argc, char** argv) { return service_rig::run_test_parent(argc, argv, "media-import", log_root); }
