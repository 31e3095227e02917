// The real quenda program started as the playback service by this test's main side, with a
// private PulseAudio daemon and no noise-model files beside the executable: the snapshot wait,
// the first status, shared-memory frames, patch sequences, duration changes and a clip whose
// noise model is missing.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/pulse/pulse_connection.hpp>
#include <quenda/pulse/record_stream.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/sample/serialization.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/store/defaults.hpp>
#include <quenda/store/store.hpp>
#include <quenda/store/model/services_state.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/scoped_env.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "ipc/manager.hpp"
#include "segment_builder.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"
#include <quenda/app_testing/test_parent.hpp>

namespace fs = std::filesystem;
namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace svc = quenda::service;
using namespace quenda::store;

namespace {

// Starts the real program as a playback child over IPC, hands it a store snapshot and patch
// records, and checks the statuses, frames, exit status and log that come back. PlaybackChild owns
// the runtime, the IPC manager, the handle and the receiver, and turns the tasks below into
// blocking calls. The snapshot has to be the first message; the fixture's started() sends it and
// checks the first status, after which a test may seek, play or patch. exit() drains the channel
// before the status is read, and the log is searched after that. main and session_log share this
// path.
fs::path log_root;

// The tests call this after exit() has returned, so the lines the service wrote on its way out can
// be found too.
std::string session_log() { return service_rig::session_log(log_root); }

using playback_tests::record;
using playback_tests::segment;
using Main = PlaybackMainMessage;
using Update = PlaybackServiceMessage::UpdatePlayback;
using Packet = PlaybackServiceMessage::VideoPacket;
using Receiver = rt::mpsc::Receiver<PlaybackServiceMessage>;

// The same colour as 0xC8285A in the video made below: C8 is 200, 28 is 40 and 5A is 90. Change
// both together, or the pixel check fails.
constexpr RgbColor kColor{200, 40, 90};
// Matches d=14 in the video's source. The tone ends at 5 s, so the video segment's end is the
// timeline's end and this is the duration the first status must report.
constexpr double kLength = 14.0;

// Project "p": one video clip over the whole timeline and a tone from 0 to 5 s (its first
// 2 s with noise cancelling when asked), on a background of the video's colour.
struct FixtureProject {
    quenda::media_testing::MediaFixtures media;
    fs::path video;
    fs::path tone;

    FixtureProject() {
        // 10 frames a second for 14 s make 140 frames, with a key frame at least every 20 frames,
        // so a seek has at most 2 s of video to decode before its target.
        video = media.make("color.mp4", {"-f", "lavfi", "-i", "color=c=0xC8285A:s=64x36:r=10:d=14", "-c:v", "libx264",
                                         "-g", "20", "-pix_fmt", "yuv420p"});
        tone = media.wav({48000, 1, 5.0});
    }

    // clip_start is the place in the tone where the segment begins to read, not its place on the
    // timeline. An empty noise_cancelling leaves the filter off.
    static SceneTimelineSegmentKind::AudioClip tone_clip(double clip_start, std::optional<double> noise_cancelling) {
        SceneTimelineSegmentKind::AudioClip a;
        a.scene_id = "s";
        a.take_id = "t";
        a.clip_id = "tone";
        a.clip_start = clip_start;
        a.noise_cancelling_filter = noise_cancelling;
        a.content_kind = AudioContentKind::Microphone;
        return a;
    }

    // Builds the whole store the child replicates. The ids "p", "s", "t" and "v" are repeated in
    // the patch scopes and in PlaybackArgs, so a change here must be made there too.
    [[nodiscard]] Store store(std::uint32_t sequence, bool noise_cancelled_start = false) const {
        Project project = default_project();
        project.id = "p";
        project.name = "start";
        // With the background in the clip's colour, the expected pixel is the same whether the
        // clip or the background covers it.
        project.timeline.background.main_kind = BackgroundKind{BackgroundKind::Solid{kColor}};
        Media screen;
        screen.id = "m-video";
        screen.tracks = {MediaTrack::Video};
        screen.duration = kLength;
        screen.location = video.string();
        Media microphone;
        microphone.id = "m-tone";
        microphone.tracks = {MediaTrack::Audio};
        microphone.duration = 5.0;
        microphone.location = tone.string();
        project.medias.insert_or_assign("m-video", screen);
        project.medias.insert_or_assign("m-tone", microphone);
        Take take;
        take.id = "t";
        // A segment finds its file in steps: scene, take and clip id lead to this Clip, its
        // "m-video" to the Media above, and that one's location to the path. A wrong id at any
        // step breaks the chain.
        take.clips.insert_or_assign("video", Clip{"video", "m-video", std::nullopt, 0.0, std::nullopt});
        take.clips.insert_or_assign("tone", Clip{"tone", "m-tone", std::nullopt, 0.0, std::nullopt});
        Scene scene;
        scene.id = "s";
        scene.seq = LSeq{"O"};
        scene.takes.insert_or_assign("t", take);
        SceneTimelineSegmentKind::VideoClip v;
        v.scene_id = "s";
        v.take_id = "t";
        v.clip_id = "video";
        v.content_kind = VideoContentKind::Screen;
        scene.timeline.segments.insert_or_assign("v", segment("v", 0.0, kLength, v));
        // The filter is set per segment, so the tone is cut in two: 0 to 2 s filtered, then 3 s
        // more from 2 s without it. The second part reads from 2.0 in the clip, so the tone goes
        // on where the first part left it and still ends at 5 s.
        if (noise_cancelled_start) {
            scene.timeline.segments.insert_or_assign("a-nc", segment("a-nc", 0.0, 2.0, tone_clip(0.0, 1.0)));
            scene.timeline.segments.insert_or_assign("a", segment("a", 2.0, 3.0, tone_clip(2.0, std::nullopt)));
        } else {
            scene.timeline.segments.insert_or_assign("a", segment("a", 0.0, 5.0, tone_clip(0.0, std::nullopt)));
        }
        project.scenes.insert_or_assign("s", scene);
        Store out = initial_store();
        out.root.projects.insert_or_assign("p", project);
        // The replica starts at this number and the next record must be one higher: after
        // store(4), record 5 is applied, a repeated number is ignored and a skipped one ends the
        // service.
        out.patch_sequence = sequence;
        return out;
    }
};

// Sets the name alone; the patch's other fields stay empty and so leave the project's values as
// they are.
GenericPatchRecord rename(std::uint32_t sequence, std::string name) {
    ProjectPatch patch;
    patch.name = std::move(name);
    return record(sequence, std::move(patch), ProjectScope{"p"});
}

// The video segment's new length: the timeline's, as the tone ends at 5 s.
GenericPatchRecord video_length(std::uint32_t sequence, double seconds) {
    SceneTimelineSegmentPatch patch;
    patch.duration = seconds;
    return record(sequence, std::move(patch), SceneTimelineSegmentScope{"p", "s", "v"});
}

Main patches(std::vector<GenericPatchRecord> records) { return Main{Main::StorePatch{std::move(records)}}; }

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_ipc() {
    co_return ipc::IpcManager::start(ipc::IpcAddress::name("test-quenda_main.sock"));
}

// The executable is the built program, not this test. The resolution equals the video's 64 by 36,
// which the frame test relies on for the frame's size and its middle pixel.
rt::Task<quenda::base::Result<svc::ServiceHandle<svc::PlaybackKind>>> spawn(ipc::IpcManagerHandle manager) {
    PlaybackArgs args;
    args.project_id = "p";
    args.resolution = {64, 36};
    args.quality = PlaybackQuality::Balanced;
    args.win32_use_hardware_decoding = false;
    svc::SpawnOptions options{.executable = QUENDA_EXECUTABLE};
    auto spawned = svc::spawn_service<svc::PlaybackKind>(std::move(manager), std::move(args), std::move(options));
    co_return co_await std::move(spawned);
}

// The task keeps a bare pointer, so the handle must outlive it. The callers block until the task
// is done, which ensures that.
rt::Task<quenda::base::Result<Receiver>> take_receiver(const svc::ServiceHandle<svc::PlaybackKind>* handle) {
    auto taken = handle->take_receiver();
    co_return co_await std::move(taken);
}

rt::Task<quenda::base::Status> send(const svc::ServiceHandle<svc::PlaybackKind>* handle, Main message) {
    auto sent = handle->send(std::move(message));
    co_return co_await std::move(sent);
}

// The next message, or none when the service has gone quiet for 60 s or closed its side.
rt::Task<std::optional<PlaybackServiceMessage>> next_message(Receiver* receiver) {
    // Index 0 holds what recv gave, which is itself empty once the channel is closed; index 1
    // means the sleep ended first. Callers see the same empty result for both.
    auto woken = co_await rt::select_biased(receiver->recv(), rt::sleep(std::chrono::seconds(60)));
    if (woken.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(woken));
}

// Pass terminate as false when the child is expected to end by itself, so that the status shows
// its own ending and not one that was asked for.
rt::Task<svc::ServiceStatus> finish(const svc::ServiceHandle<svc::PlaybackKind>* handle, Receiver* receiver,
                                    bool terminate) {
    if (terminate) {
        auto stop = handle->terminate(std::chrono::seconds(5));
        co_await std::move(stop);
    }
    // Discards what is still queued until the service closes its side; the status is asked for
    // after that. This wait has no time limit of its own.
    while (co_await receiver->recv()) {
    }
    auto status = handle->status();
    co_return co_await std::move(status);
}

// One playback child of this program's daemon.
class PlaybackChild {
public:
    // A failed spawn or receiver is reported as a test failure and leaves receiver_ empty. Check
    // started() before send(), next() or exit(), as these dereference the optionals unchecked.
    PlaybackChild() {
        manager_.emplace(runtime_.block_on(start_ipc()).value());
        auto spawned = runtime_.block_on(spawn(*manager_));
        EXPECT_TRUE(spawned) << spawned.error().detailed();
        if (!spawned) return;
        handle_.emplace(std::move(*spawned));
        auto taken = runtime_.block_on(take_receiver(&*handle_));
        EXPECT_TRUE(taken);
        if (taken) receiver_.emplace(std::move(*taken));
    }
    // Ends the child when a test returns early from a failed ASSERT. After an explicit exit() the
    // receiver is gone, so the child is not asked a second time.
    ~PlaybackChild() {
        if (handle_ && receiver_) (void)exit();
    }
    PlaybackChild(const PlaybackChild&) = delete;
    PlaybackChild& operator=(const PlaybackChild&) = delete;

    [[nodiscard]] bool started() const { return receiver_.has_value(); }

    void send(Main message) {
        // The leading :: reaches the free task, since a plain send inside the class names this
        // member.
        const auto sent = runtime_.block_on(::send(&*handle_, std::move(message)));
        EXPECT_TRUE(sent) << sent.error().detailed();
    }
    std::optional<PlaybackServiceMessage> next() { return runtime_.block_on(next_message(&*receiver_)); }

    // Messages until `done` holds for one (returned), the service goes quiet or closes.
    std::optional<PlaybackServiceMessage> until(const std::function<bool(const PlaybackServiceMessage&)>& done,
                                                std::vector<PlaybackServiceMessage>* seen = nullptr) {
        // The messages before the match go to `seen` in their order; the match itself is returned
        // and not added. The 60 s limit applies to each wait, so a service that keeps sending
        // without a match keeps this loop running.
        while (auto message = next()) {
            if (done(*message)) return message;
            if (seen) seen->push_back(std::move(*message));
        }
        return std::nullopt;
    }
    std::optional<Update> until_update(const std::function<bool(const Update&)>& done,
                                       std::vector<PlaybackServiceMessage>* seen = nullptr) {
        // A message of another kind counts as no match, so frames between two statuses end up in
        // `seen` as well.
        auto found = until(
            [&](const PlaybackServiceMessage& m) {
                const auto* update = m.get_if<Update>();
                return update && done(*update);
            },
            seen);
        if (!found) return std::nullopt;
        return *found->get_if<Update>();
    }

    // Asks the child to exit (unless it ended by itself) and gives its status.
    svc::ServiceStatus exit(bool terminate = true) {
        // Resetting the receiver afterwards marks the child as finished for the destructor; next()
        // must not be called from here on.
        auto status = runtime_.block_on(finish(&*handle_, &*receiver_, terminate));
        receiver_.reset();
        return status;
    }

    rt::Runtime& runtime() { return runtime_; }

private:
    // Declared first so that it is destroyed last: the receiver, the handle and the manager go
    // while their runtime still exists.
    rt::Runtime runtime_ = *rt::Runtime::multi_thread(2, "playback-test");
    std::optional<ipc::IpcManagerHandle> manager_;
    std::optional<svc::ServiceHandle<svc::PlaybackKind>> handle_;
    std::optional<Receiver> receiver_;
};

// The status of a service that ended by itself with an error; the tests expecting it call
// exit(false).
const svc::ServiceStatus kFailed{svc::ServiceStatus::Exited{false, false}};
const svc::ServiceStatus kExitedOnRequest{svc::ServiceStatus::Exited{true, true}};

// The daemon and the media files belong to the fixture while each child is local to a test, so the
// child ends before its sound server and its files are removed.
class PlaybackServiceProcess : public ::testing::Test {
protected:
    quenda::testing::PulseDaemon daemon;
    FixtureProject project;

    void SetUp() override { ASSERT_TRUE(daemon.ready()); }

    // A child that has taken the snapshot at `sequence` and sent its first status.
    std::unique_ptr<PlaybackChild> started(std::uint32_t sequence, bool noise_cancelled_start = false) {
        // Gives null after any failed step, so each test asserts the pointer before using it.
        auto child = std::make_unique<PlaybackChild>();
        if (!child->started()) return nullptr;
        child->send(Main{Main::StoreSnapshot{project.store(sequence, noise_cancelled_start)}});
        auto first = child->next();
        EXPECT_TRUE(first && first->is<Update>());
        if (!first || !first->is<Update>()) return nullptr;
        // Paused at 0 with the timeline's duration, normal speed and no metadata yet.
        EXPECT_EQ(*first->get_if<Update>(), (Update{PlaybackStatus::Paused, 0.0, kLength, 1.0, std::nullopt}));
        return child;
    }

    // Seeks while paused and waits for the session's report of the new position.
    static void seek(PlaybackChild& child, double time) {
        child.send(Main{Main::Seek{time}});
        // The reported time must equal the requested one exactly, with no rounding to a frame. A
        // NaN would never compare equal, which is why the frame test sends its NaN seek directly.
        EXPECT_TRUE(child.until_update([&](const Update& u) { return u.time == time; }));
    }
};

TEST_F(PlaybackServiceProcess, PlayBeforeTheSnapshotEndsTheService) {
    PlaybackChild child;
    ASSERT_TRUE(child.started());
    child.send(Main{Main::Play{}});
    EXPECT_FALSE(child.next().has_value());
    EXPECT_EQ(child.exit(false), kFailed);
    const auto log = session_log();
    // The second search starts where the first matched, so the cause must follow its context in
    // the log. The absent renderer line shows that the service stopped before it set up any
    // rendering.
    const auto context = log.find("Failed to wait for store snapshot in playback service");
    ASSERT_NE(context, std::string::npos);
    EXPECT_NE(log.find("Expected StoreSnapshot message", context), std::string::npos);
    EXPECT_EQ(log.find("Initializing renderer for project p"), std::string::npos);
}

TEST_F(PlaybackServiceProcess, FramesArriveInSharedMemoryWithTheirMetadata) {
    auto child = started(0);
    ASSERT_TRUE(child);
    // A speed or a position that is not a number is left out; the next seek still works.
    child->send(Main{Main::SetPlaybackSpeed{std::nan("")}});
    child->send(Main{Main::Seek{std::nan("")}});
    seek(*child, 0.5);
    child->send(Main{Main::Play{}});

    const auto consumer = quenda::shared_pool::ConsumerPool::create();
    bool pixels_checked = false;
    // The predicate does the checking as messages pass: packets return false until one could be
    // opened and its pixel compared, and a status ends the wait once that has happened, playback
    // runs and metadata has arrived.
    const auto playing_with_metadata = child->until([&](const PlaybackServiceMessage& message) {
        if (const auto* packet = message.get_if<Packet>()) {
            if (pixels_checked) return false;
            // Alternative 1 is the shared-memory form of the frame's data; any other would mean
            // the pixels travelled inside the message.
            EXPECT_TRUE(packet->packet.data.value.index() == 1) << "the frame was copied into the message";
            auto frame = quenda::sample::into_sample(packet->packet, consumer);
            if (!frame) return false;  // the buffer was lent again before we opened it
            EXPECT_EQ((*frame)->width(), 64u);
            EXPECT_EQ((*frame)->height(), 36u);
            const auto data = (*frame)->data();
            const auto planes = data->planes();
            const bool bgra = planes.format == quenda::shared_pool::VideoSampleFormat::BGRA;
            EXPECT_TRUE(bgra || planes.format == quenda::shared_pool::VideoSampleFormat::RGBA);
            // The middle pixel shows the clip's and the background's colour.
            const auto& plane = planes.planes.at(0);
            // Row 18, column 32, at 4 bytes a pixel. Rows are stepped by bytes_per_row because a
            // row may be padded beyond its 64 * 4 = 256 bytes of pixels.
            const auto* pixel = plane.data.data() + 18 * plane.bytes_per_row + 32 * 4;
            // BGRA stores blue first, so red is at index 2 there and at 0 in RGBA; green is at 1
            // in both. The margin of 12 allows for the loss in the YUV conversion and H.264
            // coding.
            EXPECT_NEAR(pixel[bgra ? 2 : 0], kColor.r, 12);
            EXPECT_NEAR(pixel[1], kColor.g, 12);
            EXPECT_NEAR(pixel[bgra ? 0 : 2], kColor.b, 12);
            pixels_checked = true;
            return false;
        }
        // What is not a Packet is taken to be an Update here, so a new kind of message would need
        // its own branch before this line.
        const auto& update = *message.get_if<Update>();
        EXPECT_FALSE(std::isnan(update.time));
        EXPECT_EQ(update.playback_speed, 1.0);
        return pixels_checked && update.status == PlaybackStatus::Playing && update.metadata.has_value();
    });
    ASSERT_TRUE(playing_with_metadata);
    EXPECT_TRUE(pixels_checked);
    EXPECT_EQ(child->exit(), kExitedOnRequest);
    const auto log = session_log();
    const auto loop = log.find("Starting playback loop...");
    EXPECT_NE(loop, std::string::npos);
    // A line that is not found gives npos, the largest value, so this also fails when the session
    // line is missing.
    EXPECT_LT(log.find("Creating playback session..."), loop);
    EXPECT_EQ(service_rig::count_of(log, "Ignoring a playback speed that is not a finite number"), 1u);
    EXPECT_EQ(service_rig::count_of(log, "Ignoring a seek to a time that is not a finite number"), 1u);
}

TEST_F(PlaybackServiceProcess, RepeatedRecordsApplyOnceAndANameAloneSendsNothing) {
    auto child = started(4);
    ASSERT_TRUE(child);
    // Both paused positions, 0.5 and 1.0, lie well before the shortened ends of 13 and 12 s, so
    // shortening does not move the position and adds no status of that kind.
    seek(*child, 0.5);
    // 5 and 6 rename, the second 6 is stale, 7 shortens the timeline: one push.
    child->send(patches({rename(5, "five"), rename(6, "six"), rename(6, "stale"), video_length(7, 13.0)}));
    ASSERT_TRUE(child->until_update([](const Update& u) { return u.duration == 13.0; }));
    seek(*child, 1.0);

    // A rename alone reaches no renderer and sends no status; 9 is applied after it, so the
    // replica was at 7.
    child->send(patches({rename(8, "eight")}));
    child->send(patches({video_length(9, 12.0)}));
    // Collects what arrives between the seek's report and the push for record 9; a status caused
    // by the rename would show up here.
    std::vector<PlaybackServiceMessage> between;
    ASSERT_TRUE(child->until_update([](const Update& u) { return u.duration == 12.0; }, &between));
    // A status from a frame comes right after its packet; any other would be a push or the
    // seek that follows one.
    for (std::size_t i = 0; i < between.size(); ++i) {
        if (!between[i].is<Update>()) continue;
        EXPECT_TRUE(i > 0 && between[i - 1].is<Packet>()) << "a status without a frame at " << i;
    }
    EXPECT_EQ(child->exit(), kExitedOnRequest);
    const auto log = session_log();
    EXPECT_EQ(service_rig::count_of(log, "Received patch with sequence number less than or equal to the current patch "
                                         "sequence number, ignoring it. Current: 6, received: 6"),
              1u);
}

TEST_F(PlaybackServiceProcess, AGapInTheRecordsEndsTheService) {
    auto child = started(4);
    ASSERT_TRUE(child);
    // From 4, record 5 follows on but 7 does not, as 6 is missing. The predicate below accepts
    // nothing, so it reads until the service closes its side.
    child->send(patches({rename(5, "five"), rename(7, "seven")}));
    EXPECT_FALSE(child->until([](const PlaybackServiceMessage&) { return false; }).has_value());
    EXPECT_EQ(child->exit(false), kFailed);
    EXPECT_NE(session_log().find("Patch sequence is not contiguous"), std::string::npos);
}

TEST(PlaybackServiceStart, WithoutASoundServerTheServiceEndsAfterStartingItsRenderers) {
    quenda::testing::TempDir dir;
    const std::string missing = "unix:" + (dir.path() / "no-server").string();
    // Set before the child is spawned, as a process receives its environment at its start, and
    // declared before it, so the variable is restored after the child has ended. No fixture is
    // used, because that would start a daemon.
    const quenda::testing::ScopedEnv server("PULSE_SERVER", missing.c_str());
    const FixtureProject project;
    PlaybackChild child;
    ASSERT_TRUE(child.started());
    child.send(Main{Main::StoreSnapshot{project.store(0)}});
    // No status is sent; the renderer threads let the process end.
    EXPECT_FALSE(child.next().has_value());
    EXPECT_EQ(child.exit(false), kFailed);
    const auto log = session_log();
    const auto creating = log.find("Creating playback session...");
    ASSERT_NE(creating, std::string::npos);
    EXPECT_NE(log.find("Service 'playback' failed with error: ", creating), std::string::npos);
    EXPECT_EQ(log.find("Starting playback loop..."), std::string::npos);
}

TEST_F(PlaybackServiceProcess, ShorteningTheTimelineBehindThePausedPositionMovesItBack) {
    auto child = started(0);
    ASSERT_TRUE(child);
    seek(*child, 12.0);
    child->send(patches({video_length(1, 10.0)}));
    // Two statuses are expected in this order: first the new duration with the old position of 12,
    // then the position moved to 0.1 s before the new end, 10 - 0.1 = 9.9.
    const auto pushed = child->until_update([](const Update& u) { return u.duration == 10.0; });
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->time, 12.0);
    EXPECT_EQ(pushed->status, PlaybackStatus::Paused);
    const auto moved = child->until_update([](const Update& u) { return u.time != 12.0; });
    ASSERT_TRUE(moved);
    EXPECT_NEAR(moved->time, 9.9, 1e-9);
    EXPECT_EQ(moved->duration, 10.0);
    EXPECT_EQ(child->exit(), kExitedOnRequest);
}

TEST_F(PlaybackServiceProcess, ANewParameterAtTheEndRendersThePositionAgain) {
    auto child = started(0);
    ASSERT_TRUE(child);
    // Starting at 13.8 s leaves 0.2 s to play, so the end comes quickly.
    seek(*child, kLength - 0.2);
    child->send(Main{Main::Play{}});
    ASSERT_TRUE(child->until_update([](const Update& u) { return u.status == PlaybackStatus::End; }));
    // Only a seek leaves the end: the session reports Paused at the same position.
    child->send(Main{Main::SetParameter{"skip_transitions", "true"}});
    EXPECT_TRUE(child->until_update([](const Update& u) { return u.status == PlaybackStatus::Paused; }));
    EXPECT_EQ(child->exit(), kExitedOnRequest);
}

// The loudest 10 ms block of what the null sink played since the last call.
class SinkMonitor {
public:
    SinkMonitor() {
        auto connection = quenda::pulse::PulseConnection::shared();
        EXPECT_TRUE(connection) << connection.error().detailed();
        if (!connection) return;
        // Records the null sink's monitor as 48 kHz mono floats of 4 bytes: 48000 * 4 bytes hold
        // one second and 480 * 4 bytes hold 10 ms. If opening fails, stream_ stays null and
        // loudest_block() gives 0 beside the failure already reported.
        auto opened = quenda::pulse::RecordStream::open(*connection, {"null.monitor", 48000, 1, 48000 * 4, 480 * 4});
        EXPECT_TRUE(opened) << opened.error().detailed();
        if (!opened) return;
        stream_ = std::move(*opened);
        EXPECT_TRUE(stream_->start());
    }
    ~SinkMonitor() {
        if (stream_) (void)stream_->stop();
    }
    SinkMonitor(const SinkMonitor&) = delete;
    SinkMonitor& operator=(const SinkMonitor&) = delete;

    // Takes everything recorded so far and gives the highest root mean square over blocks of 480
    // samples, so a short sound is not averaged away by silence around it. With nothing recorded
    // it gives 0.
    double loudest_block() {
        std::vector<float> heard;
        if (!stream_) return 0.0;
        const auto drained = stream_->drain([&](const quenda::pulse::RecordFragment& fragment) -> quenda::base::Status {
            quenda::pulse::append_floats(heard, fragment);
            return {};
        });
        EXPECT_TRUE(drained);
        double loudest = 0.0;
        // An incomplete last block is dropped: of 1000 samples, two blocks are measured and 40
        // samples are left out.
        for (std::size_t at = 0; at + 480 <= heard.size(); at += 480) {
            double squares = 0.0;
            for (std::size_t i = at; i < at + 480; ++i) squares += static_cast<double>(heard[i]) * heard[i];
            loudest = std::max(loudest, std::sqrt(squares / 480.0));
        }
        return loudest;
    }

private:
    std::unique_ptr<quenda::pulse::RecordStream> stream_;
};

TEST_F(PlaybackServiceProcess, AMissingNoiseModelSilencesItsClipOnly) {
    // Opened before the child exists, so the recording covers playback from its first moment.
    SinkMonitor monitor;
    auto child = started(0, true);
    ASSERT_TRUE(child);
    child->send(Main{Main::Play{}});
    // Frames keep coming through the clip whose model is missing, and nothing sounds.
    double loudest = 0.0;
    ASSERT_TRUE(child->until([&](const PlaybackServiceMessage& message) {
        // Runs for frames as well as statuses, so the recording is drained often. The wait ends
        // just past 1 s, inside the filtered segment that lasts until 2 s.
        loudest = std::max(loudest, monitor.loudest_block());
        const auto* update = message.get_if<Update>();
        return update && update->time > 1.0;
    }));
    EXPECT_LT(loudest, 0.01);

    // Past it the tone sounds again.
    child->send(Main{Main::Seek{2.5}});
    double heard = 0.0;
    ASSERT_TRUE(child->until([&](const PlaybackServiceMessage& message) {
        heard = std::max(heard, monitor.loudest_block());
        const auto* update = message.get_if<Update>();
        return heard > 0.05 || (update && update->time > 4.5);
    }));
    EXPECT_GT(heard, 0.05);
    EXPECT_EQ(child->exit(), kExitedOnRequest);
    const auto log = session_log();
    EXPECT_NE(log.find("Resource not found: "), std::string::npos);
    // The recurrent model is the default: its file is looked for when the clip is read.
    const auto model = fs::path(QUENDA_EXECUTABLE).parent_path() / "resources" / "nnnoiseless.rnn";
    // A precondition of the test: with a model file beside the program the clip would be heard and
    // the error below would not appear. Each later search starts at the previous match, so
    // loading, renderer error and cause must come in that order.
    ASSERT_FALSE(fs::exists(model));
    const auto loading = log.find("Loading LullNet model from " + model.string());
    ASSERT_NE(loading, std::string::npos);
    const auto error = log.find("Audio renderer error: ", loading);
    ASSERT_NE(error, std::string::npos);
    EXPECT_NE(log.find("No such file or directory", error), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) { return service_rig::run_test_parent(argc, argv, "playback-process-test", log_root); }
