// The recorder's and the recording's commands on the manual clock, over a real store that
// the test changes as the command actor would: opening and closing the recorder, starting
// and stopping a take, and the bad requests, each logged once by the dispatch task.

#include "process/main/runtime/actors/command/recording_handlers.hpp"
#include "recording_fixture.hpp"

#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>

namespace {

using namespace quenda::recording_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
namespace base = quenda::base;
namespace fs = std::filesystem;
namespace handlers = command::handlers;
namespace win = quenda::process::main::runtime::actors::window;
using quenda::log::Level;
using Layout = win::RecorderWindowLayout;
using Media = win::RecorderWindowMedia;

// Waits for the handler and puts its result in the shared slot. The slot stays empty for as long
// as the handler is suspended, which is how the tests tell a handler still waiting from one that
// has ended, well or badly.
rt::Task<void> run_into(rt::Task<base::Status> handler, std::shared_ptr<std::optional<base::Status>> out) {
    auto done = co_await std::move(handler);
    *out = std::move(done);
}

// Ends as soon as the handler is spawned, so a block_on on it returns while the handler still
// waits. The test can then change the store and let the handler see it.
rt::Task<void> spawn_into(rt::Task<base::Status> handler, std::shared_ptr<std::optional<base::Status>> out) {
    (void)rt::spawn(run_into(std::move(handler), std::move(out)));
    co_return;
}

// The recorder's fixture: project "p" with a camera, a screen and a microphone slot bound to
// "cam1", "scr1" and "mic1", and a recorder that is Ready. Commands the handlers send are only
// collected, not applied, so a test makes the matching store change itself with edit() or
// set_target() before a waiting handler can go on.
class RecorderCommands : public DialogSettling {
protected:
    RecorderCommands() {
        auto guard = manager.store()->blocking_write();
        auto& root = guard->root;
        // The lookups here are not checked: the base fixture has to supply project "p" with the
        // slots "src-cam" and "src-screen". Only the microphone slot and its source are added
        // here.
        auto& p = root.projects.find("p")->second;
        p.sources.find("src-cam")->second.binded_source = "cam1";
        p.sources.find("src-screen")->second.binded_source = "scr1";
        store::ProjectSource mic;
        mic.id = "src-mic";
        mic.kind = store::SourceKind::Microphone{};
        mic.binded_source = "mic1";
        p.sources.insert_or_assign("src-mic", mic);
        store::Source mic1;
        mic1.id = "mic1";
        mic1.name = "Microphone One";
        mic1.kind = store::SourceKind::Microphone{};
        root.app.sources.insert_or_assign("mic1", mic1);
        root.recorder.status = store::RecorderStatus::Ready{};
        // Only "p" is entered as open. A project that the store knows but that has no entry here
        // makes a start fail with "Project not found", which the bad requests rely on.
        project_handle.project_handles->blocking_write()->insert_or_assign(
            "p", project::ProjectHandle{kProjectRoot, kProjectRoot / "project.qdproj", kProjectRoot / "medias",
                                        quenda::sqlite_manager::SqliteManager(nullptr), false});
    }
    // Runs before the members are destroyed, so the dialogs are closed while the runtime and the
    // store still exist.
    void TearDown() override { dialogs->close_all(); }

    // Starts a handler as the dispatcher does; its result once it has ended.
    std::shared_ptr<std::optional<base::Status>> start(rt::Task<base::Status> handler) {
        // The slot is shared with the spawned task, so it stays valid for either side whichever
        // ends first.
        auto out = std::make_shared<std::optional<base::Status>>();
        runtime.block_on(spawn_into(std::move(handler), out));
        // Lets the handler run as far as it can. One that has nothing to wait for has its result
        // in the slot on return; one that waits for the store leaves it empty until the test edits
        // the store and settles again.
        settle();
        return out;
    }

    // Changes the store as the command actor would.
    template <class F>
    void edit(F change) {
        // The write guard is a temporary that lives until the end of this statement, so the change
        // runs under the store's lock and the lock is free again on return. The change must
        // therefore not take the store's lock itself.
        change(manager.store()->blocking_write()->root);
    }
    void set_target(std::vector<std::string> sources, std::string project = "p") {
        edit([&](store::Root& root) { root.recorder.active_target = store::RecorderTarget{project, "s1", sources}; });
    }

    // Takes the requests out of the queue, so each call shows only what was sent since the one
    // before. The tests with several cases need this to count per case.
    std::vector<win::WindowActorRequest> window_requests() { return drain(window_queue.second); }
    std::vector<recording::RecordingActorRequest> recording_requests() { return drain(recording_queue.second); }

    // A context whose handlers send to the tap, with the recording actor's queue the test's.
    command::CommandActorContext recording_context() const {
        // Starts from the base fixture's context and replaces the two links these commands need:
        // the recording actor, whose queue the test reads, and a dialog actor answered by the
        // scripted dialogs.
        auto out = context(tap.first);
        out.recording = recording_handle;
        out.dialog = dlg::DialogActor(manager, dialogs);
        return out;
    }

    inline static const fs::path kProjectRoot = "/projects/p";
    std::pair<rt::mpsc::Sender<recording::RecordingActorRequest>, rt::mpsc::Receiver<recording::RecordingActorRequest>>
        recording_queue = rt::mpsc::channel<recording::RecordingActorRequest>(recording::kRequestCapacity);
    // Declared after the queue because it copies the queue's sender, and members are initialized
    // in the order of declaration.
    recording::RecordingActorHandle recording_handle{recording_queue.first};
    // Shared by each dialog actor the tests build, so answers set here reach the handler and the
    // dialogs it opened can be examined afterwards.
    std::shared_ptr<quenda::dialog::ScriptedDialogs> dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
};

// ---------------------------------------------------------------- open

struct LayoutCase {
    const char* name;
    // Ids of slots in the project, not of the sources bound to them.
    std::vector<std::string> sources;
    bool script;
    Layout layout;
};

TEST_F(RecorderCommands, OpenShowsTheLayoutOfTheTargetThenPreparesItsSources) {
    // A target with a screen gets the Compact layout, which carries whether the scene has a script
    // and which other medium comes with the screen; without a screen it is Large. So {"src-mic",
    // "src-screen"} without a script gives Compact{false, Microphone} whatever the order of the
    // slots, while {"src-cam", "src-mic"} gives Large even with a script.
    const LayoutCase cases[] = {
        {"screen and camera, script", {"src-screen", "src-cam"}, true, Layout{Layout::Compact{true, Media::Camera}}},
        {"screen and microphone", {"src-mic", "src-screen"}, false, Layout{Layout::Compact{false, Media::Microphone}}},
        {"screen alone, an unknown slot", {"src-screen", "missing"}, false, Layout{Layout::Compact{false, Media::None}}},
        {"camera and microphone", {"src-cam", "src-mic"}, true, Layout{Layout::Large{}}},
        {"nothing", {}, false, Layout{Layout::Large{}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        edit([&](store::Root& root) {
            auto& scene = root.projects.find("p")->second.scenes.find("s1")->second;
            scene.script = c.script ? std::optional<store::RichText>(store::RichText{}) : std::nullopt;
            // Clears the target the previous case left, so that the handler has to wait for its
            // own.
            root.recorder.active_target.reset();
        });
        const store::RecorderTarget target{"p", "s1", c.sources};
        auto done = start(handlers::open_recorder(tap.first, manager.store(), window_handle, recording_handle, target, false));
        // The update has only been collected at this point. The window request is already out, so
        // the window does not wait for the target to be applied.
        EXPECT_EQ(tapped(), std::vector<GenericCommand>{{.kind = K::RecorderActiveTargetUpdate{target}}});
        const auto opened = window_requests();
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(std::get<win::requests::OpenRecorderWindow>(opened[0]).layout, std::optional<Layout>(c.layout));
        EXPECT_FALSE(*done);  // waiting for the target to be applied

        // Stands in for the command actor applying the update above; the handler's wait ends at
        // its next look at the store, within the 100 ms the clock is moved.
        edit([&](store::Root& root) { root.recorder.active_target = target; });
        settle(std::chrono::milliseconds(100));
        ASSERT_TRUE(*done);
        if (c.sources.size() == 2 && c.sources[1] == "missing") {
            // The window ignores the unknown slot; the recording cannot.
            ASSERT_FALSE(**done);
            EXPECT_EQ((*done)->error().message(), "Requested to start recording with an invalid source target");
            // One bad slot fails the whole request: "src-screen" is valid and bound here, yet no
            // source is prepared.
            EXPECT_TRUE(tapped().empty());
            continue;
        }
        EXPECT_TRUE(**done);
        const auto prepared = tapped();
        ASSERT_EQ(prepared.size(), 1u);
        const auto* prepare = as<K::RequestSourcesPrepare>(prepared[0]);
        ASSERT_NE(prepare, nullptr);
        std::vector<std::string> ids;
        for (const auto& spec : prepare->sources) ids.push_back(spec.source);
        // Sources are prepared in the order of the slots, each slot replaced by its bound source:
        // {"src-mic", "src-screen"} gives {"mic1", "scr1"}. The empty target still sends one
        // prepare command, with an empty list.
        std::vector<std::string> expected;
        for (const auto& slot : c.sources) {
            if (slot == "src-screen") expected.push_back("scr1");
            if (slot == "src-cam") expected.push_back("cam1");
            if (slot == "src-mic") expected.push_back("mic1");
        }
        EXPECT_EQ(ids, expected);
        // The last argument of open_recorder was false, so the recording actor is asked for no
        // countdown.
        EXPECT_TRUE(recording_requests().empty());
    }
}

TEST_F(RecorderCommands, OpenWaitsForSlotsBoundLateAndThenAsksForTheCountdown) {
    // The slot exists but has no source bound. That is waited for, unlike a slot the project does
    // not know, which fails.
    edit([](store::Root& root) { root.projects.find("p")->second.sources.find("src-cam")->second.binded_source.reset(); });
    const store::RecorderTarget target{"p", "s1", {"src-screen", "src-cam"}};
    // The target is in place before the handler starts, so the missing binding is the one thing
    // that holds it.
    set_target(target.sources);
    auto done = start(handlers::open_recorder(tap.first, manager.store(), window_handle, recording_handle, target, true));
    settle(std::chrono::seconds(1));
    EXPECT_FALSE(*done);
    // Empties the tap, so that the list read after the binding holds the prepare command alone.
    tapped();
    edit([](store::Root& root) { root.projects.find("p")->second.sources.find("src-cam")->second.binded_source = "cam1"; });
    settle(std::chrono::milliseconds(100));
    ASSERT_TRUE(*done);
    EXPECT_TRUE(**done);
    const auto prepared = tapped();
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(as<K::RequestSourcesPrepare>(prepared[0])->sources,
              (std::vector<store::SourceSpec>{{"scr1", std::nullopt}, {"cam1", std::nullopt}}));
    const auto asked = recording_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<recording::requests::StartCountdown>(asked[0]));
}

TEST_F(RecorderCommands, OpenForAnUnknownProjectFailsOnceTheTargetIsSet) {
    const store::RecorderTarget target{"nowhere", "s1", {"src-screen"}};
    auto done = start(handlers::open_recorder(tap.first, manager.store(), window_handle, recording_handle, target, true));
    // The target names a screen slot, which would give Compact in a known project. With no project
    // to look the slot up in, the window still opens, with the Large layout.
    EXPECT_EQ(std::get<win::requests::OpenRecorderWindow>(window_requests().at(0)).layout,
              std::optional<Layout>(Layout{Layout::Large{}}));
    // The project is judged only after the wait for the target, so the failure comes after this
    // edit and not at the start.
    set_target({"src-screen"}, "nowhere");
    settle(std::chrono::milliseconds(100));
    ASSERT_TRUE(*done);
    ASSERT_FALSE(**done);
    EXPECT_EQ((*done)->error().message(), "Requested to start recording with an invalid project target");
    tapped();
    EXPECT_TRUE(recording_requests().empty());
}

// ---------------------------------------------------------------- close

TEST_F(RecorderCommands, CloseAsksWhileRecordingAndClosesTheWindowOtherwise) {
    // Recording, Cancel: the countdown cancel alone.
    edit([](store::Root& root) { root.recorder.status = store::RecorderStatus::Recording{2.0}; });
    // The answer is set before the handler starts, since the dialog opens while the handler runs.
    dialogs->answer_choice(quenda::dialog::DialogChoice::cancel());
    auto cancelled = start(handlers::close_recorder(tap.first, manager.store(), dlg::DialogActor(manager, dialogs),
                                                    window_handle, true));
    // Gathers the commands over several rounds: reading the tap empties it, and the handler may
    // send while settle_until is still going round.
    std::vector<GenericCommand> sent;
    const auto collect = [&] {
        for (auto& command : tapped()) sent.push_back(std::move(command));
    };
    ASSERT_TRUE(settle_until([&] {
        collect();
        return cancelled->has_value();
    }));
    EXPECT_EQ(sent, std::vector<GenericCommand>{{.kind = K::RequestRecorderCountdownCancel{}}});
    // The user chose to stay, so neither the window nor the recording is touched; only the
    // countdown is cancelled.
    EXPECT_TRUE(window_requests().empty());
    const auto asked = dialogs->message_setups().at(0);
    EXPECT_EQ(asked.title(), "Recording in progress");
    EXPECT_EQ(asked.description(), "Closing the recorder will stop the recording. Do you want to proceed?");
    EXPECT_EQ(asked.buttons(), quenda::dialog::DialogButtons::ok_cancel());
    EXPECT_EQ(asked.level(), quenda::dialog::DialogLevel::Warning);
    EXPECT_TRUE(asked.system_modal());

    // Paused, Ok: the stop, then the cancel; no window request.
    sent.clear();
    edit([](store::Root& root) { root.recorder.status = store::RecorderStatus::Paused{2.0}; });
    dialogs->answer_choice(quenda::dialog::DialogChoice::ok());
    auto stopped = start(handlers::close_recorder(tap.first, manager.store(), dlg::DialogActor(manager, dialogs),
                                                  window_handle, true));
    ASSERT_TRUE(settle_until([&] {
        collect();
        return stopped->has_value();
    }));
    // The stop carries both flags, so the recorder is closed by the stop itself once it is Ready
    // again. That is why this close sends no window request of its own.
    EXPECT_EQ(sent, (std::vector<GenericCommand>{{.kind = K::RequestRecorderStopRecording{true, true}},
                                                 {.kind = K::RequestRecorderCountdownCancel{}}}));
    EXPECT_TRUE(window_requests().empty());

    // Ready, focus_window: close the window, activate the main one, cancel the countdown.
    sent.clear();
    edit([](store::Root& root) { root.recorder.status = store::RecorderStatus::Ready{}; });
    auto closed = start(handlers::close_recorder(tap.first, manager.store(), dlg::DialogActor(manager, dialogs),
                                                 window_handle, true));
    // With nothing being recorded there is no question to wait for, so the handler has ended by
    // the time start() returns.
    ASSERT_TRUE(*closed);
    const auto windows = window_requests();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<win::requests::CloseRecorderWindow>(windows[0]));
    EXPECT_TRUE(std::holds_alternative<win::requests::ActivateMainWindow>(windows[1]));
    EXPECT_EQ(tapped(), std::vector<GenericCommand>{{.kind = K::RequestRecorderCountdownCancel{}}});
    // The two dialogs are those of the Recording and the Paused close; the close in Ready added
    // none.
    EXPECT_EQ(dialogs->opened(), 2u);
}

// ---------------------------------------------------------------- start

struct StartCase {
    const char* name;
    store::VideoEncoderKind encoder;
    bool preserve_cursor;
    bool mirror;
    const char* video_extension;
};

TEST_F(RecorderCommands, StartCreatesTheTakeWithOneMediumPerSourceAndStartsTheRecording) {
    // The two cases turn each setting the other way, so a value that ignored its setting would
    // fail in one of them.
    const StartCase cases[] = {
        {"Hardware", store::VideoEncoderKind::Hardware, false, true, ".mov"},
        {"HardwareLegacy", store::VideoEncoderKind::HardwareLegacy, true, false, ".mp4"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        edit([&](store::Root& root) {
            root.settings.preferred_video_encoder = c.encoder;
            root.settings.preserve_original_cursor = c.preserve_cursor;
            root.settings.mirror_camera_recording = c.mirror;
        });
        // The order matters below: index 0 is the microphone, 1 the screen and 2 the camera in
        // each list that follows.
        set_target({"src-mic", "src-screen", "src-cam"});
        auto done = start(handlers::start_recording(tap.first, manager.store(), recording_handle, project_handle));
        ASSERT_TRUE(*done);
        ASSERT_TRUE(**done) << (*done)->error().message();

        const auto sent = tapped();
        // The take is created first and only then named as the active one, so the active id never
        // points at a take the store has yet to get.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].scope, store::Scope(store::SceneScope{"p", "s1"}));
        const auto& created = *as<K::TakeCreate>(sent[0]);
        const auto& medias = created.medias;
        ASSERT_EQ(medias.size(), 3u);
        EXPECT_EQ(sent[1], (GenericCommand{.kind = K::RecorderActiveTakeUpdate{created.take.id}}));

        const fs::path folder = kProjectRoot / "medias";
        const char* sources[] = {"mic1", "scr1", "cam1"};
        const char* slots[] = {"src-mic", "src-screen", "src-cam"};
        const std::string extensions[] = {".wav", c.video_extension, c.video_extension};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& media = medias[i];
            EXPECT_EQ(media.id.size(), 36u);
            EXPECT_EQ(media.source, sources[i]);
            EXPECT_EQ(media.project_source, slots[i]);
            EXPECT_EQ(media.status, store::MediaStatus(store::MediaStatus::Recording{}));
            // The file is named after the medium's own id, with an extension by kind: the
            // microphone's is .wav in both cases, and the two videos follow the encoder, .mov for
            // Hardware and .mp4 for HardwareLegacy.
            EXPECT_EQ(media.location, (folder / (media.id + extensions[i])).string());
            EXPECT_EQ(media.tracks, std::vector<store::MediaTrack>{i == 0 ? store::MediaTrack::Audio
                                                                          : store::MediaTrack::Video});
            EXPECT_FALSE(media.duration);
        }
        EXPECT_EQ(medias[1].cursor_tracking_location, (folder / (medias[1].id + ".cursor")).string());
        // The setting is inverted on its way: preserving the original cursor (true) gives
        // hidden_cursor false. Cursor tracking and the hidden cursor belong to the screen alone,
        // mirroring to the camera alone.
        EXPECT_EQ(medias[1].hidden_cursor, !c.preserve_cursor);
        EXPECT_EQ(medias[2].prefers_mirrored, c.mirror);
        for (std::size_t i : {0u, 2u}) {
            EXPECT_FALSE(medias[i].cursor_tracking_location);
            EXPECT_FALSE(medias[i].hidden_cursor);
        }
        EXPECT_FALSE(medias[0].prefers_mirrored);
        EXPECT_FALSE(medias[1].prefers_mirrored);

        // One clip per medium, in order, at offset 0; the take runs from now.
        const auto& take = created.take;
        EXPECT_FALSE(take.name);
        EXPECT_FALSE(take.ended_at);
        EXPECT_GT(take.started_at, 1.7e9);
        std::vector<std::string> clip_medias;
        for (const auto& [id, clip] : take.clips) {
            EXPECT_EQ(clip.id, id);
            EXPECT_EQ(clip.start_offset, 0.0);
            EXPECT_FALSE(clip.duration);
            clip_medias.push_back(clip.media);
        }
        // Holds only if the clips are walked in the order of their media, so it checks the order
        // of the clips as well as their content.
        EXPECT_EQ(clip_medias, (std::vector<std::string>{medias[0].id, medias[1].id, medias[2].id}));

        const auto asked = recording_requests();
        ASSERT_EQ(asked.size(), 1u);
        const auto& request = std::get<recording::requests::StartRecording>(asked[0]);
        EXPECT_EQ(request.sources, (std::vector<store::SourceSpec>{{"mic1", std::nullopt}, {"scr1", std::nullopt},
                                                                   {"cam1", std::nullopt}}));
        const auto& options = request.options;
        EXPECT_EQ(options.context, (store::LocalCaptureRecordingContext{"p", "s1", take.id}));
        EXPECT_EQ(options.preferred_video_encoder, c.encoder);
        // The recording actor finds a file in two steps: from source to medium id, then from
        // medium id to path, as "scr1" to medias[1].id to its location. The path must equal the
        // one stored with the medium, or the store would point at a file the recording never
        // writes.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(options.destination_ids.find(std::string(sources[i]))->second, medias[i].id);
            EXPECT_EQ(options.destination_paths.find(medias[i].id)->second.string(), *medias[i].location);
        }
        ASSERT_EQ(options.destination_cursor_tracking_paths.size(), 1u);
        EXPECT_EQ(options.destination_cursor_tracking_paths.find(medias[1].id)->second.string(),
                  *medias[1].cursor_tracking_location);
    }
}

TEST_F(RecorderCommands, StartWithAnEmptyTargetMakesATakeWithoutClipsAndWaitsForAReadyRecorder) {
    // No sources is a valid target for a start, not an error.
    set_target({});
    edit([](store::Root& root) { root.recorder.status = store::RecorderStatus::Initializing{}; });
    auto done = start(handlers::start_recording(tap.first, manager.store(), recording_handle, project_handle));
    settle(std::chrono::seconds(2));
    EXPECT_FALSE(*done);
    // Nothing is sent while the recorder is not ready, so a start that never gets past the wait
    // leaves no take behind.
    EXPECT_TRUE(tapped().empty());
    edit([](store::Root& root) { root.recorder.status = store::RecorderStatus::Ready{}; });
    settle(std::chrono::milliseconds(100));
    ASSERT_TRUE(*done);
    EXPECT_TRUE(**done);
    const auto sent = tapped();
    ASSERT_EQ(sent.size(), 2u);
    const auto& created = *as<K::TakeCreate>(sent[0]);
    EXPECT_TRUE(created.medias.empty());
    EXPECT_TRUE(created.take.clips.empty());
    const auto asked = recording_requests();
    ASSERT_EQ(asked.size(), 1u);
    const auto& request = std::get<recording::requests::StartRecording>(asked[0]);
    // The recording actor is still asked to start, with nothing to record.
    EXPECT_TRUE(request.sources.empty());
    EXPECT_TRUE(request.options.destination_ids.empty());
}

// ---------------------------------------------------------------- stop

TEST_F(RecorderCommands, StopEndsTheTakeAndAsAskedPreviewsItAndClosesTheRecorder) {
    edit([](store::Root& root) {
        root.recorder.active_target = store::RecorderTarget{"p", "s1", {}};
        // The take to end is found from the active target and the active take together, here p, s1
        // and t2, the scope expected below.
        root.recorder.active_take = "t2";
        root.recorder.status = store::RecorderStatus::Recording{5.0};
    });
    // Without the flags the handler does not wait for the recorder to stop: it ends while the
    // status is still Recording.
    auto plain = start(handlers::stop_recording(tap.first, manager.store(), recording_handle, false, false));
    ASSERT_TRUE(*plain);
    EXPECT_TRUE(**plain);
    auto sent = tapped();
    ASSERT_EQ(sent.size(), 2u);
    // The active take is cleared before its end is set, so the second command has to carry the
    // take's id in its scope.
    EXPECT_EQ(sent[0], (GenericCommand{.kind = K::RecorderActiveTakeUpdate{std::nullopt}}));
    EXPECT_EQ(sent[1].scope, store::Scope(store::TakeScope{"p", "s1", "t2"}));
    EXPECT_GT(as<K::TakeEndedAtUpdate>(sent[1])->ended_at, 1.7e9);
    ASSERT_EQ(recording_requests().size(), 1u);

    // Both flags: the preview opens, and the close follows the first poll that sees Ready.
    auto both = start(handlers::stop_recording(tap.first, manager.store(), recording_handle, true, true));
    // The clearing sent by the first stop was never applied, so the store still has "t2" as active
    // and this second stop finds it. The preview is added after the same number of commands as
    // before.
    sent = tapped();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], (GenericCommand{.kind = K::ProjectTakePreviewDialogOpen{store::TakePreviewDialog{"s1", "t2", std::nullopt}},
                                       .scope = store::Scope(store::ProjectScope{"p"})}));
    settle(std::chrono::seconds(1));
    // The preview did not wait, but the close does: the status is still Recording.
    EXPECT_FALSE(*both);
    EXPECT_TRUE(tapped().empty());
    edit([](store::Root& root) { root.recorder.status = store::RecorderStatus::Ready{}; });
    settle(std::chrono::milliseconds(100));
    ASSERT_TRUE(*both);
    EXPECT_TRUE(**both);
    EXPECT_EQ(tapped(), std::vector<GenericCommand>{{.kind = K::RequestRecorderClose{true}}});
}

// ---------------------------------------------------------------- bad requests

struct BadCase {
    const char* name;
    // Applied on top of the good state each case starts from, so it changes just the one thing
    // that is wrong.
    std::function<void(store::Root&)> setup;
    GenericCommand command;
    const char* error;
};

TEST_F(RecorderCommands, BadRequestsFailWithTheirTextAndCreateNothing) {
    // The returned function keeps its own copy of the project id, since it is called long after
    // this one has returned. The target has no sources, so no slot can be the cause of a failure.
    const auto target = [](std::string project) {
        return [project](store::Root& root) { root.recorder.active_target = store::RecorderTarget{project, "s1", {}}; };
    };
    // The cases fail at different checks. "nowhere" is not in the store, while "q" gets past that
    // check and fails for want of an open project handle. The "not ready" case leaves the status
    // at Recording, so the wait runs to its limit.
    const BadCase cases[] = {
        {"no target", [](store::Root& root) { root.recorder.active_target.reset(); },
         {.kind = K::RequestRecorderStartRecording{}}, "missing active target"},
        {"invalid project", target("nowhere"), {.kind = K::RequestRecorderStartRecording{}},
         "Requested to start recording with an invalid project target"},
        {"not ready", [](store::Root& root) { root.recorder.status = store::RecorderStatus::Recording{1.0}; },
         {.kind = K::RequestRecorderStartRecording{}}, "Unable to wait for condition, timed out"},
        {"project not open", target("q"), {.kind = K::RequestRecorderStartRecording{}}, "Project not found"},
        {"no active take", target("p"), {.kind = K::RequestRecorderStopRecording{true, true}},
         "Requested to stop recording without an active take"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Restores the good state before each case. Without it the Recording status of "not ready"
        // would carry over, and "project not open" would time out instead of failing with its own
        // text.
        edit([](store::Root& root) {
            root.recorder.status = store::RecorderStatus::Ready{};
            root.recorder.active_take.reset();
            root.recorder.active_target = store::RecorderTarget{"p", "s1", {"src-screen"}};
        });
        edit(c.setup);
        auto handled = runtime.block_on(pre_store(recording_context(), c.command));
        ASSERT_TRUE(handled);
        // The command counts as handled although its handler fails: the failure comes later, in
        // the spawned task, and is seen only in the log.
        EXPECT_TRUE(*handled);
        // Long enough on the manual clock for the wait for a ready recorder to time out; the other
        // cases need none of it.
        settle(std::chrono::seconds(6));
        // The count takes in failures with any text, and the next check asks for the expected one,
        // so together they allow exactly one error and the right one.
        EXPECT_EQ(logs.matching("Failed to dispatch command: ").size(), 1u);
        EXPECT_TRUE(logs.contains(Level::Error, command::kLogTarget, std::string("Failed to dispatch command: ") + c.error));
        // A failed start leaves no half-made take, and a stop without an active take sends neither
        // the clearing nor the preview.
        EXPECT_TRUE(tapped().empty());
        EXPECT_TRUE(recording_requests().empty());
    }
}

}  // namespace
