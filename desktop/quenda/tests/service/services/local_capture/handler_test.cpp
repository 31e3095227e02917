// The local_capture handler in process: its messages go through a real IPC channel to a
// manager read here, its capture is a scripted screen and microphone whose samples the test
// publishes, and its timers run on a manual clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <quenda/capture/testing.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/media_testing/samples.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/testing/log_capture.hpp>
#include <quenda/testing/temp_dir.hpp>
#include <quenda/store/model/services.hpp>

#include "ipc/client.hpp"
#include "ipc/manager.hpp"
#include <quenda/capture/testing/scripted_sources.hpp>
#include "service/services/local_capture/local_capture.hpp"

namespace fs = std::filesystem;
namespace rt = quenda::rt;
namespace ipc = quenda::ipc;
namespace store = quenda::store;
namespace capture = quenda::capture;
namespace svc = quenda::service;
namespace lc = quenda::service::services::local_capture;
namespace mt = quenda::media_testing;
using quenda::log::Level;
using quenda::time::Time;
using Message = store::LocalCaptureServiceMessage;
using Main = store::LocalCaptureMainMessage;

namespace {

constexpr const char* kTarget = "quenda::service::services::local_capture";
constexpr const char* kEncoderTarget = "quenda::service::services::local_capture::record::encoder";
// How long the rig waits for the handler's next message before it fails the test: a hang
// guard far beyond any step of these tests, not a bound on their speed.
constexpr auto kHangGuard = std::chrono::seconds(60);

// A sample's time on the capture clock, in seconds from an hour past this program's start: after
// the instant any take of these tests begins (a take leaves out what was captured before it).
Time time_at(double seconds) {
    static const std::int64_t epoch = [] {
        const auto now = Time::now();
        // The capture clock counts nanoseconds.
        return (now ? now->value : 0) + 3'600'000'000'000;
    }();
    return Time{epoch + static_cast<std::int64_t>(seconds * 1e9), Time::kNanosTimescale};
}

// Told of its stop: the rig's microphone then hands over nothing more, as a machine's
// microphone delivers nothing once its session has stopped.
class IdleMicrophone final : public capture::MicrophoneSession {
public:
    explicit IdleMicrophone(std::shared_ptr<std::atomic<bool>> stopped) : stopped_(std::move(stopped)) {}
    quenda::base::Status start() override { return {}; }
    void stop() override { stopped_->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> stopped_;
};
class IdleScreen final : public capture::ScreenCaptureSession {
public:
    quenda::base::Status post_start_capture() override { return {}; }
    quenda::base::Status post_stop_capture() override { return {}; }
};
class IdleCursor final : public capture::CursorCapture {
public:
    quenda::base::Status start() override { return {}; }
    quenda::base::Status stop() override { return {}; }
};

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_ipc(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

rt::Task<quenda::base::Status> run_handler(store::LocalCaptureArgs args, svc::ServiceConnection<svc::LocalCaptureKind> connection,
                                           rt::CancellationToken token, std::vector<lc::ResolvedSource>* resolved) {
    co_return co_await lc::run_local_capture_handler(std::move(args), std::move(connection), std::move(token), resolved);
}

// A screen "scr" and a microphone "mic" that the test feeds.
// The capture clock's present: a take leaves out what was captured before it began, and a stop
// or an end ends it at the present.
Time present() {
    const auto now = Time::now();
    EXPECT_TRUE(now);
    return now ? *now : Time{};
}

class HandlerRig {
public:
    HandlerRig() {
        backends_.screens->set(std::vector<capture::SourceRef>{screen_});
        backends_.microphones->set(std::vector<capture::SourceRef>{microphone_});
        auto io = rt::Runtime::multi_thread(2, "handler-test-io");
        EXPECT_TRUE(io);
        io_.emplace(std::move(*io));
        auto manager = io_->block_on(start_ipc(ipc::IpcAddress::name("test-local-capture-handler.sock")));
        EXPECT_TRUE(manager) << manager.error().detailed();
        manager_.emplace(std::move(*manager));
        auto channel = manager_->create_channel();
        EXPECT_TRUE(channel);
        channel_.emplace(std::move(*channel));
    }

    ~HandlerRig() { end_handler(); }

    [[nodiscard]] fs::path file(const std::string& name) const { return dir_.path() / name; }

    // Starts the handler on a thread of its own, its main messages from `main_tx()`.
    void start(std::vector<std::string> ids) {
        store::LocalCaptureArgs args;
        for (auto& id : ids) args.sources.push_back({std::move(id), std::nullopt});
        auto connected = ipc::IpcClient::connect(manager_->port_of(*channel_));
        ASSERT_TRUE(connected) << connected.error().detailed();
        (void)connected->first.try_send(ipc::register_envelope(channel_->id()));
        svc::ServiceConnection<svc::LocalCaptureKind> connection(std::move(connected->first), std::move(main_rx_));
        thread_ = std::thread([this, args = std::move(args), connection = std::move(connection)]() mutable {
            auto runtime = rt::Runtime::current_thread(clock_);
            if (runtime)
                result_ = runtime->block_on(run_handler(std::move(args), std::move(connection), token_, &resolved_));
            ended_.store(true);
        });
    }

    // The next message the handler sent, previews and levels left out; none (a failure) when
    // the handler says nothing within the hang guard.
    std::optional<Message> next() {
        for (;;) {
            auto got = rt::blocking_wait(
                rt::select_biased(channel_->receiver().recv(), rt::sleep(kHangGuard, rt::Clock::real())));
            if (got.index() != 0) {
                ADD_FAILURE() << "The handler sent nothing for " << kHangGuard.count() << " s";
                return std::nullopt;
            }
            auto& envelope = std::get<0>(got);
            if (!envelope) return std::nullopt;
            auto* payload = std::get_if<ipc::ServiceToMainEnvelope::kPayload>(&envelope->value);
            if (payload == nullptr) continue;
            auto message = quenda::json::from_value<Message>(std::move(*payload));
            EXPECT_TRUE(message);
            if (!message) return std::nullopt;
            if (message->is<Message::PreviewVideoPacket>() || message->is<Message::AudioLevelUpdate>()) continue;
            return std::move(*message);
        }
    }

    // Reads until a status update, returning it.
    std::optional<store::LocalCaptureStatus> next_status() {
        while (auto message = next()) {
            if (const auto* update = message->get_if<Message::StatusUpdate>()) return update->status;
        }
        return std::nullopt;
    }

    // Reads until the status is `Status`; false when the handler's messages end first.
    template <typename Status>
    bool status_becomes() {
        std::optional<store::LocalCaptureStatus> status;
        while ((status = next_status()) && !status->is<Status>()) {
        }
        return status.has_value();
    }

    // Once the sources are ready, starts the take and waits until it records.
    void record_once_ready() {
        ASSERT_TRUE(status_becomes<store::LocalCaptureStatus::Ready>());
        send(start_recording());
        ASSERT_TRUE(status_becomes<store::LocalCaptureStatus::Recording>());
    }

    // A take of "scr" and "mic" begun on the capture clock's present, their first samples a second
    // before it (no part of the take) and one of each captured as it began, at `captured`, once
    // the take's start offsets have come.
    void record_from_present(Time& captured) {
        start({"scr", "mic"});
        EXPECT_TRUE(next_status());
        const Time earlier{present().value - 1'000'000'000, Time::kNanosTimescale};
        screen_frame_at(earlier);
        microphone_packet_at(earlier);
        record_once_ready();
        if (::testing::Test::HasFatalFailure()) return;
        captured = present();
        microphone_packet_at(captured);
        screen_frame_at(captured);
        std::size_t offsets = 0;
        while (offsets < 2) {
            auto message = next();
            ASSERT_TRUE(message) << "the take's start offsets";
            if (const auto* updates = message->get_if<Message::MediaUpdates>()) offsets += updates->updates.size();
        }
    }

    void send(Main message) { ASSERT_TRUE(main_tx_.blocking_send(std::move(message))); }

    void screen_frame(double seconds) { screen_frame_at(time_at(seconds)); }
    void screen_frame_at(Time at) {
        (void)screen_tx_->send({mt::moving_video_sample(quenda::sample::VideoSampleFormat::BGRA, 64, 48, at, 0), screen_});
    }
    void microphone_packet(double seconds) { microphone_packet_at(time_at(seconds)); }
    // 10 ms of sound captured from `at` on (`frames` at 48 kHz); none once the microphone's
    // session was stopped.
    void microphone_packet_at(Time at, std::size_t frames = 480) {
        if (microphone_stopped_->load()) return;
        (void)microphone_tx_->send({mt::audio_sample(std::vector<float>(frames, 0.1F), 1, 48000, at), microphone_});
    }
    [[nodiscard]] bool microphone_stopped() const { return microphone_stopped_->load(); }

    // A take of "scr" and "mic" into files of their own, named after the take.
    Main start_recording(const std::string& take = "t") const {
        store::LocalCaptureRecordingOptions options;
        options.context = {"p", "s", take};
        options.destination_ids.insert_or_assign("scr", "m-scr");
        options.destination_ids.insert_or_assign("mic", "m-mic");
        options.destination_paths.insert_or_assign("m-scr", file(take + "-scr.mp4"));
        options.destination_paths.insert_or_assign("m-mic", file(take + "-mic.wav"));
        return Main{Main::StartRecording{{"scr", "mic"}, std::move(options)}};
    }

    // The handler over "scr" and "mic" with only the screen delivering, asked to record.
    void start_before_readiness() {
        start({"scr", "mic"});
        EXPECT_TRUE(next_status());
        screen_frame(1.0);
        send(start_recording());
    }

    // Waits until a put-off start waits beside the loop's two timers, and moves time on.
    void advance_sleeping(rt::Duration step) {
        clock_.wait_for_armed_timers(3);
        clock_.advance(step);
    }

    quenda::base::Status finish() {
        end_handler();
        return result_;
    }

    rt::CancellationToken& token() { return token_; }
    // The main's side of the handler's connection closed, as a main that has ended leaves it.
    void drop_main_side() {
        channel_.reset();
        manager_.reset();
        io_.reset();
    }
    rt::ManualClock& clock() { return clock_; }

private:
    // A take still recording at the handler's end waits there for its microphone's sound, on the
    // rig's clock: the clock is moved past that wait's bound until the handler has ended.
    void end_handler() {
        token_.cancel();
        if (!thread_.joinable()) return;
        while (!ended_.load()) {
            if (clock_.armed_timers() > 0) clock_.advance(std::chrono::seconds(3));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        thread_.join();
    }

    capture::SessionGroups groups() {
        return {
            [this](const capture::CaptureConfiguration& c, capture::SampleSender sender, capture::ErrorSender, capture::PoolShare) {
                microphone_tx_.emplace(std::move(sender));
                capture::SessionList<capture::MicrophoneSession> out;
                for (std::size_t i = 0; i < c.microphones.size(); ++i)
                    out.push_back(std::make_unique<IdleMicrophone>(microphone_stopped_));
                return quenda::base::Result<capture::SessionList<capture::MicrophoneSession>>(std::move(out));
            },
            [](const capture::CaptureConfiguration&, capture::SampleSender, capture::ErrorSender, capture::PoolShare) {
                return quenda::base::Result<capture::SessionList<capture::CameraCaptureSession>>(
                    capture::SessionList<capture::CameraCaptureSession>{});
            },
            [this](const capture::CaptureConfiguration& c, capture::SampleSender sender, capture::ErrorSender, capture::PoolShare) {
                screen_tx_.emplace(std::move(sender));
                capture::SessionList<capture::ScreenCaptureSession> out;
                for (std::size_t i = 0; i < c.screens.size(); ++i) out.push_back(std::make_unique<IdleScreen>());
                return quenda::base::Result<capture::SessionList<capture::ScreenCaptureSession>>(std::move(out));
            },
            [](const capture::CaptureConfiguration&, capture::CursorSender) {
                return quenda::base::Result<std::unique_ptr<capture::CursorCapture>>(std::make_unique<IdleCursor>());
            },
        };
    }

    quenda::testing::TempDir dir_;
    capture::SourceRef screen_ = capture_test::display("scr");
    capture::SourceRef microphone_ = capture_test::microphone("mic");
    capture_test::ScriptedBackends backends_;
    capture::testing::ScopedSourceBackends installed_{backends_.backends()};
    capture::testing::ScopedSessionGroups scripted_{groups()};
    rt::ManualClock clock_{rt::Instant{} + std::chrono::hours(1)};
    std::optional<rt::Runtime> io_;
    std::optional<ipc::IpcManagerHandle> manager_;
    std::optional<ipc::IpcChannel> channel_;
    std::pair<rt::mpsc::Sender<Main>, rt::mpsc::Receiver<Main>> main_ = rt::mpsc::channel<Main>(32);
    rt::mpsc::Sender<Main>& main_tx_ = main_.first;
    rt::mpsc::Receiver<Main>& main_rx_ = main_.second;
    std::optional<capture::SampleSender> microphone_tx_;
    std::shared_ptr<std::atomic<bool>> microphone_stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<capture::SampleSender> screen_tx_;
    rt::CancellationToken token_;
    std::vector<lc::ResolvedSource> resolved_;
    quenda::base::Status result_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// The handler runs on a thread of its own: a condition it reaches is waited for, within a
// bound.
template <class F>
bool eventually(F condition, int milliseconds = 10'000) {
    for (int i = 0; i < milliseconds; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

bool is_error(const Message& message, const std::string& source, std::size_t error_index) {
    const auto* packet = message.get_if<Message::ErrorPacket>();
    return packet != nullptr && packet->source == source && packet->error.index() == error_index;
}

TEST(LocalCaptureHandler, AnUnknownSourceIsReportedAndReadinessWaitsForEveryRequestedSource) {
    quenda::testing::LogCapture logs;
    HandlerRig rig;
    rig.start({"scr", "ghost", "mic"});
    auto first = rig.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_error(*first, "ghost", 0)) << quenda::json::debug_text(*first);
    auto second = rig.next();
    ASSERT_TRUE(second && second->is<Message::SyncAdjustmentUpdated>());
    EXPECT_TRUE(second->get_if<Message::SyncAdjustmentUpdated>()->adjustments.empty());
    EXPECT_EQ(rig.next_status(), (store::LocalCaptureStatus{store::LocalCaptureStatus::Initializing{}}));
    rig.screen_frame(1.0);
    rig.microphone_packet(1.0);
    std::vector<std::string> ready;
    while (ready.size() < 2) {
        auto message = rig.next();
        ASSERT_TRUE(message);
        if (const auto* r = message->get_if<Message::SourceReady>()) ready.push_back(r->source);
    }
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready, (std::vector<std::string>{"mic", "scr"}));
    // "ghost" never delivers: the next status still says Initializing.
    rig.clock().advance(std::chrono::seconds(1));
    EXPECT_EQ(rig.next_status(), (store::LocalCaptureStatus{store::LocalCaptureStatus::Initializing{}}));
    EXPECT_TRUE(rig.finish());
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, "Source not found: ghost"));
    EXPECT_FALSE(logs.contains(Level::Info, kTarget, "All sources are ready!"));
}

TEST(LocalCaptureHandler, AStartBeforeReadinessIsPutOffEveryTenMillisecondsAndGivenUpAfterFiveSeconds) {
    quenda::testing::LogCapture logs;
    HandlerRig rig;
    rig.start_before_readiness();
    const std::string delay = "Cannot start recording session, status is not ready. Trying to delay it...";
    for (int i = 0; i < 3; ++i) rig.advance_sleeping(std::chrono::milliseconds(10));
    rig.clock().wait_for_armed_timers(3);
    EXPECT_EQ(logs.matching(delay).size(), 4u);
    rig.advance_sleeping(std::chrono::seconds(5));
    EXPECT_TRUE(eventually([&] {
        return logs.contains(Level::Error, kTarget, "Cannot start recording session, status is not ready. Timeout reached");
    }));
    EXPECT_EQ(logs.matching(delay).size(), 4u);
    EXPECT_TRUE(rig.finish());
}

TEST(LocalCaptureHandler, AStopBehindAPutOffStartFindsNoSessionAndTheStartFollowsOnceReady) {
    quenda::testing::LogCapture logs;
    HandlerRig rig;
    rig.start_before_readiness();
    rig.send(Main{Main::StopRecording{}});
    // The stop finds no session and reports the status.
    std::optional<store::LocalCaptureStatus> status;
    while ((status = rig.next_status()) && !status->is<store::LocalCaptureStatus::Initializing>()) {
    }
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "Requested to stop recording, but no recording session is active"));
    rig.microphone_packet(1.0);
    rig.advance_sleeping(std::chrono::milliseconds(10));
    while ((status = rig.next_status()) && !status->is<store::LocalCaptureStatus::Recording>()) {
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(logs.contains(Level::Info, kTarget, "All sources are ready!"));
    EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Starting recording session"));
    EXPECT_TRUE(rig.finish());
}

bool is_timeout(const Message& message, const std::string& source, bool ready) {
    using E = store::LocalCaptureError;
    const auto* packet = message.get_if<Message::ErrorPacket>();
    if (packet == nullptr || packet->source != source) return false;
    return ready ? packet->error.is<E::ReadySourcePacketTimeout>() : packet->error.is<E::InitializationSourceTimeout>();
}

// The first error packet the handler sends, the messages before it left out.
std::optional<Message> next_error(HandlerRig& rig) {
    while (auto message = rig.next()) {
        if (message->is<Message::ErrorPacket>()) return message;
    }
    return std::nullopt;
}

TEST(LocalCaptureHandler, ASilentMicrophoneIsReportedOnTheSecondTickAfterTenSecondsAndAfterThreeOnceItDelivered) {
    quenda::testing::LogCapture logs;
    HandlerRig rig;
    rig.start({"scr", "mic"});
    EXPECT_TRUE(rig.next_status());
    // Screens are never checked: the silent screen gets no report.
    rig.clock().wait_for_armed_timers(2);
    rig.clock().advance(std::chrono::seconds(11));
    auto initializing = next_error(rig);
    ASSERT_TRUE(initializing);
    EXPECT_TRUE(is_timeout(*initializing, "mic", false)) << quenda::json::debug_text(*initializing);
    rig.microphone_packet(1.0);
    std::optional<Message> message;
    while ((message = rig.next()) && !message->is<Message::SourceReady>()) {
    }
    ASSERT_TRUE(message);
    rig.clock().wait_for_armed_timers(2);
    rig.clock().advance(std::chrono::seconds(4));
    auto ready = next_error(rig);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(is_timeout(*ready, "mic", true)) << quenda::json::debug_text(*ready);
    EXPECT_TRUE(rig.finish());
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, "initializing source mic did not send any packet for 11 seconds"));
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, "ready source mic did not send any packet for 4 seconds"));
}

TEST(LocalCaptureHandler, ASecondStartReplacesTheRunningSessionWithoutReportingIt) {
    quenda::testing::LogCapture logs;
    HandlerRig rig;
    rig.start({"scr", "mic"});
    EXPECT_TRUE(rig.next_status());
    rig.screen_frame(1.0);
    rig.microphone_packet(1.0);
    std::optional<store::LocalCaptureStatus> status;
    while ((status = rig.next_status()) && !status->is<store::LocalCaptureStatus::Ready>()) {
    }
    ASSERT_TRUE(status);
    std::vector<store::MediaUpdate> reported_a;
    std::vector<store::MediaUpdate> reported_b;
    // Keeps the message's updates, by take.
    const auto keep = [&](const Message& message) {
        if (const auto* updates = message.get_if<Message::MediaUpdates>()) {
            auto& into = updates->context.take_id == "a" ? reported_a : reported_b;
            into.insert(into.end(), updates->updates.begin(), updates->updates.end());
        }
    };
    // Reads until `take` has reported `count` updates with a duration, keeping every update.
    const auto read_until = [&](const std::string& take, std::size_t count, bool with_duration) {
        auto& mine = take == "a" ? reported_a : reported_b;
        const auto enough = [&] {
            return static_cast<std::size_t>(std::count_if(mine.begin(), mine.end(), [&](const auto& u) {
                       return u.duration.has_value() == with_duration;
                   })) >= count;
        };
        while (!enough()) {
            auto message = rig.next();
            if (!message) return false;
            keep(*message);
        }
        return true;
    };
    // Reads until the status a start reports once its session runs, keeping every update. The
    // samples of a take are sent after it: the handler looks at the main messages and the
    // capture one after the other, so a sample sent just after a start can be taken before
    // the start and go to the session it replaces.
    const auto read_until_recording = [&] {
        while (auto message = rig.next()) {
            if (const auto* update = message->get_if<Message::StatusUpdate>()) {
                if (update->status.is<store::LocalCaptureStatus::Recording>()) return true;
                continue;
            }
            keep(*message);
        }
        return false;
    };
    rig.send(rig.start_recording("a"));
    ASSERT_TRUE(read_until_recording());
    rig.microphone_packet(1.1);
    ASSERT_TRUE(read_until("a", 2, false));  // both offsets: the samples reached session a
    rig.send(rig.start_recording("b"));
    ASSERT_TRUE(read_until_recording());
    rig.screen_frame(1.2);
    rig.microphone_packet(1.2);
    ASSERT_TRUE(read_until("b", 2, false));
    // Session a's workers take their forced path and finish their files on their own.
    for (const char* id : {"scr", "mic"}) {
        const std::string forced = fmt::format(
            "Recording session terminated before asking encoder '{}' to finalize, attempting forced finalization", id);
        const std::string finished = fmt::format("Encoder '{}' forced-finalized successfully", id);
        EXPECT_TRUE(eventually([&] { return logs.contains(Level::Info, kEncoderTarget, finished); })) << finished;
        EXPECT_TRUE(logs.contains(Level::Warn, kEncoderTarget, forced)) << forced;
    }
    rig.send(Main{Main::StopRecording{}});
    ASSERT_TRUE(read_until("b", 2, true));
    EXPECT_TRUE(rig.finish());
    EXPECT_TRUE(std::none_of(reported_a.begin(), reported_a.end(), [](const auto& u) { return u.duration.has_value(); }));
    EXPECT_TRUE(fs::exists(rig.file("a-scr.mp4")));
    EXPECT_TRUE(fs::exists(rig.file("a-mic.wav")));
}

// A take whose microphone hands over nothing after its last packet, captured just after the take
// began: the stop waits for its sound up to the stop's instant for three seconds of the handler's
// clock, says that it did not come, and then finishes the take.
TEST(LocalCaptureHandler, AStopWaitsThreeSecondsAtMostForAMicrophonesSoundUpToItsInstant) {
    quenda::testing::LogCapture logs;
    HandlerRig rig;
    Time captured;
    rig.record_from_present(captured);
    if (::testing::Test::HasFatalFailure()) return;
    // The stop comes after the end of the microphone's last sound.
    const std::int64_t sound_ends = captured.value + 10'000'000;
    ASSERT_TRUE(eventually([&] { return present().value > sound_ends; })) << "the end of the microphone's sound";
    rig.send(Main{Main::StopRecording{}});
    // The loop's two timers give way to the stop's one wait.
    ASSERT_TRUE(eventually([&] { return rig.clock().armed_timers() == 1; })) << "the stop waiting for the microphone";
    const std::string late = "A microphone did not hand over its audio up to the end of the take in time";
    // A timer that fires leaves the armed ones at once: the wait's is still there.
    rig.clock().advance(std::chrono::milliseconds(2'900));
    EXPECT_EQ(rig.clock().armed_timers(), 1u) << "the stop still waiting";
    EXPECT_FALSE(logs.contains(Level::Warn, kTarget, late));
    rig.clock().advance(std::chrono::milliseconds(100));
    std::vector<store::MediaUpdate> durations;
    while (durations.size() < 2) {
        auto message = rig.next();
        ASSERT_TRUE(message) << "the take's durations";
        if (const auto* updates = message->get_if<Message::MediaUpdates>())
            for (const auto& update : updates->updates)
                if (update.duration) durations.push_back(update);
    }
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget, late));
    // The microphone's file ends where its sound did.
    const auto microphone = std::ranges::find(durations, std::string("mic"), &store::MediaUpdate::source_id);
    ASSERT_NE(microphone, durations.end());
    EXPECT_NEAR(*microphone->duration, 0.01, 1e-6);
    EXPECT_TRUE(fs::exists(rig.file("t-mic.wav")));
    EXPECT_TRUE(rig.finish());
}

// How a take's handler comes to its end while it records.
enum class TakeEnd {
    Quit,      // the main asks the service to exit: its token is cancelled
    MainGone,  // the main's end of the connection is gone: the next report fails to be sent
};

// A handler's end during a take, however it comes: the take ends at that instant, and the
// microphone, whose sound up to it comes late, is waited for while its capture still runs
// (stopped only after it at a quit), so its file holds all of that sound; the files are finished
// as a stop finishes them.
TEST(LocalCaptureHandler, AnEndDuringATakeKeepsTheMicrophonesSoundUpToItsInstant) {
    for (const TakeEnd way : {TakeEnd::Quit, TakeEnd::MainGone}) {
        SCOPED_TRACE(way == TakeEnd::Quit ? "a quit" : "the main gone");
        quenda::testing::LogCapture logs;
        HandlerRig rig;
        Time captured;
        rig.record_from_present(captured);
        if (::testing::Test::HasFatalFailure()) return;
        // The end comes well after the end of the sound handed over so far.
        ASSERT_TRUE(eventually([&] { return present().value > captured.value + 100'000'000; }));
        const Time asked = present();
        const std::string ending = "The handler ends during a take: ending the take now and finishing its files";
        if (way == TakeEnd::Quit) {
            rig.token().cancel();
        } else {
            rig.drop_main_side();
            // Each second of the handler's clock its status goes out, until a send fails.
            for (int second = 0; second < 600 && !logs.contains(Level::Info, kTarget, ending); ++second) {
                rig.clock().advance(std::chrono::seconds(1));
                (void)eventually([&] { return logs.contains(Level::Info, kTarget, ending); }, 100);
            }
        }
        ASSERT_TRUE(eventually([&] { return logs.contains(Level::Info, kTarget, ending); })) << "the take's end";
        ASSERT_TRUE(eventually([&] { return rig.clock().armed_timers() == 1; })) << "the end waiting for the microphone";
        const Time waiting = present();
        EXPECT_FALSE(rig.microphone_stopped()) << "the capture stopped before the microphone's sound came";
        // The microphone's sound from its first packet on, 100 ms a packet, past the end's instant.
        for (std::int64_t at = captured.value + 10'000'000; at < waiting.value + 100'000'000; at += 100'000'000)
            rig.microphone_packet_at(Time{at, Time::kNanosTimescale}, 4800);
        ASSERT_TRUE(eventually([&] { return rig.clock().armed_timers() == 0; })) << "the wait's end";
        const auto result = rig.finish();
        EXPECT_EQ(result.has_value(), way == TakeEnd::Quit);
        EXPECT_EQ(rig.microphone_stopped(), way == TakeEnd::Quit);
        // The file ends where the take did, at an instant between the end's cause and the wait.
        const double seconds = std::stod(mt::probe_format_entry(rig.file("t-mic.wav"), "duration"));
        EXPECT_GE(seconds, static_cast<double>(asked.value - captured.value) / 1e9 - 1e-3);
        EXPECT_LE(seconds, static_cast<double>(waiting.value - captured.value) / 1e9 + 1e-3);
        EXPECT_FALSE(logs.contains(Level::Info, kEncoderTarget, "Encoder 'mic' forced-finalized successfully"));
        EXPECT_TRUE(logs.contains(Level::Info, "quenda::service::services::local_capture::record",
                                  "Finalized worker for source mic"));
    }
}

// A take over a screen picture and a microphone sound captured from the same instant, both
// handed over before the take began: the screen starts from its cached picture, and the
// microphone from the sound the handler kept, so both start at that instant, before the
// microphone's next packet comes.
TEST(LocalCaptureHandler, AMicrophoneStartsWithTheSoundHandedOverBeforeTheTake) {
    HandlerRig rig;
    rig.start({"scr", "mic"});
    EXPECT_TRUE(rig.next_status());
    const auto now = Time::now();
    ASSERT_TRUE(now);
    // Later than the take's first instant, so the take keeps all of both.
    const Time captured{now->value + 500'000'000, Time::kNanosTimescale};
    rig.screen_frame_at(captured);
    rig.microphone_packet_at(captured);
    rig.record_once_ready();
    if (::testing::Test::HasFatalFailure()) return;
    rig.microphone_packet_at(Time{captured.value + 20'000'000, Time::kNanosTimescale});
    std::vector<store::MediaUpdate> offsets;
    while (offsets.size() < 2) {
        auto message = rig.next();
        ASSERT_TRUE(message) << "the take's start offsets";
        if (const auto* updates = message->get_if<Message::MediaUpdates>())
            offsets.insert(offsets.end(), updates->updates.begin(), updates->updates.end());
    }
    for (const auto& update : offsets) {
        ASSERT_TRUE(update.offset) << update.source_id;
        EXPECT_NEAR(*update.offset, 0.0, 1e-6) << update.source_id;
    }
    EXPECT_TRUE(rig.finish());
}

TEST(LocalCaptureHandler, CancellationWinsOverAPendingMainMessage) {
    quenda::testing::LogCapture logs;
    HandlerRig rig;
    rig.send(Main{Main::PauseRecording{}});
    rig.token().cancel();
    rig.start({"scr"});
    EXPECT_TRUE(rig.finish());
    EXPECT_TRUE(logs.contains(Level::Debug, kTarget, "Local capture handler cancelled"));
    EXPECT_TRUE(logs.matching("Requested to pause recording").empty());
}

}  // namespace
