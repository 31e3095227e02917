// The media actor over the command actor and a real store: the file lookup on real folders,
// the commands it sends (through a tap, so each is seen before the store gets it), the wait
// for the new locations on the manual clock and the recovery requests, read from the
// recovery actor's queue.

#include <quenda/app_testing/actor_fixture.hpp>
#include <quenda/app_testing/media_helpers.hpp>
#include "process/main/runtime/actors/media/media_actor.hpp"
#include "process/main/runtime/actors/media/media_lookup.hpp"
#include <quenda/app_testing/scene_project.hpp>
#include <quenda/app_testing/scripted.hpp>

#include <quenda/app_testing/hung_folder.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/testing.hpp>
#include <quenda/testing/temp_dir.hpp>

#include <algorithm>
#include <functional>

#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace base = quenda::base;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace media = quenda::process::main::runtime::actors::media;
namespace rec = quenda::process::main::runtime::actors::recovery;
namespace project = quenda::process::main::runtime::actors::project;
namespace qtask = quenda::task;
namespace K = store::variants::CommandKind;
using quenda::log::Level;
using namespace std::chrono_literals;

// Writes one byte, replacing what was there. The parent folder must exist, since a file stream
// makes none.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Only the id and the status are set; the other fields keep their defaults.
store::Media media_in(std::string id, store::MediaStatus status) {
    store::Media m;
    m.id = std::move(id);
    m.status = std::move(status);
    return m;
}

// Builds the command expected for a media whose file was found, always in project "p". Paths are
// compared as text, and without a cursor file the second field stays empty.
store::GenericCommand located(const fs::path& file, std::optional<fs::path> cursor = std::nullopt,
                              std::string media = "m1") {
    std::optional<std::string> cursor_text;
    if (cursor) cursor_text = cursor->string();
    return store::GenericCommand{.kind = K::MediaLocationUpdate{file.string(), cursor_text},
                                 .scope = store::Scope(store::MediaScope{"p", std::move(media)})};
}

// Builds the command expected for a media without a file. The initialisers run in order, so the
// message reads the id before the scope moves it away; swapping the two would leave the message
// without it.
store::GenericCommand missing(std::string media = "m1") {
    return store::GenericCommand{
        .kind = K::MediaStatusUpdate{store::MediaStatus::Error{"No media file found for media: " + media}},
        .scope = store::Scope(store::MediaScope{"p", std::move(media)})};
}

// ---------------------------------------------------------------- lookup

struct LookupCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // Files and folders are given relative to the temporary folder, which is new for each case.
    std::vector<std::string> files;
    std::vector<std::string> folders;
    store::MediaStatus status;
    // The file located, or none for the error status.
    std::optional<std::string> location;
    // Looked at only when location is set: the error command has no place for a cursor.
    std::optional<std::string> cursor;
    // Whether the media's id is expected in the list of corrupted medias.
    bool corrupted;
};

class MediaLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(MediaLookup, MapsTheMediaToItsFile) {
    const LookupCase& c = GetParam();
    quenda::testing::TempDir dir;
    for (const auto& f : c.folders) fs::create_directories(dir / f);
    for (const auto& f : c.files) touch(dir / f);

    auto out = media::map_media_locations({media_in("m1", c.status)}, dir.path(), "p");
    // One media gives exactly one command, either its location or its error, whatever number of
    // files could match.
    ASSERT_EQ(out.commands.size(), 1u);
    if (c.location) {
        std::optional<fs::path> cursor;
        if (c.cursor) cursor = dir / *c.cursor;
        EXPECT_EQ(out.commands[0], located(dir / *c.location, cursor));
    } else {
        EXPECT_EQ(out.commands[0], missing());
    }
    EXPECT_EQ(out.corrupted_media_ids, c.corrupted ? std::vector<std::string>{"m1"} : std::vector<std::string>{});
}

const store::MediaStatus kReady = store::MediaStatus::Ready{};
const store::MediaStatus kRecording = store::MediaStatus::Recording{};

// With both m1.mp4 and m1.mov present, mp4 wins. A folder named m1.mp4 is no file, so the search
// goes on to m1.wav. The file name must be the whole id plus a known extension in lower case:
// m1x.jpg and m1.MP4 do not count, and a cursor file alone locates nothing. A media is corrupted
// only if its file is found while its status is Recording or Recovering; a missing file gives just
// the error, and an Error media whose file is back is simply located.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaLookup,
    ::testing::Values(
        LookupCase{"Mp4BeforeMov", {"m1.mp4", "m1.mov"}, {}, kReady, "m1.mp4", std::nullopt, false},
        LookupCase{"FolderSkipped", {"m1.wav"}, {"m1.mp4"}, kReady, "m1.wav", std::nullopt, false},
        LookupCase{"JpegAfterJpg", {"m1.jpeg", "m1x.jpg"}, {}, kReady, "m1.jpeg", std::nullopt, false},
        LookupCase{"CursorBeside", {"m1.mov", "m1.cursor"}, {}, kReady, "m1.mov", "m1.cursor", false},
        LookupCase{"CursorWithoutMedia", {"m1.cursor", "m1.MP4"}, {}, kRecording, std::nullopt, std::nullopt, false},
        LookupCase{"RecordingFound", {"m1.mp4"}, {}, kRecording, "m1.mp4", std::nullopt, true},
        LookupCase{"RecoveringFound", {"m1.m4a"}, {}, store::MediaStatus::Recovering{0.5}, "m1.m4a", std::nullopt, true},
        LookupCase{"ErrorReappeared", {"m1.png"}, {}, store::MediaStatus::Error{"gone"}, "m1.png", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaLookupList, KeepsInputOrderAndAnEmptyListGivesNothing) {
    quenda::testing::TempDir dir;
    touch(dir / "b.mp3");
    // "b" is passed before "a", so sorted output would fail. "b" is recording and has a file, so
    // it is both located and corrupted; "a" is ready and has none, so it gets the error only.
    auto out = media::map_media_locations({media_in("b", kRecording), media_in("a", kReady)}, dir.path(), "p");
    ASSERT_EQ(out.commands.size(), 2u);
    EXPECT_EQ(out.commands[0], located(dir / "b.mp3", std::nullopt, "b"));
    EXPECT_EQ(out.commands[1], missing("a"));
    EXPECT_EQ(out.corrupted_media_ids, std::vector<std::string>{"b"});

    auto none = media::map_media_locations({}, dir.path(), "p");
    EXPECT_TRUE(none.commands.empty());
    EXPECT_TRUE(none.corrupted_media_ids.empty());
}

TEST(MediaLookupList, TheLocationTextIsLossyForBytesThatAreNotUtf8) {
    quenda::testing::TempDir dir;
    // The byte FF can't occur in UTF-8. In the command's text it is replaced by U+FFFD, the three
    // bytes EF BF BD, so that text no longer names the folder on disk.
    const fs::path folder = dir / "bad\xff";
    fs::create_directories(folder);
    touch(folder / "m1.mp4");
    auto out = media::map_media_locations({media_in("m1", kReady)}, folder, "p");
    // at(0) throws if there is no command, and the pointer is null if the command is of another
    // kind, so both are caught before the location is read.
    const auto* update = out.commands.at(0).kind.get_if<K::MediaLocationUpdate>();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->location, (dir / "bad\xEF\xBF\xBD" / "m1.mp4").string());
}

// ---------------------------------------------------------------- resolution

class MediaResolution : public quenda::command_testing::ActorTest {
protected:
    // Sets up the state most tests start from: m1 is ready and has its file, while m2 has a file
    // but is still marked as recording, which makes it the one to recover. Folder and store are
    // filled before SetUp starts anything.
    MediaResolution() {
        fs::create_directories(medias);
        touch(medias / "m1.mp4");
        touch(medias / "m2.mov");
        store::Project p = quenda::runtime_testing::scene_project();
        quenda::runtime_testing::add_clip(p, "m1").status = store::MediaStatus::Ready{};
        quenda::runtime_testing::add_clip(p, "m2").status = store::MediaStatus::Recording{};
        quenda::media_testing_helpers::put_project(manager, std::move(p));
    }

    void SetUp() override {
        start();
        runtime.block_on(quenda::task::testing::run_call([&] {
            auto tasks = quenda::media_testing_helpers::scripted_task_actor(spawner, queue.first);
            // The actor gets the tap as its way to send commands, so they reach the store only if
            // a test passes them on. Recovery requests go to a queue that the fixture reads
            // itself.
            handle.emplace(media::init_media_actor(
                manager, std::move(tasks), project_handle, tap.first,
                rec::RecoveryActorHandle{recoveries.first, std::make_shared<rec::ProjectActorSlot>()}));
        }));
    }

    // The awaited result only says that the request was queued; settle() then gives the actor time
    // to work on it. The outcome is seen in the log, the tap and the recovery queue.
    void resolve(project::OpenedProject opened) {
        const auto queued = runtime.block_on(handle->resolve_medias(std::move(opened)));
        ASSERT_TRUE(queued) << queued.error().message();
        settle();
    }
    // The commands the resolution of project p sends, taken until there are `count` of them or
    // the resolution fails; the manual clock moved on as the folder calls wait.
    std::vector<store::GenericCommand> resolved_until(std::size_t count) {
        // Commands are gathered over many rounds, because each call of tapped() takes what has
        // arrived since the last. EXPECT is used instead of ASSERT, since this function returns a
        // value.
        std::vector<store::GenericCommand> sent;
        const auto queued = runtime.block_on(handle->resolve_medias(opened()));
        EXPECT_TRUE(queued) << queued.error().message();
        if (!queued) return sent;
        EXPECT_TRUE(runtime.block_on(quenda::folder_calls::testing::run_until_true([&] {
            for (auto& command : tapped()) sent.push_back(std::move(command));
            // A logged failure ends the wait as well, so a broken resolution is reported at once;
            // the check after the loop then fails the test.
            return sent.size() == count || !logs.matching("Error resolving medias").empty();
        }))) << "the medias were never resolved";
        EXPECT_TRUE(logs.matching("Error resolving medias").empty());
        return sent;
    }
    // Any id gets the same folder, so a test can name a project the store does not know while its
    // medias exist on disk.
    project::OpenedProject opened(std::string id = "p") const {
        return project::OpenedProject{std::move(id), bundle.path(), "Project", medias};
    }
    // Empties the queue, so a later call shows only requests made since. Tests rely on this to
    // prove that recovery is not asked for twice.
    std::vector<std::string> recovered() {
        std::vector<std::string> ids;
        while (auto request = recoveries.second.try_recv()) ids.push_back(request->project_id + "/" + request->media_id);
        return ids;
    }

    quenda::testing::TempDir bundle;
    // Built from bundle, which therefore has to be declared above it.
    fs::path medias = bundle / "medias";
    std::pair<rt::mpsc::Sender<rec::RecoveryRequest>, rt::mpsc::Receiver<rec::RecoveryRequest>> recoveries =
        rt::mpsc::channel<rec::RecoveryRequest>(rec::kRecoveryQueueCapacity);
    std::shared_ptr<qtask::testing::SpawnerScript> spawner = std::make_shared<qtask::testing::SpawnerScript>();
    // Filled in SetUp, once the runtime is running; resetting it lets a test drop the actor's
    // handle early.
    std::optional<media::MediaActorHandle> handle;
};

// Follows the full path: both files are located, the commands are held back in the tap, and m2's
// recovery must wait until the store has received them.
TEST_F(MediaResolution, ARecordingMediaIsRecoveredOnceTheStoreShowsItsLocation) {
    resolve(opened());
    EXPECT_TRUE(logs.contains(Level::Info, media::kLogTarget, "Resolving medias for project: p"));
    EXPECT_TRUE(logs.contains(Level::Info, media::kLogTarget, "Found 2 medias, mapping locations"));
    EXPECT_TRUE(logs.contains(Level::Warn, media::kLogTarget, "Found 1 corrupted medias, attempting recovery..."));
    const auto sent = tapped();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent, (std::vector<store::GenericCommand>{
                        located(medias / "m1.mp4", std::nullopt, "m1"), located(medias / "m2.mov", std::nullopt, "m2")}));
    // Not yet in the store: nothing asked of the recovery actor.
    settle(500ms);
    EXPECT_TRUE(recovered().empty());

    // Passing the commands on by hand is what makes the locations show in the store and so ends
    // the actor's wait.
    for (auto command : sent) send(std::move(command));
    settle(200ms);
    EXPECT_EQ(recovered(), std::vector<std::string>{"p/m2"});
    EXPECT_EQ(state().root.projects.at("p").medias.at("m2").location, (medias / "m2.mov").string());
    // Three seconds is longer than the wait for the locations may last, so a second request or a
    // late timeout message would have appeared by now.
    settle(3s);
    EXPECT_TRUE(recovered().empty());
    EXPECT_TRUE(logs.matching("Error while waiting for medias to be resolved").empty());
}

TEST_F(MediaResolution, LocationsThatNeverShowTimeOutAndRecoveryIsAskedAnyway) {
    resolve(opened());
    (void)tapped();  // dropped: the store never shows the locations
    // Together with the next step this pins the time limit from both sides: nothing at 1.9
    // seconds, the error and the recovery request by 2.1 seconds.
    settle(1900ms);
    EXPECT_TRUE(recovered().empty());
    settle(200ms);
    EXPECT_TRUE(logs.contains(Level::Error, media::kLogTarget,
                              "Error while waiting for medias to be resolved: Unable to wait for condition, timed out"));
    EXPECT_EQ(recovered(), std::vector<std::string>{"p/m2"});
}

TEST_F(MediaResolution, AProjectNotInTheStoreSendsNothing) {
    // The folder is valid here, so the failure can come only from the project's absence in the
    // store.
    resolve(opened("nope"));
    EXPECT_TRUE(logs.contains(Level::Error, media::kLogTarget,
                              "Error resolving medias: Project not found for media resolution"));
    EXPECT_TRUE(tapped().empty());
}

TEST_F(MediaResolution, AMediaFolderThatIsAFileSendsNothing) {
    // Replaces the folder with a plain file at the same path: the path exists, yet it must be
    // reported as not found.
    fs::remove_all(medias);
    touch(medias);
    resolve(opened());
    EXPECT_EQ(logs.matching("Error resolving medias: Medias folder not found in path: " + medias.string()).size(), 1u);
    EXPECT_TRUE(tapped().empty());
}

TEST_F(MediaResolution, RequestsForTheSameProjectAreEachResolvedInFull) {
    // Without its file m2 is missing and not corrupted, so no recovery is expected even though its
    // status is Recording.
    fs::remove(medias / "m2.mov");
    resolve(opened());
    resolve(opened());
    const auto sent = tapped();
    const std::vector<store::GenericCommand> once{located(medias / "m1.mp4", std::nullopt, "m1"), missing("m2")};
    std::vector<store::GenericCommand> twice = once;
    // The second request is neither dropped nor joined with the first: the full set of commands
    // comes again, after the first set and in the same order.
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(sent, twice);
    EXPECT_TRUE(recovered().empty());
    // The store takes the repeated commands as well and ends with m2 in the error status.
    for (auto command : sent) send(std::move(command));
    settle();
    EXPECT_EQ(state().root.projects.at("p").medias.at("m2").status,
              store::MediaStatus(store::MediaStatus::Error{"No media file found for media: m2"}));
}

// The media folder of p opens never (its drive answers looks at its metadata, and holds each
// open): q's medias are resolved meanwhile, and p's resolution fails once its bound has run out,
// naming p's media folder, with nothing sent for p.
TEST_F(MediaResolution, AMediaFolderThatDoesNotAnswerHoldsUpNoOtherProject) {
    // The second project has a folder of its own, outside the one held below, so only the actor
    // itself could make it wait for p.
    quenda::testing::TempDir other;
    const fs::path other_medias = other / "medias";
    fs::create_directories(other_medias);
    touch(other_medias / "m1.mp4");
    store::Project q = quenda::runtime_testing::scene_project();
    q.id = "q";
    quenda::runtime_testing::add_clip(q, "m1").status = store::MediaStatus::Ready{};
    // Written straight to the store while the actor is running. The map key and the id inside the
    // project must agree.
    manager.store()->blocking_write()->root.projects.insert_or_assign("q", std::move(q));
    const auto run_until = [this](std::function<bool()> holds) {
        return runtime.block_on(quenda::folder_calls::testing::run_until_true(std::move(holds)));
    };
    std::vector<store::GenericCommand> sent;
    // Counts the commands gathered so far for one project; those without a scope or a project id
    // are left out.
    const auto sent_for = [&sent](const std::string& id) {
        return std::count_if(sent.begin(), sent.end(), [&id](const store::GenericCommand& command) {
            const std::string* project_id = command.scope ? command.scope->project_id() : nullptr;
            return project_id != nullptr && *project_id == id;
        });
    };

    quenda::project_testing::HungFolder hung(medias, quenda::project_testing::HungFolder::Holds::OnlyOpen);
    ASSERT_TRUE(runtime.block_on(handle->resolve_medias(opened())));
    // q is requested only after p's open is known to be stuck. Otherwise q could finish first and
    // the test would prove nothing.
    ASSERT_TRUE(run_until([] { return quenda::project_testing::HungFolder::waiting() > 0; })) << "p's media folder was never opened";
    ASSERT_TRUE(runtime.block_on(handle->resolve_medias(project::OpenedProject{"q", other.path(), "Other", other_medias})));
    ASSERT_TRUE(run_until([&] {
        for (auto& command : tapped()) sent.push_back(std::move(command));
        return sent_for("q") == 1;
    })) << "q's medias were not resolved while p's folder holds";
    EXPECT_EQ(sent_for("p"), 0);

    const std::string failure = "Error resolving medias: The drive did not answer: " + medias.string();
    ASSERT_TRUE(run_until([&] {
        // The clock moves by the full bound in every round, so the limit is passed even if its
        // timer started after an earlier advance.
        clock.advance(quenda::folder_calls::kAnswerBound);
        return !logs.matching(failure).empty();
    })) << "p's resolution never failed";
    // The folder is let go before the last look at the tap, and commands for p found then count as
    // a failure too.
    hung.release();
    for (auto& command : tapped()) sent.push_back(std::move(command));
    EXPECT_EQ(sent_for("p"), 0) << "commands were sent for p though its folder never answered";
}

// A media folder of thousands of entries on a drive that gives each entry of its listing late,
// but steadily (the whole listing takes longer than the bound): the project's medias are resolved
// all the same, and the copy an import cut short left there goes.
TEST_F(MediaResolution, AMediaFolderOfThousandsOfEntriesOnASlowDriveIsSweptAndResolved) {
    constexpr int kEntries = 3000;
    // These names match no media, so they only make the listing long.
    for (int i = 0; i < kEntries; ++i) touch(medias / ("note-" + std::to_string(i) + ".txt"));
    // A hidden name ending in ".part"; it belongs to no media, and the resolution is expected to
    // delete it.
    const fs::path abandoned = medias / ".123e4567-e89b-42d3-a456-426614174000.mp4.0123456789abcdef.part";
    touch(abandoned);
    // The callback captures this copy, and advancing it moves the fixture's time as well. That way
    // each late entry counts towards the bound on folder calls.
    const rt::ManualClock drive_clock = clock;
    // 2 ms an entry: 6 s for the whole listing.
    const quenda::project_testing::LateReads late(
        medias, [drive_clock](std::size_t) { drive_clock.advance(std::chrono::milliseconds(2)); });
    // The listing takes longer in total than one call may go unanswered, so this passes only if
    // steady progress keeps the folder from being given up.
    EXPECT_EQ(resolved_until(2), (std::vector<store::GenericCommand>{located(medias / "m1.mp4", std::nullopt, "m1"),
                                                                      located(medias / "m2.mov", std::nullopt, "m2")}));
    EXPECT_FALSE(fs::exists(abandoned)) << "the copy an import cut short was left";
}

// A project of a thousand medias on a drive that answers each look at a file late, but steadily
// (the whole lookup takes longer than the bound): every media is located, in the project's order,
// and the folder is never counted unanswered.
TEST_F(MediaResolution, AProjectOfAThousandMediasOnASlowDriveIsLookedUpWhole) {
    constexpr int kMedias = 1000;
    store::Project p = quenda::runtime_testing::scene_project();
    std::vector<store::GenericCommand> expected;
    for (int i = 0; i < kMedias; ++i) {
        const std::string id = "n" + std::to_string(i);
        // Each media is ready and has its own mp4 file, so the expected result is a location for
        // every one and no recovery.
        quenda::runtime_testing::add_clip(p, id).status = store::MediaStatus::Ready{};
        touch(medias / (id + ".mp4"));
    }
    // The expected order comes from walking the project's medias, not from the counter above,
    // because the container decides the order. This has to happen before the project is moved into
    // the store.
    for (const auto& entry : p.medias) expected.push_back(located(medias / (entry.second.id + ".mp4"), std::nullopt, entry.second.id));
    // Replaces the project made by the constructor. The files of m1 and m2 stay in the folder but
    // no longer belong to a media, so they give no commands.
    manager.store()->blocking_write()->root.projects.insert_or_assign("p", std::move(p));
    const rt::ManualClock drive_clock = clock;
    // 3 ms a look, two looks a media (its file and its cursor's): 6 s for the whole lookup.
    const quenda::project_testing::LateReads late(
        medias, [drive_clock](std::size_t) { drive_clock.advance(std::chrono::milliseconds(3)); },
        quenda::project_testing::LateReads::Looks::Late);
    EXPECT_EQ(resolved_until(expected.size()), expected);
}

TEST_F(MediaResolution, TheLoopEndsQuietlyWhenEveryHandleIsGone) {
    // Drops the fixture's handle with no request pending; settle() then lets the actor's loop
    // finish, which must not be logged as a failed resolution.
    handle.reset();
    settle();
    EXPECT_TRUE(logs.matching("Error resolving medias").empty());
}

}  // namespace
