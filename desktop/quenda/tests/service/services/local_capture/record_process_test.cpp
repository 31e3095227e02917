// The local_capture child of this program (it doubles as the service process, with a
// synthetic camera beside the machine's microphones and screens) under a private Xvfb and
// PulseAudio daemon: a take of a monitor, the camera and the sine microphone with a pause,
// the files it leaves, an Exit while recording, and a kill whose files recovery reads.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/capture/source_manager.hpp>
#include <quenda/cursor_records/cursor_file.hpp>
#include <quenda/log/log.hpp>
#include <quenda/media_testing/fixtures.hpp>
#include <quenda/platform/process.hpp>
#include <quenda/recovery/recovery.hpp>
#include <quenda/execution_scope/execution_scope.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/shared_pool/pool_testing.hpp>
#include <quenda/shared_pool/shared_memory.hpp>
#include <quenda/testing/child_process.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/testing/temp_dir.hpp>

#include "ipc/manager.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"
#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/test_parent.hpp>
#include <quenda/testing/xvfb.hpp>
#include <quenda/store/model/services.hpp>

namespace fs = std::filesystem;
namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace svc = quenda::service;
namespace store = quenda::store;
namespace capture = quenda::capture;
namespace mt = quenda::media_testing;
using quenda::testing::kMonitorHeight;
using quenda::testing::kMonitorWidth;
using quenda::testing::XClient;
using quenda::testing::Xvfb;
using Message = store::LocalCaptureServiceMessage;

namespace {

using capture_rig::kCameraHeight;
using capture_rig::kCameraId;
using capture_rig::kCameraWidth;
using capture_rig::kMicrophoneId;

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_ipc(ipc::IpcAddress address) {
    co_return ipc::IpcManager::start(std::move(address));
}

// The family of the capture child's shared pool, which every capture process of the machine
// (other tests' too) shares; the child lends from its own scope of it.
std::string capture_scope() {
    return "capture-" + std::string(quenda::execution_scope::to_text(quenda::execution_scope::execution_scope()));
}

// The first of the X server's monitors, as the source manager lists it.
std::string monitor_id() {
    auto manager = capture::SourceManager::create();
    if (!manager) return {};
    auto sources = manager->sources();
    if (!sources) return {};
    for (const auto& entry : *sources) {
        const auto kind = entry.source->kind();
        const auto* screen = kind.get_if<capture::SourceKind::Screen>();
        if (screen != nullptr && !screen->is_window && entry.source->id() == "QA-1") return entry.source->id();
    }
    return {};
}

store::LocalCaptureArgs capture_args(const std::string& screen) {
    store::LocalCaptureArgs args;
    args.sources = {{screen, store::LocalCaptureSourceConfiguration{store::LocalCaptureSourceConfiguration::Screen{}}},
                    {kCameraId, std::nullopt},
                    {kMicrophoneId, std::nullopt}};
    args.queue_configuration = store::LocalCaptureQueueConfiguration::HighQuality;
    args.enable_screen_capture_refresh = true;
    return args;
}

struct Files {
    fs::path screen;
    fs::path cursor;
    fs::path camera;
    fs::path microphone;
};

Files files_in(const fs::path& dir) {
    return {dir / "screen.mp4", dir / "screen.cursor", dir / "camera.mp4", dir / "microphone.wav"};
}

store::LocalCaptureMainMessage start_message(const std::string& screen, const Files& files) {
    store::LocalCaptureRecordingOptions options;
    options.context = {"project", "scene", "take"};
    options.destination_ids.insert_or_assign(screen, "m-screen");
    options.destination_ids.insert_or_assign(kCameraId, "m-camera");
    options.destination_ids.insert_or_assign(kMicrophoneId, "m-microphone");
    options.destination_paths.insert_or_assign("m-screen", files.screen);
    options.destination_paths.insert_or_assign("m-camera", files.camera);
    options.destination_paths.insert_or_assign("m-microphone", files.microphone);
    options.destination_cursor_tracking_paths.insert_or_assign("m-screen", files.cursor);
    options.preferred_video_encoder = store::VideoEncoderKind::Hardware;
    return store::LocalCaptureMainMessage{
        store::LocalCaptureMainMessage::StartRecording{{screen, kCameraId, kMicrophoneId}, std::move(options)}};
}

// What the parent does while the child records: a window on the monitor repainted, and the
// pointer moved, at each preview the child sends while no other message waits behind it, and
// one click. (Each step is a round trip to the X client: stepping at every preview of a slowed
// child, as under ThreadSanitizer, leaves the parent seconds behind the child's statuses, and
// the pause and the stop reach the child that much late.)
struct Take {
    std::optional<rt::mpsc::Receiver<Message>> rx;
    XClient* x = nullptr;
    std::uint32_t window = 0;
    bool animate = false;
    int step = 0;
    std::pair<int, int> pointer{40, 30};
    std::optional<std::pair<int, int>> clicked;
    std::vector<Message> kept;  // every message but previews and levels
    fs::path wav;               // the microphone's file, and the size a kill waits for
    std::uintmax_t wav_bytes = 0;
    std::vector<std::string> ready_sources;
    int level_updates = 0;
    bool started = false;  // the sources' start offsets arrived: every source delivered
    // A killed child and its capture sections, held from just before the kill so that no other
    // test's main process sweeps them before the test looks.
    pid_t killed = -1;
    std::optional<quenda::shared_pool::testing::SectionPins> pins;

    void animate_once() {
        ++step;
        x->request("pattern " + std::to_string(window) + " " + std::to_string(step));
        pointer = {40 + (step * 13) % 560, 30 + (step * 7) % 300};
        x->request("motion " + std::to_string(pointer.first) + " " + std::to_string(pointer.second));
    }

    void click() {
        x->request("motion " + std::to_string(pointer.first) + " " + std::to_string(pointer.second));
        x->request("press 1");
        x->request("release 1");
        clicked = pointer;
    }
};

rt::Task<std::optional<Message>> next_message(Take* take) {
    for (;;) {
        auto message = co_await take->rx->recv();
        if (!message) co_return std::nullopt;
        if (message->is<Message::PreviewVideoPacket>()) {
            if (take->animate && take->rx->is_empty()) take->animate_once();
            continue;
        }
        if (message->is<Message::AudioLevelUpdate>()) {
            ++take->level_updates;
            continue;
        }
        if (const auto* ready = message->get_if<Message::SourceReady>()) take->ready_sources.push_back(ready->source);
        if (const auto* updates = message->get_if<Message::MediaUpdates>()) {
            if (!updates->updates.empty() && updates->updates.front().offset) take->started = true;
        }
        take->kept.push_back(*message);
        co_return message;
    }
}

enum class Want { Ready, Recording, Paused };

// Reads until a status of that kind arrives; a recording one once it counts at least `seconds`
// and every source has delivered (the daemon's sine source can take seconds to hand over its
// first audio, and a microphone that never delivered fails the take).
rt::Task<bool> until_status(Take* take, Want want, double seconds) {
    for (;;) {
        auto message = co_await next_message(take);
        if (!message) co_return false;
        const auto* update = message->get_if<Message::StatusUpdate>();
        if (update == nullptr) continue;
        const auto& status = update->status;
        if (want == Want::Ready && status.is<store::LocalCaptureStatus::Ready>()) co_return true;
        if (want == Want::Paused && status.is<store::LocalCaptureStatus::Paused>()) co_return true;
        if (const auto* recording = status.get_if<store::LocalCaptureStatus::Recording>()) {
            if (want == Want::Recording && recording->time >= seconds && take->started) co_return true;
        }
    }
}

// Reads until the finalised take's updates (those with durations) arrive.
rt::Task<std::vector<store::MediaUpdate>> until_durations(Take* take) {
    for (;;) {
        auto message = co_await next_message(take);
        if (!message) co_return {};
        const auto* updates = message->get_if<Message::MediaUpdates>();
        if (updates != nullptr && !updates->updates.empty() && updates->updates.front().duration) {
            co_return updates->updates;
        }
    }
}

struct Outcome {
    bool ready = false;
    bool recorded = false;
    std::vector<store::MediaUpdate> durations;
    // With a pause: the most a file can hold, in seconds. The time from sending the start until
    // the durations came, less the time from the first paused status to sending the resume (the
    // child was paused all that time).
    double longest = 0;
    std::optional<svc::ServiceStatus> status;
};

enum class Ending { Stop, ExitWhileRecording, Kill };

rt::Task<Outcome> run_take(ipc::IpcManagerHandle manager, store::LocalCaptureArgs args,
                           store::LocalCaptureMainMessage start, Take* take, Ending ending, double seconds) {
    Outcome outcome;
    auto spawned = svc::spawn_service<svc::LocalCaptureKind>(manager, std::move(args),
                                                             {.executable = *quenda::platform::current_executable()});
    auto handle = co_await std::move(spawned);
    EXPECT_TRUE(handle) << handle.error().detailed();
    if (!handle) co_return outcome;
    auto taken = handle->take_receiver();
    auto receiver = co_await std::move(taken);
    if (!receiver) co_return outcome;
    take->rx = std::move(*receiver);
    outcome.ready = co_await until_status(take, Want::Ready, 0);
    if (outcome.ready) {
        const auto start_sent = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration paused{};
        (void)co_await handle->send(std::move(start));
        take->animate = true;
        const bool pauses = ending == Ending::Stop;
        // The click goes in once every source delivers, and the pause only after a later
        // status: made at a fixed step, it could land before the take's first frame or in the
        // pause, both of which leave it out of the cursor file.
        if (pauses && co_await until_status(take, Want::Recording, 0)) take->click();
        if (co_await until_status(take, Want::Recording, pauses ? seconds / 2 : seconds)) {
            if (pauses) {
                (void)co_await handle->send(store::LocalCaptureMainMessage{store::LocalCaptureMainMessage::PauseRecording{}});
                (void)co_await until_status(take, Want::Paused, 0);
                const auto paused_at = std::chrono::steady_clock::now();
                // One more status of the paused take, a second later.
                (void)co_await until_status(take, Want::Paused, 0);
                paused = std::chrono::steady_clock::now() - paused_at;
                (void)co_await handle->send(store::LocalCaptureMainMessage{store::LocalCaptureMainMessage::ResumeRecording{}});
                outcome.recorded = co_await until_status(take, Want::Recording, seconds);
            } else {
                outcome.recorded = true;
            }
        }
        take->animate = false;
        if (ending == Ending::Stop) {
            (void)co_await handle->send(store::LocalCaptureMainMessage{store::LocalCaptureMainMessage::StopRecording{}});
            outcome.durations = co_await until_durations(take);
            outcome.longest = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_sent - paused).count();
        } else if (ending == Ending::Kill) {
            // The daemon's sine source hands its audio over about a second late: the kill waits
            // until the microphone's file holds the recorded time.
            take->animate = true;
            std::error_code error;
            for (int messages = 0; messages < 2000 && fs::file_size(take->wav, error) < take->wav_bytes; ++messages) {
                if (!co_await next_message(take)) break;
            }
            take->animate = false;
            if (auto pid = quenda::testing::child_with("local_capture")) {
                take->killed = *pid;
                take->pins.emplace(capture_scope(), *pid);
                ::kill(*pid, SIGKILL);
            }
        }
    }
    auto stop = handle->terminate(std::chrono::seconds(10));
    co_await std::move(stop);
    while (co_await next_message(take)) {
    }
    auto status = handle->status();
    outcome.status = co_await std::move(status);
    co_return outcome;
}

double probe_duration(const fs::path& file) { return std::stod(mt::probe_format_entry(file, "duration")); }

const store::MediaUpdate* update_for(const std::vector<store::MediaUpdate>& updates, const std::string& media) {
    for (const auto& update : updates) {
        if (update.media_id == media) return &update;
    }
    return nullptr;
}

std::vector<quenda::cursor_records::CursorEvent> read_cursor_file(const fs::path& path) {
    std::vector<quenda::cursor_records::CursorEvent> events;
    auto file = quenda::cursor_records::File::open_read(path);
    if (!file) return events;
    auto reader = quenda::cursor_records::CursorFileReader::open(std::move(*file));
    if (!reader) return events;
    for (;;) {
        auto next = reader->next_event();
        if (!next || !*next) break;
        events.push_back(**next);
    }
    return events;
}

class LocalCaptureRecord : public ::testing::Test {
protected:
    void SetUp() override {
        (void)Xvfb::shared();
        ASSERT_TRUE(daemon_.ready());
        x_.emplace();
        take_.x = &*x_;
        take_.window = x_->window("animation", 0, 0, static_cast<int>(kMonitorWidth), static_cast<int>(kMonitorHeight));
        x_->request("pattern " + std::to_string(take_.window) + " 0");
        screen_ = monitor_id();
        ASSERT_FALSE(screen_.empty());
        auto runtime = rt::Runtime::multi_thread(2, "record-test");
        ASSERT_TRUE(runtime);
        runtime_.emplace(std::move(*runtime));
        auto manager = runtime_->block_on(start_ipc(ipc::IpcAddress::name("test-quenda_main.sock")));
        ASSERT_TRUE(manager) << manager.error().detailed();
        manager_ = std::move(*manager);
    }
    void TearDown() override {
        if (x_ && take_.window != 0) x_->request("close " + std::to_string(take_.window));
    }

    Outcome run(Ending ending, double seconds) {
        return runtime_->block_on(run_take(*manager_, capture_args(screen_), start_message(screen_, files_),
                                           &take_, ending, seconds));
    }

    quenda::testing::PulseDaemon daemon_;
    std::optional<XClient> x_;
    Take take_;
    std::string screen_;
    std::optional<rt::Runtime> runtime_;
    std::optional<ipc::IpcManagerHandle> manager_;
    quenda::testing::TempDir medias_;
    Files files_ = files_in(medias_.path());
};

TEST_F(LocalCaptureRecord, RecordsEverySourceIntoItsFileWithPauseAndReportsOffsetsAndDurations) {
    const auto outcome = run(Ending::Stop, 3.0);
    ASSERT_TRUE(outcome.ready);
    ASSERT_TRUE(outcome.recorded);
    EXPECT_EQ(take_.ready_sources.size(), 3u);
    EXPECT_GT(take_.level_updates, 0);

    // One offset and one duration per source; statistics for the microphone alone.
    int offsets = 0;
    for (const auto& message : take_.kept) {
        const auto* updates = message.get_if<Message::MediaUpdates>();
        if (updates == nullptr) continue;
        EXPECT_EQ(updates->context, (store::LocalCaptureRecordingContext{"project", "scene", "take"}));
        for (const auto& update : updates->updates) {
            if (update.offset) ++offsets;
        }
    }
    EXPECT_EQ(offsets, 3);
    ASSERT_EQ(outcome.durations.size(), 3u);
    for (const auto& update : outcome.durations) {
        EXPECT_FALSE(update.offset);
        EXPECT_EQ(update.audio_stats.has_value(), update.media_id == "m-microphone") << update.media_id;
    }

    const auto* screen = update_for(outcome.durations, "m-screen");
    const auto* camera = update_for(outcome.durations, "m-camera");
    const auto* microphone = update_for(outcome.durations, "m-microphone");
    ASSERT_TRUE(screen && camera && microphone);
    EXPECT_EQ(mt::probe_stream_entry(files_.screen, "v", "codec_name"), "h264");
    EXPECT_EQ(mt::probe_stream_entry(files_.screen, "v", "width"), std::to_string(kMonitorWidth));
    EXPECT_EQ(mt::probe_stream_entry(files_.screen, "v", "height"), std::to_string(kMonitorHeight));
    EXPECT_NE(mt::probe_format_entry(files_.screen, "format_name").find("mp4"), std::string::npos);
    EXPECT_EQ(mt::probe_stream_entry(files_.camera, "v", "codec_name"), "h264");
    EXPECT_EQ(mt::probe_stream_entry(files_.camera, "v", "width"), std::to_string(kCameraWidth));
    EXPECT_EQ(mt::probe_stream_entry(files_.camera, "v", "height"), std::to_string(kCameraHeight));
    EXPECT_EQ(mt::probe_stream_entry(files_.microphone, "a", "codec_name"), "pcm_f32le");
    EXPECT_NEAR(probe_duration(files_.screen), *screen->duration, 0.1);
    EXPECT_NEAR(probe_duration(files_.camera), *camera->duration, 0.1);
    EXPECT_NEAR(probe_duration(files_.microphone), *microphone->duration, 0.1);
    // About 3 s recorded around a pause of more than a second, which is not in the files: the
    // camera's file is shorter than the take's time less the pause (half a second more for the
    // frames queued before the start and the last frame's own length). The daemon's sine source
    // hands over its audio late and in bursts, so the microphone's file may end well before the
    // stop.
    EXPECT_GT(*camera->duration, 2.5);
    EXPECT_LT(*camera->duration, outcome.longest + 0.5);
    EXPECT_GT(*microphone->duration, 0.0);

    const auto events = read_cursor_file(files_.cursor);
    ASSERT_FALSE(events.empty());
    bool pressed = false, released = false;
    for (const auto& event : events) {
        EXPECT_GE(event.x, 0.0F);
        EXPECT_LE(event.x, static_cast<float>(kMonitorWidth));
        EXPECT_GE(event.y, 0.0F);
        EXPECT_LE(event.y, static_cast<float>(kMonitorHeight));
        if (take_.clicked && event.kind != 2 && std::abs(event.x - static_cast<float>(take_.clicked->first)) < 1.0F &&
            std::abs(event.y - static_cast<float>(take_.clicked->second)) < 1.0F) {
            (event.kind == 0 ? pressed : released) = true;
        }
    }
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(released);
    EXPECT_EQ(outcome.status, (svc::ServiceStatus{svc::ServiceStatus::Exited{true, true}}));
}

// The Exit comes 2 s into the take, while the daemon's sine source still holds the last second
// or so of its sound: the take ends at the Exit, and the microphone's file is as long as the
// screen's.
TEST_F(LocalCaptureRecord, ExitWhileRecordingEndsOnceTheWorkersFinishedTheirFiles) {
    const auto outcome = run(Ending::ExitWhileRecording, 2.0);
    ASSERT_TRUE(outcome.recorded);
    EXPECT_EQ(outcome.status, (svc::ServiceStatus{svc::ServiceStatus::Exited{true, true}}));
    // Finished files: their containers give a duration without recovery.
    const double screen = probe_duration(files_.screen);
    EXPECT_GT(screen, 1.5);
    EXPECT_GT(probe_duration(files_.camera), 1.5);
    EXPECT_NEAR(probe_duration(files_.microphone), screen, 0.05);
}

TEST_F(LocalCaptureRecord, AKilledRecordingLeavesFilesThatRecoveryReads) {
    take_.wav = files_.microphone;
    take_.wav_bytes = 44 + static_cast<std::uintmax_t>(5.6 * 48000 * 4);
    const auto outcome = run(Ending::Kill, 6.0);
    // The killed child's capture pool stays behind it; once the test's own pins go, nothing
    // holds it.
    ASSERT_TRUE(take_.pins);
    EXPECT_GT(take_.pins->size(), 0u);
    ASSERT_TRUE(take_.pins->wait_until_sole_holder()) << "the killed child's hold on its sections";
    take_.pins->release();
    EXPECT_GT(quenda::shared_pool::remove_abandoned_sections_of(take_.killed), 0u);
    ASSERT_TRUE(outcome.recorded);
    const auto recovered = [&](const fs::path& input, const std::string& name) {
        auto duration = quenda::recovery::recover_file({input, medias_.path() / name, {}, {}});
        EXPECT_TRUE(duration) << input << ": " << (duration ? "" : duration.error().detailed());
        return duration.value_or(0.0);
    };
    EXPECT_GE(recovered(files_.screen, "screen-recovered.mp4"), 3.5);
    EXPECT_GE(recovered(files_.camera, "camera-recovered.mp4"), 3.5);
    EXPECT_GE(recovered(files_.microphone, "microphone-recovered.wav"), 5.5);
    EXPECT_EQ(mt::probe_stream_entry(medias_.path() / "screen-recovered.mp4", "v", "codec_name"), "h264");
    // The cursor file reads to its last complete record.
    EXPECT_FALSE(read_cursor_file(files_.cursor).empty());
}

}  // namespace

int main(int argc, char** argv) {
    if (const int child = capture_rig::run_child(argc, argv); child >= 0) return child;
    return service_rig::run_test_parent(argc, argv, "local-capture-test", capture_rig::log_root);
}
