// This program started as the player service by its own main side, with a private PulseAudio
// daemon, on a generated H.264/AAC file: the player's duration rule, the reports that follow
// media updates, shared-memory frames named after their media, and the handler's ends.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quenda/media_testing/fixtures.hpp>
#include <quenda/rt/rt.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/sample/serialization.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/testing/pulse_daemon.hpp>
#include <quenda/store/model/services.hpp>

#include "ipc/manager.hpp"
#include "service/child_process.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"
#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/recording_children.hpp>
#include <quenda/app_testing/test_parent.hpp>

namespace fs = std::filesystem;
namespace ipc = quenda::ipc;
namespace rt = quenda::rt;
namespace svc = quenda::service;
using namespace quenda::store;

namespace {

std::string session_log() { return service_rig::session_log(capture_rig::log_root); }

using Main = PlayerMainMessage;
using Update = PlayerServiceMessage::UpdatePlayer;
using Packet = PlayerServiceMessage::VideoPacket;
using Receiver = rt::mpsc::Receiver<PlayerServiceMessage>;
using Handle = svc::ServiceHandle<svc::PlayerKind>;

rt::Task<quenda::base::Result<ipc::IpcManagerHandle>> start_ipc() {
    co_return ipc::IpcManager::start(ipc::IpcAddress::name("test-quenda_main.sock"));
}

rt::Task<quenda::base::Result<Handle>> spawn(ipc::IpcManagerHandle manager, PlayerArgs args) {
    auto spawned = svc::spawn_service<svc::PlayerKind>(std::move(manager), std::move(args), svc::SpawnOptions{});
    co_return co_await std::move(spawned);
}

rt::Task<quenda::base::Result<Receiver>> take_receiver(const Handle* handle) {
    auto taken = handle->take_receiver();
    co_return co_await std::move(taken);
}

rt::Task<quenda::base::Status> send(const Handle* handle, Main message) {
    auto sent = handle->send(std::move(message));
    co_return co_await std::move(sent);
}

// The next message, or none when the service has gone quiet for `quiet` or closed its side.
rt::Task<std::optional<PlayerServiceMessage>> next_message(Receiver* receiver, rt::Duration quiet) {
    auto woken = co_await rt::select_biased(receiver->recv(), rt::sleep(quiet));
    if (woken.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(woken));
}

rt::Task<svc::ServiceStatus> finish(const Handle* handle, Receiver* receiver) {
    auto stop = handle->terminate(std::chrono::seconds(5));
    co_await std::move(stop);
    while (co_await receiver->recv()) {
    }
    auto status = handle->status();
    co_return co_await std::move(status);
}

// One player child of this program.
class PlayerChild {
public:
    explicit PlayerChild(PlayerArgs args) {
        manager_.emplace(runtime_.block_on(start_ipc()).value());
        auto spawned = runtime_.block_on(spawn(*manager_, std::move(args)));
        EXPECT_TRUE(spawned) << spawned.error().detailed();
        if (!spawned) return;
        handle_.emplace(std::move(*spawned));
        auto taken = runtime_.block_on(take_receiver(&*handle_));
        EXPECT_TRUE(taken);
        if (taken) receiver_.emplace(std::move(*taken));
    }
    ~PlayerChild() {
        if (receiver_) (void)exit();
    }
    PlayerChild(const PlayerChild&) = delete;
    PlayerChild& operator=(const PlayerChild&) = delete;

    [[nodiscard]] bool started() const { return receiver_.has_value(); }

    void send(Main message) {
        const auto sent = runtime_.block_on(::send(&*handle_, std::move(message)));
        EXPECT_TRUE(sent) << sent.error().detailed();
    }
    std::optional<PlayerServiceMessage> next(rt::Duration quiet = std::chrono::seconds(30)) {
        return runtime_.block_on(next_message(&*receiver_, quiet));
    }
    // Reads what the child says until it has been quiet for a second.
    void settle() {
        while (next(std::chrono::seconds(1))) {
        }
    }

    std::optional<PlayerServiceMessage> until(const std::function<bool(const PlayerServiceMessage&)>& done) {
        while (auto message = next()) {
            if (done(*message)) return message;
        }
        return std::nullopt;
    }

    // Terminates the child (Exit, then a kill after 5 s) and gives its status.
    svc::ServiceStatus exit() {
        auto status = runtime_.block_on(finish(&*handle_, &*receiver_));
        receiver_.reset();
        return status;
    }

private:
    rt::Runtime runtime_ = *rt::Runtime::multi_thread(2, "player-test");
    std::optional<ipc::IpcManagerHandle> manager_;
    std::optional<Handle> handle_;
    std::optional<Receiver> receiver_;
};

// Starts a player child on a channel of its own, waits for its Ready, then releases the
// channel without an Exit (the connection closes) and gives the child's exit code.
rt::Task<int> release_after_ready(PlayerArgs args) {
    auto manager = ipc::IpcManager::start(ipc::IpcAddress::name("test-quenda_main.sock"));
    if (!manager) co_return -1;
    auto created = manager->create_channel();
    if (!created) co_return -1;
    const ipc::IpcPort port = manager->port_of(*created);
    auto child = svc::ChildProcess::spawn(fs::read_symlink("/proc/self/exe"),
                                          svc::service_command_line(svc::PlayerKind::kName, port, false));
    if (!child) co_return -1;
    {
        auto halves = std::move(*created).split();
        const ipc::IpcChannelSender channel = std::move(halves.first);
        auto from_child = std::move(halves.second);
        auto sending = channel.send(ipc::args_envelope(quenda::json::to_value(args)));
        if (auto sent = co_await std::move(sending); !sent) co_return -1;
        for (;;) {
            auto envelope = co_await from_child.recv();
            if (!envelope) co_return -1;
            if (std::holds_alternative<ipc::ServiceToMainEnvelope::Ready>(envelope->value)) break;
        }
    }
    auto ended = child->exited();
    co_await ended;
    auto status = child->reap();
    co_return status ? status->code : -1;
}

const svc::ServiceStatus kExitedOnRequest{svc::ServiceStatus::Exited{true, true}};

Main media_update(const std::string& id, const fs::path& location, double start_offset, double duration) {
    return Main{Main::MediaUpdate{id, location, start_offset, duration, std::nullopt, false}};
}

class PlayerServiceProcess : public ::testing::Test {
protected:
    quenda::testing::PulseDaemon daemon;
    quenda::media_testing::MediaFixtures media;
    fs::path file;

    void SetUp() override {
        ASSERT_TRUE(daemon.ready());
        file = media.h264("mp4", {.width = 64, .height = 36, .fps = 10, .seconds = 10.0, .gop = 10});
    }

    // The file as a video medium "m-video" (twice when `twice`) and as an audio medium.
    static PlayerArgs args(bool twice = false) {
        PlayerArgs out;
        out.medias.push_back(PlayerMedia{"m-video", PlayerMediaKind::Video, std::nullopt});
        if (twice) out.medias.push_back(PlayerMedia{"m-video", PlayerMediaKind::Video, std::nullopt});
        out.medias.push_back(PlayerMedia{"m-audio", PlayerMediaKind::Audio, std::nullopt});
        out.win32_use_hardware_decoding = false;
        out.enable_voice_enhancement = false;
        return out;
    }
};

TEST_F(PlayerServiceProcess, MediaUpdatesReportTheLongestLengthAfterTheStartOffset) {
    PlayerChild child(args(true));
    ASSERT_TRUE(child.started());
    // Whatever the new session reports by itself (its first position) comes first.
    child.settle();
    // The first update's report comes before anything the media load makes the session say.
    child.send(media_update("m-video", file, 2.0, 10.0));
    auto first = child.next();
    ASSERT_TRUE(first && first->is<Update>());
    EXPECT_EQ(*first->get_if<Update>(), (Update{PlayerStatus::Loading, 0.0, 8.0, 1.0}));

    // A smaller (or negative) length leaves it; an unknown id still reports; the id listed
    // twice reports like any other.
    child.send(media_update("m-audio", file, 5.0, 10.0));
    child.send(media_update("m-audio", file, 10.0, 4.0));
    child.send(media_update("unknown", file, 0.0, 9.0));
    child.send(media_update("m-video", file, 0.0, 10.0));
    std::vector<double> durations;
    ASSERT_TRUE(child.until([&](const PlayerServiceMessage& message) {
        const auto* update = message.get_if<Update>();
        if (update == nullptr) return false;
        durations.push_back(update->duration);
        return update->duration == 10.0;
    }));
    EXPECT_TRUE(std::ranges::is_sorted(durations));
    EXPECT_GE(durations.front(), 8.0);
    EXPECT_NE(std::ranges::find(durations, 9.0), durations.end());
    EXPECT_GE(durations.size(), 4u);
    EXPECT_EQ(child.exit(), kExitedOnRequest);
    // The handler ends on the Exit or, when the connection closes first, on the closed
    // connection (seen under load: the Exit then finds the channel closed); either way it ends.
    const auto log = session_log();
    EXPECT_TRUE(log.find("Player handler cancelled") != std::string::npos ||
                log.find("Player handler terminated") != std::string::npos)
        << log;
}

TEST_F(PlayerServiceProcess, AnIdListedTwiceUpdatesBothOfItsDecoders) {
    // Two decoders of "m-video": the session starts playing only once every video source has
    // frames, and then shows each source's frame, so one update for the id must reach both:
    // each frame's time then comes in two packets.
    PlayerChild child(args(true));
    ASSERT_TRUE(child.started());
    child.send(media_update("m-video", file, 0.0, 10.0));
    child.send(media_update("m-audio", file, 0.0, 10.0));
    child.send(Main{Main::Play{}});

    std::map<double, int> packets_at;
    bool playing = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto shown_twice = [&] {
        return std::ranges::any_of(packets_at, [](const auto& at) { return at.second >= 2; });
    };
    const auto done = child.until([&](const PlayerServiceMessage& message) {
        if (const auto* packet = message.get_if<Packet>()) {
            EXPECT_EQ(packet->media_id, "m-video");
            ++packets_at[packet->packet.time.as_seconds()];
        } else if (const auto* update = message.get_if<Update>()) {
            playing = playing || update->status == PlayerStatus::Playing;
        }
        return (playing && shown_twice()) || std::chrono::steady_clock::now() > deadline;
    });
    ASSERT_TRUE(done);
    EXPECT_TRUE(playing);
    EXPECT_TRUE(shown_twice()) << packets_at.size() << " frame times, each in one packet";
    EXPECT_EQ(child.exit(), kExitedOnRequest);
}

TEST_F(PlayerServiceProcess, PlaySendsSharedFramesNamedAfterTheirMedium) {
    PlayerChild child(args());
    ASSERT_TRUE(child.started());
    child.send(media_update("m-video", file, 0.0, 10.0));
    child.send(media_update("m-audio", file, 0.0, 10.0));
    // A position that is not a number is left out with a warning.
    child.send(Main{Main::Seek{std::nan("")}});
    child.send(Main{Main::Play{}});

    const auto consumer = quenda::shared_pool::ConsumerPool::create();
    bool frame_checked = false;
    const auto playing = child.until([&](const PlayerServiceMessage& message) {
        if (const auto* packet = message.get_if<Packet>()) {
            EXPECT_EQ(packet->media_id, "m-video");
            EXPECT_EQ(packet->packet.data.value.index(), 1u) << "the frame was copied into the message";
            if (auto frame = quenda::sample::into_sample(packet->packet, consumer)) {
                EXPECT_EQ((*frame)->width(), 64u);
                EXPECT_EQ((*frame)->height(), 36u);
                frame_checked = true;
            }
            return false;
        }
        const auto& update = *message.get_if<Update>();
        EXPECT_FALSE(std::isnan(update.time));
        return frame_checked && update.status == PlayerStatus::Playing && update.time > 0.5;
    });
    ASSERT_TRUE(playing);
    EXPECT_EQ(child.exit(), kExitedOnRequest);
    const auto log = session_log();
    EXPECT_NE(log.find("Ignoring a seek to a time that is not a finite number"), std::string::npos);
    EXPECT_EQ(log.find("Player error: "), std::string::npos);
}

TEST_F(PlayerServiceProcess, AClosedConnectionEndsTheHandlerWithSuccess) {
    rt::Runtime runtime = *rt::Runtime::multi_thread(2, "player-test");
    const std::size_t before = service_rig::count_of(session_log(), "Player handler terminated");
    EXPECT_EQ(runtime.block_on(release_after_ready(args())), 0);
    const auto log = session_log();
    EXPECT_EQ(service_rig::count_of(log, "Player handler terminated"), before + 1) << log;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int child = recording_children::run_child(argc, argv); child >= 0) return child;
    if (const int child = quenda::e2e::run_child(argc, argv); child >= 0) return child;
    return service_rig::run_test_parent(argc, argv, "playback-actors-test", capture_rig::log_root);
}
