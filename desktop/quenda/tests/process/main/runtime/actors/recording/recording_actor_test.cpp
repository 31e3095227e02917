// The recording actor: its countdown on the manual clock, the capture actor's events turned
// into store commands, the requests it hands to the capture actor, and its answer to capture
// errors and to a crash of the capture child.

#include "recording_fixture.hpp"

#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/services_describe.hpp>

namespace {

using namespace quenda::recording_testing;
namespace store = quenda::store;
namespace rt = quenda::rt;
using quenda::log::Level;
namespace events = lc::events;

// The log target the checks name. A contains check also fixes level and target; a matching check
// gives a piece of the text and is used for counting.
constexpr auto kTarget = recording::kLogTarget;

// ---------------------------------------------------------------- countdown

class Countdown : public RecordingTest {
protected:
    // The numbers the countdown showed, in order (none as 0), and how many starts it asked.
    struct Shown {
        std::vector<std::int32_t> numbers;
        std::size_t starts = 0;
        // True when the latest countdown update before the start was a none. A start in a batch
        // without any update leaves it false.
        bool start_after_clear = false;
    };
    // Reading takes the commands off the tap, so each call reports what came since the last one: 3
    // right after the start, then 2 and 1 from a later call. Keep the result in a variable when
    // several fields are checked.
    Shown shown() {
        Shown out;
        bool cleared = false;
        for (const auto& command : tapped()) {
            if (const auto* update = as<K::RecorderCountdownUpdate>(command)) {
                out.numbers.push_back(update->countdown.value_or(0));
                // Follows the latest update, so a number shown after a clear sets it back to
                // false.
                cleared = !update->countdown;
            } else if (command.kind.is<K::RequestRecorderStartRecording>()) {
                ++out.starts;
                out.start_after_clear = cleared;
            } else {
                // Not fatal: the loop goes on, but a test whose actor sends any other command
                // fails here.
                ADD_FAILURE() << "unexpected " << store::command_name(command.kind);
            }
        }
        return out;
    }

    // The sound actor's countdown: its tick channel, taken from the queue.
    std::optional<se::TickReceiver> countdown_sound() {
        // Takes the request off the queue, so a second call gives nullopt unless another countdown
        // asked for a sound.
        auto request = sound_queue.second.try_recv();
        if (!request) return std::nullopt;
        // The test now owns the receiving end and has to keep it for as long as it wants to count
        // ticks. std::get throws if the request is of another kind.
        return std::move(std::get<se::StartCountdownSound>(*request).ticks);
    }
    // Empties the channel while counting, so the result is the ticks since the previous call.
    static std::size_t ticks(se::TickReceiver& receiver) {
        std::size_t count = 0;
        while (receiver.try_recv()) ++count;
        return count;
    }
};

// The time line the other countdown tests build on: 3 at 0 s, 2 at 1 s, 1 at 2 s, then the clear
// and the start at 3 s. The first number needs no clock step, as call settles after the reply.
TEST_F(Countdown, AReadyRecorderCountsThreeTwoOneWithATickEachThenAsksForTheStart) {
    call(handle->start_countdown());
    EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Waiting for recorder to be ready..."));
    auto sound = countdown_sound();
    ASSERT_TRUE(sound);
    EXPECT_EQ(shown().numbers, std::vector<std::int32_t>{3});

    // At 2.5 s the numbers 2 and 1 have come and the third second is still running. The three
    // ticks include the one that went with the 3.
    settle(std::chrono::milliseconds(2500));
    EXPECT_EQ(shown().numbers, (std::vector<std::int32_t>{2, 1}));
    EXPECT_EQ(ticks(*sound), 3u);
    for (const char* line : {"Recording starting in 3 seconds...", "Recording starting in 2 seconds...",
                             "Recording starting in 1 seconds..."})
        EXPECT_TRUE(logs.contains(Level::Info, kTarget, line)) << line;

    // The third second ends 3 s after the first number: the number goes, the start follows.
    settle(std::chrono::milliseconds(600));
    const Shown last = shown();
    EXPECT_EQ(last.numbers, std::vector<std::int32_t>{0});
    EXPECT_EQ(last.starts, 1u);
    EXPECT_TRUE(last.start_after_clear);
    // The countdown let go of its sound.
    EXPECT_FALSE(sound->try_recv().has_value());
    // Well past the end, nothing may trail behind: no second clear and no second start.
    settle(std::chrono::seconds(5));
    EXPECT_TRUE(tapped().empty());
}

// The wait for readiness is bounded. After it the task gives up with one log line, no number, no
// start and no request to the sound actor.
TEST_F(Countdown, ARecorderStillInitializingAfterThreeSecondsShowsNothing) {
    set_status(store::RecorderStatus::Initializing{});
    call(handle->start_countdown());
    settle(std::chrono::seconds(4));
    EXPECT_EQ(logs.matching("Recorder not ready, cannot start countdown").size(), 1u);
    EXPECT_TRUE(tapped().empty());
    EXPECT_FALSE(countdown_sound());
    // The lock went with the task: the next countdown runs.
    set_status(store::RecorderStatus::Ready{});
    call(handle->start_countdown());
    settle(std::chrono::seconds(4));
    // One read covers the whole second run. set_status writes the store directly and so puts
    // nothing on the tap.
    EXPECT_EQ(shown().numbers, (std::vector<std::int32_t>{3, 2, 1, 0}));
}

// Two clears are expected, one from the cancel at 1.5 s and one from the task when its sleep ends
// at 2 s. What must not appear is the 1 or a start.
TEST_F(Countdown, ACancelDuringTheSecondSleepEndsItBeforeTheOne) {
    call(handle->start_countdown());
    settle(std::chrono::milliseconds(1500));  // 3 and 2 shown, inside the second sleep
    EXPECT_EQ(shown().numbers, (std::vector<std::int32_t>{3, 2}));
    call(handle->cancel_countdown());
    // The actor clears the number at once; the task sees the token after its sleep.
    EXPECT_EQ(shown().numbers, std::vector<std::int32_t>{0});
    // Brings the clock to 3.5 s, past the moment an uncancelled countdown would have asked for the
    // start.
    settle(std::chrono::seconds(2));
    const Shown rest = shown();
    EXPECT_EQ(rest.numbers, std::vector<std::int32_t>{0});
    EXPECT_EQ(rest.starts, 0u);
    EXPECT_EQ(logs.matching("Countdown cancelled, skipping").size(), 1u);

    // A second cancel finds no countdown.
    call(handle->cancel_countdown());
    // Having nothing to cancel is a warning, not an error: call asserts that the operation
    // returned success.
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "Countdown cancellation requested but no cancellation token found"));
    EXPECT_TRUE(tapped().empty());
}

// The skip itself sends the clear and the start, in that order. The task, still asleep, wakes
// later, clears once more and must not ask for a second start.
TEST_F(Countdown, ASkipClearsTheNumberAndStartsOnceTheTaskDoesNot) {
    call(handle->start_countdown());
    EXPECT_EQ(shown().numbers, std::vector<std::int32_t>{3});
    call(handle->skip_countdown());
    const Shown skipped = shown();
    EXPECT_EQ(skipped.numbers, std::vector<std::int32_t>{0});
    EXPECT_EQ(skipped.starts, 1u);
    EXPECT_TRUE(skipped.start_after_clear);
    settle(std::chrono::seconds(4));
    const Shown rest = shown();
    EXPECT_EQ(rest.numbers, std::vector<std::int32_t>{0});
    EXPECT_EQ(rest.starts, 0u);
    call(handle->skip_countdown());
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "Skip countdown requested but no cancellation token found"));
}

// The refused call still returns success and is only logged. Two countdowns side by side would
// show numbers twice and ask for two starts, which the full sequence below rules out.
TEST_F(Countdown, AStartWhileOneRunsIsRefusedAndTheRunningOneGoesOn) {
    call(handle->start_countdown());
    settle(std::chrono::milliseconds(500));
    call(handle->start_countdown());
    EXPECT_EQ(logs.matching("Countdown already in progress, skipping").size(), 1u);
    settle(std::chrono::seconds(4));
    const Shown all = shown();
    EXPECT_EQ(all.numbers, (std::vector<std::int32_t>{3, 2, 1, 0}));
    EXPECT_EQ(all.starts, 1u);
}

TEST_F(Countdown, WithoutTheSoundActorItRunsSilently) {
    // Assigning over the receiver destroys the one the actor's handle sends to, so its requests
    // fail. The new receiver belongs to an unrelated channel.
    sound_queue.second = rt::mpsc::channel<se::SoundEffectRequest>(1).second;  // the actor is gone
    call(handle->start_countdown());
    settle(std::chrono::seconds(4));
    // The failure is reported once, when the sound is asked for, and not again for each tick.
    EXPECT_EQ(logs.matching("Failed to start countdown sound: ").size(), 1u);
    EXPECT_TRUE(logs.matching("Failed to play countdown tick sound effect").empty());
    const Shown all = shown();
    EXPECT_EQ(all.numbers, (std::vector<std::int32_t>{3, 2, 1, 0}));
    EXPECT_EQ(all.starts, 1u);
}

// ---------------------------------------------------------------- capture events

struct MediaCase {
    const char* name;
    // Written to the setting that decides whether the source's start offset is applied to the
    // clips.
    bool synchronize;
};

class Events : public RecordingTest {};

// With synchronization on, four commands: the offset for the project's clips first, then status,
// duration and audio stats for the medium. With it off, the last three alone.
TEST_F(Events, AFinalisedMediumBecomesItsCommandsInOrder) {
    for (const MediaCase c : {MediaCase{"sync on", true}, MediaCase{"sync off", false}}) {
        SCOPED_TRACE(c.name);
        // Without this the lines of the first pass could satisfy the checks of the second.
        logs.clear();
        // The actor is already running, so a changed setting has to take effect at the next event.
        manager.store()->blocking_write()->root.settings.use_source_timestamps_synchronization = c.synchronize;
        // The float values are exact in binary, so they compare equal to the literals expected
        // below after conversion.
        store::MediaUpdate update{"scr1", "m1", 0.25, 12.5, store::CaptureMediaAudioStats{-23.5F, 0.75F, -18.25F}};
        emit(events::MediasFinalized{{"p", "s1", "t1"}, {update}});
        const auto sent = tapped();
        std::vector<GenericCommand> expected;
        if (c.synchronize)
            expected.push_back({.kind = K::ClipStartOffsetUpdateAllForMedia{0.25, "m1"},
                                .scope = store::Scope(store::ProjectScope{"p"})});
        const store::Scope media = store::MediaScope{"p", "m1"};
        expected.push_back({.kind = K::MediaStatusUpdate{store::MediaStatus::Ready{}}, .scope = media});
        expected.push_back({.kind = K::MediaDurationUpdate{12.5}, .scope = media});
        expected.push_back(
            {.kind = K::MediaAudioStatsUpdate{store::MediaAudioStats{-23.5, 0.75, -18.25}}, .scope = media});
        // Comparing whole vectors fixes order, number and scope of the commands together.
        EXPECT_EQ(sent, expected);
        EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Received media offset 0.25 for media m1"));
        EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Received media duration 12.5 for media m1"));
        // The line has to be there exactly when synchronization is off. The received offset is
        // logged in both cases, used or not.
        EXPECT_EQ(logs.contains(Level::Info, kTarget,
                                "Not using source timestamp offset for sync as it's disabled in settings"),
                  !c.synchronize);
    }
    emit(events::MediasFinalized{{"p", "s1", "t1"}, {}});
    EXPECT_TRUE(tapped().empty());
}

TEST_F(Events, CaptureStatusesBecomeRecorderStatuses) {
    using S = store::LocalCaptureStatus;
    using R = store::RecorderStatus;
    // An absent status maps to Initializing, the same as an explicit one; the times of Recording
    // and Paused pass through unchanged.
    const std::pair<std::optional<S>, R> cases[] = {
        {S::Ready{}, R::Ready{}},
        {S::Recording{1.5}, R::Recording{1.5}},
        {S::Paused{2.25}, R::Paused{2.25}},
        {S::Initializing{}, R::Initializing{}},
        {std::nullopt, R::Initializing{}},  // the session ended
    };
    for (const auto& [status, expected] : cases) {
        emit(events::StatusUpdate{status});
        // One command for each event, with the default scope.
        EXPECT_EQ(tapped(), std::vector<GenericCommand>{{.kind = K::RecorderStatusUpdate{expected}}})
            << quenda::json::debug_text(expected);
    }
    // Audio levels make no store command.
    emit(events::AudioLevel{"mic1", 0.5F});
    EXPECT_TRUE(tapped().empty());
}

// ---------------------------------------------------------------- requests

TEST_F(Events, RequestsReachTheCaptureActorAndAreReported) {
    // Throws away events queued earlier, so the names gathered at the end come from these calls.
    analytics();
    store::LocalCaptureRecordingOptions options;
    options.context = {"p", "s1", "t9"};
    options.destination_ids.insert_or_assign("scr1", "m1");
    const std::vector<store::SourceSpec> sources{{"scr1", std::nullopt}};
    call(handle->prepare_sources(sources));
    call(handle->start_recording(sources, options));
    call(handle->pause_recording());
    call(handle->resume_recording());
    call(handle->stop_recording());
    const auto requests = capture_requests();
    // Guards the indexing below. Five requests but four analytics events: preparing sources is not
    // reported.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(std::get<lc::requests::PrepareSources>(requests[0]).sources, sources);
    const auto& start = std::get<lc::requests::StartRecording>(requests[1]);
    EXPECT_EQ(start.sources, sources);
    EXPECT_EQ(start.options, options);
    EXPECT_TRUE(std::holds_alternative<lc::requests::PauseRecording>(requests[2]));
    EXPECT_TRUE(std::holds_alternative<lc::requests::ResumeRecording>(requests[3]));
    EXPECT_TRUE(std::holds_alternative<lc::requests::StopRecording>(requests[4]));
    std::vector<std::string> names;
    for (const auto& event : analytics()) names.push_back(event.name);
    EXPECT_EQ(names, (std::vector<std::string>{"desktop.recording.started", "desktop.recording.paused", "desktop.recording.resumed",
                                               "desktop.recording.stopped"}));
}

// ---------------------------------------------------------------- failures

class Failures : public RecordingTest {
protected:
    // Runs after the base constructor has set Ready and before SetUp spawns the actor, so the
    // actor starts with a recording under way.
    Failures() {
        set_status(store::RecorderStatus::Recording{3.0});
        analytics();
    }
    // Dialogs are answered on a thread of their own, so any still open are closed before the
    // fixture's members go.
    void TearDown() override { dialogs->close_all(); }

    // The text comes back as Other("text") in the log line and in the analytics property. The
    // source is an id, or none when the error belongs to no source.
    static lc::LocalCaptureEvent error(std::optional<std::string> source, std::string text) {
        return events::ErrorPacket{std::move(source),
                                   std::make_shared<const store::LocalCaptureError>(store::LocalCaptureError(text))};
    }
    // Takes everything off the tap and fails on any other command, yet still returns it, so a
    // stray one also upsets the comparison with the expected list.
    std::vector<GenericCommand> stops() {
        std::vector<GenericCommand> out;
        for (auto& command : tapped()) {
            EXPECT_TRUE(command.kind.is<K::RequestRecorderStopRecording>()) << store::command_name(command.kind);
            out.push_back(std::move(command));
        }
        return out;
    }
    // The one stop that both a confirmed error and a crash must send; its two flags are part of
    // the comparison.
    const GenericCommand stop{.kind = K::RequestRecorderStopRecording{true, true}};
};

TEST_F(Failures, ACaptureErrorWhileRecordingAsksOnceAndYesStops) {
    // Scripted before the event, since the dialog may be answered as soon as it opens.
    dialogs->answer_choice(quenda::dialog::DialogChoice::yes());
    emit(error("cam1", "device lost"));
    std::vector<GenericCommand> sent;
    // The answer arrives in real time, which the manual clock cannot bring about, so this polls
    // for up to 500 rounds. Each round empties the tap, hence the collecting in sent.
    ASSERT_TRUE(settle_until([&] {
        for (auto& command : stops()) sent.push_back(std::move(command));
        return !sent.empty();
    }));
    EXPECT_EQ(sent, std::vector<GenericCommand>{stop});

    // The log carries the source's id, while the dialog below shows its name from the store.
    EXPECT_EQ(logs.matching("Recording error occurred (source: Some(\"cam1\")): Other(\"device lost\")").size(), 1u);
    const auto reported = analytics();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].name, "desktop.recording.local_capture.error");
    EXPECT_EQ(reported[0].properties,
              (std::vector<std::pair<std::string, std::string>>{{"error", "Other(\"device lost\")"}}));
    ASSERT_EQ(dialogs->message_setups().size(), 1u);
    const auto asked = dialogs->message_setups()[0];
    EXPECT_EQ(asked.title(), "Quenda experienced an error.");
    EXPECT_EQ(asked.description(),
              "An error occurred while recording 'Camera One'. We recommend stopping the recording to avoid any data "
              "loss. Do you want to stop the recording?");
    EXPECT_EQ(asked.buttons(), quenda::dialog::DialogButtons::yes_no());
    EXPECT_EQ(asked.level(), quenda::dialog::DialogLevel::Error);
    EXPECT_TRUE(asked.system_modal());

    // A second error of the same recording, and one while paused, do nothing.
    emit(error("cam1", "again"));
    set_status(store::RecorderStatus::Paused{4.0});
    emit(error(std::nullopt, "paused"));
    // Absence cannot be waited for, so a wrongly opened dialog gets about 40 ms to appear and be
    // answered.
    settle_briefly();
    EXPECT_EQ(dialogs->opened(), 1u);
    EXPECT_TRUE(tapped().empty());
    EXPECT_TRUE(analytics().empty());
    // The ignored errors are not even logged.
    EXPECT_EQ(logs.matching("Recording error occurred").size(), 1u);

    // A new recording handed over asks again; No leaves it running.
    set_status(store::RecorderStatus::Recording{0.0});
    call(handle->start_recording({}, {}));
    // Drops the start request and, next, its analytics event, so neither is left over from the
    // setup.
    capture_requests();
    analytics();
    dialogs->answer_choice(quenda::dialog::DialogChoice::no());
    emit(error("unknown-source", "lost"));
    // A No sends no command to wait for, so the number of opened dialogs is the signal. A source
    // without a known name gives the wording without one.
    ASSERT_TRUE(settle_until([&] { return dialogs->opened() == 2; }));
    settle_briefly();
    EXPECT_TRUE(tapped().empty());
    EXPECT_EQ(dialogs->message_setups()[1].description(),
              "An error occurred while recording. We recommend stopping the recording to avoid any data loss. Do you "
              "want to stop the recording?");
}

TEST_F(Failures, ACrashWhileRecordingRepairsTheTakesMediaInClipOrderAndStops) {
    {
        // The write lock is held for this block only; it has to be gone before the crash is sent,
        // because the actor works on the same store.
        auto guard = manager.store()->blocking_write();
        auto& take = guard->root.projects.find("p")->second.scenes.find("s1")->second.takes.find("t2")->second;
        take.clips = {};
        // Deliberately not alphabetical: repairing in sorted order would give ma, mb, mc and fail.
        for (const char* media : {"mc", "ma", "mb"}) {
            store::Clip clip;
            clip.id = std::string("clip-") + media;
            clip.media = media;
            take.clips.insert_or_assign(clip.id, clip);
        }
        // The target names project and scene; the take is set separately, and both are needed to
        // find the clips.
        guard->root.recorder.active_target = store::RecorderTarget{"p", "s1", {}};
        guard->root.recorder.active_take = "t2";
    }
    emit(events::ServiceCrashed{});
    settle();
    std::vector<std::string> repaired;
    for (const auto& request : recovery_requests()) {
        EXPECT_EQ(request.project_id, "p");
        repaired.push_back(request.media_id);
    }
    EXPECT_EQ(repaired, (std::vector<std::string>{"mc", "ma", "mb"}));
    // The stop is there after a plain settle with no answer scripted: a crash does not ask the
    // user.
    EXPECT_EQ(stops(), std::vector<GenericCommand>{stop});
    EXPECT_EQ(logs.matching("Local capture service crashed while recording is in progress, stopping recording and "
                            "attempting recovery")
                  .size(),
              1u);
    const auto reported = analytics();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].name, "desktop.recording.local_capture.crashed");
    EXPECT_TRUE(reported[0].properties.empty());
}

// The store has no active target here, so there is nothing to repair, but the recording left by
// the constructor must still be stopped.
TEST_F(Failures, ACrashWithoutATakeStillStopsAndOneWhileNotRecordingDoesNothing) {
    emit(events::ServiceCrashed{});
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, "Unable to start recovery process, no active target found"));
    EXPECT_TRUE(recovery_requests().empty());
    EXPECT_EQ(stops(), std::vector<GenericCommand>{stop});

    // Clears the traces of the first crash, so the emptiness checks below speak for the second
    // alone.
    logs.clear();
    analytics();
    set_status(store::RecorderStatus::Ready{});
    emit(events::ServiceCrashed{});
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_TRUE(tapped().empty());
    EXPECT_TRUE(analytics().empty());
}

}  // namespace
