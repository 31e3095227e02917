// The whole main process previewing a project's timeline and playing single media: the
// playback child follows the store, plays, survives a kill at its position and ends without a
// restart when unregistered; the player child plays a take's camera video and microphone
// sound, the video into the framebuffer named after its medium. Every child is this program.

#include <signal.h>

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <quenda/json/json.hpp>
#include <quenda/store/model/describe.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/testing/child_process.hpp>

#include <quenda/app_testing/capture_rig.hpp>
#include <quenda/app_testing/e2e_rig.hpp>
#include <quenda/app_testing/project_helper.hpp>
#include <quenda/app_testing/test_parent.hpp>

#include "process/main/runtime/framebuffer/framebuffer.hpp"

namespace {

namespace store = quenda::store;
namespace K = store::variants::CommandKind;
using quenda::e2e::eventually;
using quenda::testing::child_with;

// The service child of that name (the program's own path names it too).
std::optional<pid_t> service_child(const std::string& name) {
    return child_with(std::string("--service") + '\0' + name + '\0');
}

std::size_t logged(const std::string& line) {
    return service_rig::count_of(service_rig::session_log(capture_rig::log_root), line);
}

TEST(PlaybackEndToEnd, TheTimelinePlaysSurvivesAKillAndATakesMediumPlaysInAPlayer) {
    quenda::e2e::Rig rig;
    quenda::e2e::ProjectHelper helper(rig);
    // A take of a camera's 1080p video and a microphone's WAV, on its scene's timeline.
    auto made = helper.make_project_with_recordings(1920, 1080, 4.0, quenda::e2e::RecordedSource::Camera);
    ASSERT_TRUE(made) << made.error().detailed();
    const std::string project_id = made->project_id;
    const store::Scope project{store::ProjectScope{project_id}};
    const auto playback = [&] { return rig.state().root.projects.at(project_id).playback; };

    // Registered: one child with the GPU flag, paused at 0 over the take's length.
    rig.send({K::RequestPlaybackRegister{}, project});
    ASSERT_TRUE(eventually([&] { return service_child("playback").has_value(); })) << "no playback child";
    EXPECT_TRUE(child_with("--enable-gpu").has_value());
    ASSERT_TRUE(eventually([&] {
        const auto p = playback();
        return p.status == store::PlaybackStatus::Paused && std::abs(p.duration - 4.0) < 0.1;
    })) << quenda::json::debug_text(playback());

    // A seek while paused shows that position: the state's time, and the frame drawn under
    // "playback" is the one at that time (within a frame of it).
    rig.send({K::RequestPlaybackSeek{1.25}});
    ASSERT_TRUE(eventually([&] { return std::abs(playback().time - 1.25) < 0.05; }))
        << quenda::json::debug_text(playback());
    const auto preview_time = [&] {
        const auto frames = rig.frames();
        const auto found = frames.find("playback");
        return found == frames.end() ? -1.0 : quenda::process::main::runtime::shown_sample(*found->second).time().as_seconds();
    };
    ASSERT_TRUE(eventually([&] { return std::abs(preview_time() - 1.25) < 0.1; })) << preview_time();

    // Killed: a new child at once, which takes the snapshot and comes back at the position.
    const pid_t first = *service_child("playback");
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        const auto now = service_child("playback");
        return now && *now != first;
    })) << "no new playback child after the kill";
    ASSERT_TRUE(eventually([&] { return logged("Starting playback loop...") == 2; }))
        << "the new playback child never started its loop";
    ASSERT_TRUE(eventually([&] { return std::abs(playback().time - 1.25) < 0.05; }))
        << quenda::json::debug_text(playback());
    EXPECT_EQ(logged("Detected that playback service has crashed, restarting..."), 1u);
    EXPECT_EQ(logged("Sending store snapshot to playback actor..."), 2u);

    // Playing: the time grows from there and frames come under "playback".
    rig.send({K::RequestPlaybackPlay{}});
    ASSERT_TRUE(eventually([&] {
        const auto p = playback();
        return p.status != store::PlaybackStatus::Paused && p.time > 1.5 && rig.frames().contains("playback");
    })) << quenda::json::debug_text(playback());
    EXPECT_EQ(logged("Failed to handle playback actor request: "), 0u);

    // Unregistered: the child ends and nothing restarts it.
    rig.send({K::RequestPlaybackUnregister{}, project});
    ASSERT_TRUE(eventually([&] { return !service_child("playback").has_value(); }))
        << "the playback child never ended";
    EXPECT_EQ(logged("Detected that playback service has crashed, restarting..."), 1u);

    // A player of the take's camera video and microphone sound, playing by itself once ready.
    std::vector<store::PlayerMedia> medias{{made->video_media_id, store::PlayerMediaKind::Video, std::nullopt},
                                           {made->voice_media_id, store::PlayerMediaKind::Audio, std::nullopt}};
    rig.send({K::RequestPlayerRegister{"session", medias, true}, project});
    ASSERT_TRUE(eventually([&] { return service_child("player").has_value(); })) << "no player child";
    EXPECT_FALSE(child_with("--enable-gpu").has_value());
    ASSERT_TRUE(eventually([&] {
        const auto player = rig.state().root.player;
        return player.status == store::PlayerStatus::Playing && player.time > 0.2 &&
               rig.frames().contains(made->video_media_id);
    })) << "the player never played the camera's video: " << quenda::json::debug_text(rig.state().root.player);
    rig.send({K::RequestPlayerUnregister{"session"}});
    ASSERT_TRUE(eventually([&] { return !service_child("player").has_value(); })) << "the player child never ended";
}

}  // namespace
