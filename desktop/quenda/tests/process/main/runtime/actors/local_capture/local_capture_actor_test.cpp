// The local capture actor over real "local_capture" children (this program, with a synthetic
// camera beside the PulseAudio daemon's sine microphone and the Xvfb monitor), the real store
// and the real command actor: sessions reused, replaced, dropped, kept while recording, a
// killed child reported once and restarted; and the tables the actor decides with.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/log/log.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/testing/environment.hpp>
#include <quenda/store/model/services.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/test_parent.hpp>

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace store = quenda::store;
namespace ipc = quenda::ipc;
namespace lc = quenda::process::main::runtime::actors::local_capture;
using Status = store::LocalCaptureStatus;
namespace K = store::variants::CommandKind;

namespace {

using capture_rig::kCameraId;
using capture_rig::kMicrophoneId;
using capture_rig::log_count;
using capture_rig::log_text;

// The spec carries no configuration. That matters for matching: a session compares whole specs, so
// a source captured this way does not serve a request for the same id with a configuration.
store::SourceSpec spec(std::string id) { return store::SourceSpec{std::move(id), std::nullopt}; }


// It is a coroutine although it awaits nothing, so that the manager is started from within the
// runtime that block_on drives.
rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_ipc() {
    co_return ipc::IpcManager::start(ipc::IpcAddress::name("test-capture-actors.sock"));
}

// ---------------------------------------------------------------- tables

TEST(CaptureTables, ErrorsAreRecordedWithTheirCategory) {
    using E = store::LocalCaptureError;
    using C = store::CaptureErrorCategory;
    // Errors with a category of their own map to it, sometimes under another name. The rest become
    // Other with a text: a stream error is written as its name with the code in parentheses, so
    // -3801 gives "MacSCKStreamError(-3801)", while kOther passes its text on bare.
    const std::vector<std::pair<E, C>> cases = {
        {E{E::SourceNotFound{}}, C{C::SourceNotFound{}}},
        {E{E::Disconnected{}}, C{C::Disconnected{}}},
        {E{E::InitializationSourceTimeout{}}, C{C::InitializationTimeout{}}},
        {E{E::ReadySourcePacketTimeout{}}, C{C::CaptureTimeout{}}},
        {E{E::MacSCKTimeout{}}, C{C::SCKTimeout{}}},
        {E::make<E::kMacSCKStreamError>(-3801), C{C::Other{"MacSCKStreamError(-3801)"}}},
        {E::make<E::kOther>("no device"), C{C::Other{"no device"}}},
    };
    for (const auto& [error, category] : cases) EXPECT_EQ(lc::capture_error_category(error), category);
}

// A session over a and b serves a request when each requested spec equals one of its own. Order
// does not matter, an empty list is served trivially, and requests that name no sources fit,
// except Restart, which is refused whatever the session captures.
TEST(CaptureTables, SessionsServeRequestsWhoseSourcesTheyCapture) {
    lc::SessionDescriptor descriptor{{spec("a"), spec("b")}, {}, std::nullopt, false};
    // This shares its id with a captured source but adds a configuration, so the row that uses it
    // expects false: an equal id alone is not enough.
    const store::SourceSpec camera{"a", store::SourceConfiguration{store::SourceConfiguration::Camera{640, 480, 30.0}}};
    struct Case {
        lc::LocalCaptureRequest request;
        bool compatible;
    };
    const std::vector<Case> cases = {
        {lc::requests::PrepareSources{{spec("a")}}, true},
        {lc::requests::PrepareSources{{}}, true},
        {lc::requests::StartPreview{{spec("b"), spec("a")}}, true},
        {lc::requests::StartPreview{{spec("a"), spec("c")}}, false},
        {lc::requests::PrepareSources{{camera}}, false},
        {lc::requests::StartRecording{{spec("a")}, {}}, true},
        {lc::requests::StartRecording{{spec("c")}, {}}, false},
        {lc::requests::StopPreview{}, true},
        {lc::requests::StopRecording{}, true},
        {lc::requests::PauseRecording{}, true},
        {lc::requests::ResumeRecording{}, true},
        {lc::requests::Restart{}, false},
    };
    // The rows have no names, so the index is printed to tell which one failed. The check does not
    // stop the loop, and one run shows every wrong row.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(lc::is_session_compatible(descriptor, cases[i].request), cases[i].compatible) << i;
}

TEST(CaptureTables, SpecsTravelInTheServiceForm) {
    using Out = store::LocalCaptureSourceConfiguration;
    // The size moves into a nested pair and the frame rate becomes a float, hence the expected
    // 29.97F for a stored 29.97.
    const store::SourceSpec camera{"cam", store::SourceConfiguration{store::SourceConfiguration::Camera{1280, 720, 29.97}}};
    EXPECT_EQ(lc::to_capture_request(camera),
              (store::LocalCaptureSourceSpecRequest{"cam", Out{Out::Camera{{1280, 720}, 29.97F}}}));
    // Four different numbers, so that two swapped fields of the region would show.
    const store::SourceSpec screen{
        "scr", store::SourceConfiguration{store::SourceConfiguration::Screen{store::ScreenRegion{1, 2, 3, 4}}}};
    EXPECT_EQ(lc::to_capture_request(screen),
              (store::LocalCaptureSourceSpecRequest{"scr", Out{Out::Screen{store::ScreenCaptureRegion{1, 2, 3, 4}}}}));
    // A missing configuration stays missing; no default is filled in for it.
    EXPECT_EQ(lc::to_capture_request(spec("mic")), (store::LocalCaptureSourceSpecRequest{"mic", std::nullopt}));

    // Two of the flags are switched on and the overlay is left alone. With the overlay expected
    // false between two true ones, a flag copied into its neighbour's place fails the test.
    lc::LocalCaptureSettings settings;
    settings.preserve_original_cursor = true;
    settings.enable_bluetooth_microphone_sync_adjustment = true;
    settings.sync_adjustments = {{"mic", 120}};
    const auto args = lc::local_capture_args({camera, spec("mic")}, settings);
    EXPECT_EQ(args.sources.size(), 2u);
    // Nothing in the settings above chooses the queue, so this is what the conversion supplies
    // itself.
    EXPECT_EQ(args.queue_configuration, store::LocalCaptureQueueConfiguration::Balanced);
    EXPECT_TRUE(args.preserve_original_cursor);
    EXPECT_FALSE(args.show_screen_capture_overlay);
    EXPECT_TRUE(args.enable_bluetooth_microphone_sync_adjustment);
    EXPECT_EQ(args.sync_adjustments, (std::vector<store::LocalCaptureSyncAdjustmentRequest>{{"mic", 120}}));
}

// ---------------------------------------------------------------- sessions over real children

rt::Task<lc::LocalCaptureActorHandle> start_actors(ipc::IpcManagerHandle ipc, capture_rig::CommandRig* rig) {
    // The two actors refer to each other: the capture actor is given the rig's command sender, and
    // the rig the capture actor's handle. The handle is therefore stored in the rig before the rig
    // is started. The rig is held by pointer and has to outlive the actors.
    auto capture = lc::spawn_local_capture_actor(std::move(ipc), quenda::shared_pool::ConsumerPool::create(),
                                                 rig->store_manager, rig->sender());
    rig->local_capture = capture;
    rig->start();
    co_return capture;
}

// The next event that `want` accepts; nullopt when none came within a minute.
rt::Task<std::optional<lc::LocalCaptureEvent>> next_event(rt::broadcast::Receiver<lc::LocalCaptureEvent>* events,
                                                          bool (*want)(const lc::LocalCaptureEvent&)) {
    // One timer serves the whole wait. Made inside the loop it would start again with each
    // unwanted event, and a steady run of audio levels could keep the wait going for ever.
    auto limit = rt::sleep(std::chrono::seconds(60));
    for (;;) {
        auto next = events->recv();
        // The event stands first and the timer second, so index 1 means that the minute has run
        // out.
        auto either = co_await rt::select_biased(next, limit);
        if (either.index() == 1) co_return std::nullopt;
        auto& got = std::get<0>(either);
        if (!got) {
            // A lagged receiver has lost some events but can still read later ones, so the wait
            // goes on. Any other error ends it with nullopt, since no more events will come.
            if (got.error().is_lagged()) continue;
            co_return std::nullopt;
        }
        // Events that do not match are consumed and gone. Waits made one after another therefore
        // check the order too: waiting for ended and then ready fails if the only ready came
        // before the ended.
        if (want(*got)) co_return std::move(*got);
    }
}

// The test gets the optional itself, because an empty status is an update in its own right. An
// event of another kind is never a match, not even for a test that accepts an empty status.
bool is_status(const lc::LocalCaptureEvent& event, bool (*test)(const std::optional<Status>&)) {
    const auto* update = std::get_if<lc::events::StatusUpdate>(&event);
    return update != nullptr && test(update->status);
}
bool ready(const lc::LocalCaptureEvent& event) {
    return is_status(event, [](const std::optional<Status>& s) { return s && s->is<Status::Ready>(); });
}
bool recording(const lc::LocalCaptureEvent& event) {
    return is_status(event, [](const std::optional<Status>& s) { return s && s->is<Status::Recording>(); });
}
// A status update without a status says that the session is gone. The optional is checked for
// being empty here, whereas the predicates above need a value before they look at its kind.
bool ended(const lc::LocalCaptureEvent& event) {
    return is_status(event, [](const std::optional<Status>& s) { return !s.has_value(); });
}
bool crashed(const lc::LocalCaptureEvent& event) { return std::holds_alternative<lc::events::ServiceCrashed>(event); }

// Each test gets a new fixture and with it its own runtime, store, actors and media directory. The
// log is not part of it, so tests that need an exact number of log lines take a count first and
// compare with that.
class CaptureSessions : public ::testing::Test {
protected:
    void SetUp() override {
        (void)capture_rig::xvfb();
        // A failed assertion leaves SetUp at once with capture_ still empty, which is how TearDown
        // knows that there is nothing to stop.
        ASSERT_TRUE(daemon_.ready());
        auto runtime = rt::Runtime::multi_thread(2, "capture-actors");
        ASSERT_TRUE(runtime);
        runtime_.emplace(std::move(*runtime));
        auto manager = runtime_->block_on(start_ipc());
        ASSERT_TRUE(manager) << manager.error().detailed();
        capture_.emplace(runtime_->block_on(start_actors(*manager, &rig_)));
        // The subscription is made before a test can send its first request, because a broadcast
        // receiver sees only what is sent after it was created.
        events_.emplace(capture_->subscribe());
        ipc_ = std::move(*manager);
    }

    // The capture actor is stopped before the rig whose command sender it holds. A test may have
    // shut the actor down itself, so this can be the second shutdown of the same handle.
    void TearDown() override {
        if (capture_) {
            runtime_->block_on(capture_->shutdown());
            runtime_->block_on(rig_.stop());
            // The released session's child is stopped in the background.
            EXPECT_TRUE(no_child_left());
        }
    }

    // Looks up to 600 times with 50 ms between, about 30 s, because a child may end some time
    // after the request that released it.
    bool no_child_left() {
        for (int i = 0; i < 600; ++i) {
            if (!quenda::testing::child_with("local_capture")) return true;
            runtime_->block_on(capture_rig::nap(std::chrono::milliseconds(50)));
        }
        return false;
    }

    template <class T>
    T run(rt::Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

    // Gives nullopt when the event did not come, so callers assert on the result before they use
    // the event in it.
    std::optional<lc::LocalCaptureEvent> wait(bool (*want)(const lc::LocalCaptureEvent&)) {
        return run(next_event(&*events_, want));
    }

    // Waits until the actor has handled everything queued so far (a request queued behind
    // them and a store read after it).
    template <class Pred>
    bool eventually(Pred pred) {
        // Polls on the test's thread for about 30 s (600 looks, 50 ms apart). The first look comes
        // before the first nap, so a state already reached costs no time.
        for (int i = 0; i < 600; ++i) {
            if (pred()) return true;
            run(capture_rig::nap(std::chrono::milliseconds(50)));
        }
        return false;
    }

    // Returns a copy, so the read guard is released at the end of the statement and the actors can
    // write to the store while the test inspects the result.
    store::Capture capture_state() const { return rig_.store_manager.store()->blocking_read()->root.capture; }

    std::string monitor() const { return capture_rig::kMonitorId; }

    // Members are destroyed in reverse order, so the declaration order matters: the receiver, the
    // handles and the rig go before the runtime they work on, and the sound daemon goes last.
    quenda::testing::PulseDaemon daemon_;
    std::optional<rt::Runtime> runtime_;
    std::optional<ipc::IpcManagerHandle> ipc_;
    capture_rig::CommandRig rig_{store::StoreManager(store::testing::fixed_environment())};
    std::optional<lc::LocalCaptureActorHandle> capture_;
    std::optional<rt::broadcast::Receiver<lc::LocalCaptureEvent>> events_;
    quenda::testing::TempDir medias_;
};

TEST_F(CaptureSessions, PreviewsShareOneChildThatGrowsByReplacementAndIsDroppedWhenUnused) {
    const std::size_t spawned_before = log_count("Starting new local capture session");
    // The opening bracket followed by a spec matches only a list that is not empty, so this counts
    // the lines in which a session has something to preview.
    const std::size_t previewing_before = log_count("previewed_sources: [SourceSpec");
    ASSERT_TRUE(run(capture_->start_preview({spec(kCameraId), spec(kMicrophoneId)})));
    ASSERT_TRUE(wait(&ready));
    // The status event and the store's list of ready sources are updated separately. The ready
    // event does not promise that the list is complete, so the list is polled.
    ASSERT_TRUE(eventually([&] { return capture_state().ready_sources.size() == 2; }));
    EXPECT_EQ(log_count("Starting new local capture session"), spawned_before + 1);

    // A prepare of one captured source keeps the session and both previews.
    ASSERT_TRUE(run(capture_->prepare_sources({spec(kCameraId)})));
    // This line shows that the prepare request has been handled. Checked earlier, an unchanged
    // number of started sessions would prove nothing.
    ASSERT_TRUE(eventually([&] {
        return log_count("Existing local capture session is compatible, preserving the current one") >= 1;
    }));
    EXPECT_EQ(log_count("Starting new local capture session"), spawned_before + 1);

    // A third source ends the child first (an empty status between), then starts one for all.
    ASSERT_TRUE(run(capture_->start_preview({spec(kCameraId), spec(kMicrophoneId), spec(monitor())})));
    // The order of these two waits is the check. Had the new child become ready before the old
    // session ended, the first wait would have consumed that event and the second would time out.
    ASSERT_TRUE(wait(&ended));
    ASSERT_TRUE(wait(&ready));
    EXPECT_EQ(log_count("Starting new local capture session"), spawned_before + 2);
    // The new session previews all three (the log keeps its quotes escaped).
    EXPECT_EQ(log_count("previewed_sources: [SourceSpec"), previewing_before + 2);
    // The count goes from 2 to 3, so the sources captured before the replacement have to become
    // ready again in the new child.
    ASSERT_TRUE(eventually([&] { return capture_state().ready_sources.size() == 3; }));

    ASSERT_TRUE(run(capture_->stop_preview()));
    ASSERT_TRUE(wait(&ended));
    EXPECT_GE(log_count("Dropping expired local capture session"), 1u);
    EXPECT_TRUE(no_child_left());
}

TEST_F(CaptureSessions, ARecordingNobodyPreviewsIsKeptUntilItStops) {
    store::LocalCaptureRecordingOptions options;
    options.context = {"project", "scene", "take"};
    // The destination is found in two steps: the source id leads to a media id, and the media id
    // to a path. Both maps need an entry for a source that is to be recorded.
    options.destination_ids.insert_or_assign(kMicrophoneId, "m-microphone");
    options.destination_paths.insert_or_assign("m-microphone", medias_.path() / "microphone.wav");
    ASSERT_TRUE(run(capture_->start_recording({spec(kMicrophoneId)}, options)));
    ASSERT_TRUE(wait(&recording));
    // No preview was requested in this test, so the recording alone keeps the child alive.
    EXPECT_TRUE(quenda::testing::child_with("local_capture"));
    ASSERT_TRUE(run(capture_->stop_recording()));
    // A stopped recording puts the session back to Ready instead of ending it. The file is looked
    // for only after this status.
    ASSERT_TRUE(wait(&ready));
    EXPECT_TRUE(fs::exists(medias_.path() / "microphone.wav"));
    // Stopped and previewed by nobody, the session goes at the next request.
    ASSERT_TRUE(run(capture_->stop_preview()));
    ASSERT_TRUE(wait(&ended));
    EXPECT_TRUE(no_child_left());
}

// The quit stops the actor 2 s into a take, while the daemon's sine source still holds the last
// second or so of its sound: the stop returns once the child has ended the take and finished
// its files (the runtime's end, which would end the child, may follow at once), the sound as
// long as the screen's picture.
TEST_F(CaptureSessions, AStopDuringATakeWaitsUntilItsChildHasFinishedTheFiles) {
    store::LocalCaptureRecordingOptions options;
    options.context = {"project", "scene", "take"};
    options.destination_ids.insert_or_assign(monitor(), "m-screen");
    options.destination_ids.insert_or_assign(kMicrophoneId, "m-microphone");
    options.destination_paths.insert_or_assign("m-screen", medias_.path() / "screen.mp4");
    options.destination_paths.insert_or_assign("m-microphone", medias_.path() / "microphone.wav");
    ASSERT_TRUE(run(capture_->start_recording({spec(monitor()), spec(kMicrophoneId)}, options)));
    ASSERT_TRUE(wait(&recording));
    run(capture_rig::nap(std::chrono::seconds(2)));
    run(capture_->shutdown());
    // Looked at once and not polled: a poll would also pass if the child ended a little after the
    // shutdown returned, which is the very case to catch.
    EXPECT_FALSE(quenda::testing::child_with("local_capture")) << "the stop returned before the child ended";
    // std::stod throws when the probe yields no number, so a file without a readable duration
    // fails the test instead of counting as zero.
    const auto duration = [&](const char* name) {
        return std::stod(quenda::media_testing::probe_format_entry(medias_.path() / name, "duration"));
    };
    const double screen = duration("screen.mp4");
    // The take ran for about 2 s; the bound leaves half a second for a slow start of the picture.
    // The sound must then match the picture's length within 50 ms, so a lost tail of a second
    // would fail.
    EXPECT_GT(screen, 1.5);
    EXPECT_NEAR(duration("microphone.wav"), screen, 0.05);
}

TEST_F(CaptureSessions, TimingSettingsReachANewChildOnceStored) {
    ASSERT_TRUE(run(capture_->start_preview({spec(kMicrophoneId)})));
    ASSERT_TRUE(wait(&ready));
    const std::size_t spawned = log_count("Starting new local capture session");
    const std::size_t restarts = log_count("Restarting local capture actor to apply source sync adjustment");
    const std::size_t bluetooth = log_count("Restarting local capture actor to apply bluetooth microphone sync adjustment");
    // The setting goes in as a command, not through the capture handle, so this covers the way
    // from the stored setting to the restarted child.
    ASSERT_TRUE(rig_.sender().try_send(store::GenericCommand{
        .kind = K::SettingsSourceSyncAdjustmentsAdd{store::SettingsSourceSyncAdjustment{kMicrophoneId, "Sine", 120}}}));
    ASSERT_TRUE(wait(&ended));
    ASSERT_TRUE(wait(&ready));
    EXPECT_EQ(log_count("Restarting local capture actor to apply source sync adjustment"), restarts + 1);
    EXPECT_EQ(log_count("Starting new local capture session"), spawned + 1);
    // The new child was given the stored adjustment: it reports it back into the store.
    const std::vector<store::CaptureSyncAdjustment> applied{
        {kMicrophoneId, 120, store::CaptureSyncAdjustmentReason::Explicit}};
    // Polled, because the child's report reaches the store separately from the ready status
    // awaited above.
    EXPECT_TRUE(eventually([&] { return capture_state().sync_adjustments == applied; }));

    ASSERT_TRUE(rig_.sender().try_send(
        store::GenericCommand{.kind = K::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate{false}}));
    ASSERT_TRUE(wait(&ended));
    ASSERT_TRUE(wait(&ready));
    EXPECT_EQ(log_count("Restarting local capture actor to apply bluetooth microphone sync adjustment"), bluetooth + 1);
    // The count was taken with the first child already running, so 2 means one new session for
    // each of the two settings.
    EXPECT_EQ(log_count("Starting new local capture session"), spawned + 2);
}

TEST_F(CaptureSessions, ControlsWithoutASessionWarnAndRestartNeedsOne) {
    // True here says only that the actor took the request. That there was no session to act on
    // shows up as a warning in the log.
    ASSERT_TRUE(run(capture_->stop_recording()));
    ASSERT_TRUE(run(capture_->pause_recording()));
    ASSERT_TRUE(run(capture_->resume_recording()));
    ASSERT_TRUE(run(capture_->restart()));
    // The restart was queued last and requests are handled in order. Once its line is in the log,
    // the three warnings before it must be there too, so they are checked without polling.
    ASSERT_TRUE(eventually([&] {
        return log_count("Can't restart session after crash, no previous session found") >= 1;
    }));
    EXPECT_GE(log_count("Requested to stop recording, but no session is running"), 1u);
    EXPECT_GE(log_count("Requested to pause recording, but no session is running"), 1u);
    EXPECT_GE(log_count("Requested to resume recording, but no session is running"), 1u);
    EXPECT_FALSE(quenda::testing::child_with("local_capture"));
}

TEST_F(CaptureSessions, ARecordingSessionIsKeptAndAKilledOneIsReportedOnceAndRestarted) {
    const std::size_t refused_before = log_count("Can't terminate a busy session that is still going");
    const std::size_t missing_before = log_count("Can't start recording, session does not have the required sources");
    const std::size_t crashes_before = log_count("Local capture preview service crashed");
    const std::size_t spawned_before = log_count("Starting new local capture session");
    ASSERT_TRUE(run(capture_->start_preview({spec(kCameraId), spec(kMicrophoneId)})));
    ASSERT_TRUE(wait(&ready));

    store::LocalCaptureRecordingOptions options;
    options.context = {"project", "scene", "take"};
    // Only the camera gets a destination, though the session captures the microphone as well: a
    // recording may use a part of the session's sources.
    options.destination_ids.insert_or_assign(kCameraId, "m-camera");
    options.destination_paths.insert_or_assign("m-camera", medias_.path() / "camera.mp4");
    ASSERT_TRUE(run(capture_->start_recording({spec(kCameraId)}, options)));
    ASSERT_TRUE(wait(&recording));

    // Recording: no preview keeps it, yet it stays; a restart is refused; a source it lacks
    // cannot be recorded.
    ASSERT_TRUE(run(capture_->stop_preview()));
    ASSERT_TRUE(run(capture_->restart()));
    ASSERT_TRUE(run(capture_->start_recording({spec(monitor())}, options)));
    // The refused recording is the last of the three requests, so its line means that the stop and
    // the restart have been handled as well.
    ASSERT_TRUE(eventually([&] {
        return log_count("Can't start recording, session does not have the required sources") == missing_before + 1;
    }));
    // Exactly one more: the restart is refused with this line, while the stopped preview leaves
    // the busy session alone with a different one.
    EXPECT_EQ(log_count("Can't terminate a busy session that is still going"), refused_before + 1);
    EXPECT_GE(log_count("Local capture session is busy, not dropping"), 1u);
    // Previews asked again while it records are only noted.
    ASSERT_TRUE(run(capture_->start_preview({spec(kCameraId), spec(kMicrophoneId)})));
    const auto child = quenda::testing::child_with("local_capture");
    ASSERT_TRUE(child);

    // A kill is reported once: the event and one error in the store.
    ::kill(*child, SIGKILL);
    ASSERT_TRUE(wait(&crashed));
    // The event can arrive before the store has the error, so the store is polled.
    ASSERT_TRUE(eventually([&] { return !capture_state().errors.empty(); }));
    const auto errors = capture_state().errors;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().category, store::CaptureErrorCategory{store::CaptureErrorCategory::ServiceCrashed{}});
    // A crash concerns the whole child and not one source, so the error names none.
    EXPECT_FALSE(errors.front().source_id);
    EXPECT_EQ(log_count("Local capture preview service crashed"), crashes_before + 1);

    // The page's restart brings the sources back in a new child (the store's capture state
    // reset).
    ASSERT_TRUE(rig_.sender().try_send(store::GenericCommand{.kind = K::RequestCaptureRestart{}}));
    ASSERT_TRUE(wait(&ready));
    // Two sessions since the start of the test: the first preview and this restart.
    EXPECT_EQ(log_count("Starting new local capture session"), spawned_before + 2);
    ASSERT_TRUE(eventually([&] { return capture_state().errors.empty() && capture_state().ready_sources.size() == 2; }));
    // Counted again after the restart, so that a second report of the same crash arriving late
    // would still be noticed.
    EXPECT_EQ(log_count("Local capture preview service crashed"), crashes_before + 1);
}

// ---------------------------------------------------------------- the child's messages

using Message = store::LocalCaptureServiceMessage;

bool level_of(const lc::LocalCaptureEvent& event, const char* source) {
    const auto* level = std::get_if<lc::events::AudioLevel>(&event);
    return level != nullptr && level->source == source;
}
// A level that marks where a run of injected messages ends.
bool marker(const lc::LocalCaptureEvent& event) { return level_of(event, "marker"); }
bool error_packet(const lc::LocalCaptureEvent& event) { return std::holds_alternative<lc::events::ErrorPacket>(event); }
// Accepts the frame as well as the marker, to prove that a frame was not passed on. Messages are
// handled in order, so if the marker is the first of the two to arrive, the frame injected before
// it produced no event.
bool frame_or_marker(const lc::LocalCaptureEvent& event) {
    return marker(event) || std::holds_alternative<lc::events::PreviewVideoSample>(event);
}
// The same method for a status that must not be passed on.
bool status_or_marker(const lc::LocalCaptureEvent& event) {
    return marker(event) || std::holds_alternative<lc::events::StatusUpdate>(event);
}

// Puts service messages straight into the actor's request queue, so a test can choose the message
// and the session number without a child having to produce them.
class ServiceMessages : public CaptureSessions {
protected:
    // As the forwarding task of session `session` would queue it.
    void inject(std::uint64_t session, Message message) {
        lc::LocalCaptureRequest request{lc::requests::ServiceMessage{session, std::move(message)}};
        // This waits until the message is queued, not until it is handled, so tests follow it with
        // a wait for the result. A failed assertion leaves only this helper; the test itself runs
        // on.
        ASSERT_TRUE(run(quenda::process::main::runtime::actors::queue_request(capture_->requests, std::move(request))));
    }
    void inject_marker(std::uint64_t session = 0) { inject(session, Message::AudioLevelUpdate{"marker", 0.5F, -6.0F}); }
};

TEST_F(ServiceMessages, EachBecomesItsEventOrItsCommand) {
    using E = store::LocalCaptureError;
    using C = store::CaptureErrorCategory;
    // No session has been started in this test, yet the message takes effect: a ready source is
    // stored without a running session.
    inject(0, Message::SourceReady{"ready-source"});
    ASSERT_TRUE(eventually([&] { return capture_state().ready_sources == std::vector<std::string>{"ready-source"}; }));

    // Errors: the event, then the error in the store with its category and source.
    struct ErrorCase {
        std::optional<std::string> source;
        E error;
        store::CaptureError stored;
    };
    const std::vector<ErrorCase> errors = {
        {"camera", E{E::ReadySourcePacketTimeout{}}, {C{C::CaptureTimeout{}}, "camera"}},
        {std::nullopt, E::make<E::kOther>("device lost"), {C{C::Other{"device lost"}}, std::nullopt}},
    };
    // Grows by one with each case and is compared as a whole, so a lost, doubled or reordered
    // error fails as well as a wrong one.
    std::vector<store::CaptureError> expected;
    for (const ErrorCase& c : errors) {
        inject(0, Message::ErrorPacket{c.source, c.error});
        const auto event = wait(&error_packet);
        ASSERT_TRUE(event);
        const auto& packet = std::get<lc::events::ErrorPacket>(*event);
        EXPECT_EQ(packet.source, c.source);
        EXPECT_EQ(*packet.error, c.error);
        expected.push_back(c.stored);
        ASSERT_TRUE(eventually([&] { return capture_state().errors == expected; }));
    }

    inject(0, Message::AudioLevelUpdate{"sine", 0.25F, -12.0F});
    const auto level = wait([](const lc::LocalCaptureEvent& event) { return level_of(event, "sine"); });
    ASSERT_TRUE(level);
    // Equality is fine for this float: 0.25 has an exact binary form and the value is passed on
    // without arithmetic.
    EXPECT_EQ(std::get<lc::events::AudioLevel>(*level).current_peak, 0.25F);

    // Adjustments replace the stored list, an empty one too.
    inject(0, Message::SyncAdjustmentUpdated{{{"sine", 80, store::LocalCaptureSyncAdjustmentReason::Bluetooth}}});
    const std::vector<store::CaptureSyncAdjustment> bluetooth{
        {"sine", 80, store::CaptureSyncAdjustmentReason::Bluetooth}};
    ASSERT_TRUE(eventually([&] { return capture_state().sync_adjustments == bluetooth; }));
    // An empty list has to clear the entry stored just before; if it were taken for "no change",
    // the 80 would remain.
    inject(0, Message::SyncAdjustmentUpdated{{}});
    ASSERT_TRUE(eventually([&] { return capture_state().sync_adjustments.empty(); }));

    // A frame whose buffer cannot be opened is warned about and goes no further.
    const std::size_t warned = log_count("Failed to deserialize video packet from local capture preview actor");
    quenda::shared_pool::VideoSamplePacket packet;
    packet.width = 2;
    packet.height = 2;
    // The sizes agree with each other: 2 pixels of 4 bytes make rows of 8, and 2 rows make 16.
    // What fails is opening the buffer by its name.
    packet.data.value = quenda::shared_pool::SharedSampleData{
        quenda::shared_pool::VideoSampleFormat::BGRA, {"nowhere", 16, 0, 1}, {{0, 16, 8}}};
    inject(0, Message::PreviewVideoPacket{"camera", std::move(packet)});
    inject_marker();
    const auto next = wait(&frame_or_marker);
    ASSERT_TRUE(next);
    EXPECT_TRUE(marker(*next));
    EXPECT_EQ(log_count("Failed to deserialize video packet from local capture preview actor"), warned + 1);
}

TEST_F(ServiceMessages, AnErrorNobodyListensToFailsAndIsNotRecorded) {
    const std::size_t failed = log_count("Failed to forward error packet to event channel: ");
    // This drops the test's receiver, so sending the event fails. The store's error is written
    // only after a successful send, which is why the list stays empty below.
    events_.reset();
    inject(0, Message::ErrorPacket{"camera", store::LocalCaptureError{store::LocalCaptureError::Disconnected{}}});
    ASSERT_TRUE(eventually([&] { return log_count("Failed to forward error packet to event channel: ") == failed + 1; }));
    EXPECT_TRUE(capture_state().errors.empty());
}

TEST_F(ServiceMessages, AReplacedSessionsLateStatusChangesNothing) {
    ASSERT_TRUE(run(capture_->start_preview({spec(kMicrophoneId)})));
    ASSERT_TRUE(wait(&ready));
    // The running session lacks the camera, so it is replaced. That leaves an ended first session
    // whose number a late message can carry.
    ASSERT_TRUE(run(capture_->start_preview({spec(kMicrophoneId), spec(kCameraId)})));
    ASSERT_TRUE(wait(&ended));
    ASSERT_TRUE(wait(&ready));
    // The first session's child says it records, too late: no event, and the second session
    // is still the Ready one that nobody previews once the preview stops.
    const std::size_t ignored = log_count("Ignoring status update of a replaced local capture session");
    inject(1, Message::StatusUpdate{Status{Status::Recording{3.0}}});
    // The marker carries session 0, not the number of a running session, and still becomes an
    // event: audio levels are not tied to a session as status updates are.
    inject_marker();
    const auto next = wait(&status_or_marker);
    ASSERT_TRUE(next);
    EXPECT_TRUE(marker(*next));
    EXPECT_EQ(log_count("Ignoring status update of a replaced local capture session"), ignored + 1);
    ASSERT_TRUE(run(capture_->stop_preview()));
    // This also shows that the late status was not kept. Had the second session been taken for a
    // recording one, it would count as busy, stay after the stop, and this wait would time out.
    ASSERT_TRUE(wait(&ended));
    EXPECT_TRUE(no_child_left());
}

TEST_F(CaptureSessions, APreviewOfAnUnknownSourceRecordsItAsNotFound) {
    ASSERT_TRUE(run(capture_->start_preview({spec(kMicrophoneId), spec("no-such-source")})));
    const store::CaptureError not_found{store::CaptureErrorCategory{store::CaptureErrorCategory::SourceNotFound{}},
                                        "no-such-source"};
    // Counts this one error instead of comparing the whole list, so other errors in the store do
    // not disturb the check, while a doubled one does not pass.
    ASSERT_TRUE(eventually([&] { return std::ranges::count(capture_state().errors, not_found) == 1; }));
}

}  // namespace

int main(int argc, char** argv) {
    // The capture children are this same program started with other arguments, so this comes
    // first: a child must not run the tests. A negative result means that the process is not a
    // child; otherwise it is the exit code.
    if (const int child = capture_rig::run_child(argc, argv); child >= 0) return child;
    return service_rig::run_test_parent(argc, argv, "capture-actors-test", capture_rig::log_root);
}
