#pragma once

// The player actor: plays single media of a project in a "player" child, apart from the
// timeline's playback. One session at a time: its child gets each medium once the project
// says it is ready, the page's transport requests that name the session, and its reports
// become "player.update"; its frames go to the framebuffer named after their medium.

#include "process/main/runtime/framebuffer/framebuffer.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services.hpp>

#include "ipc/manager.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::player {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::player";
inline constexpr std::size_t kRequestCapacity = 100;
inline constexpr rt::Duration kReadyCheckPeriod = std::chrono::milliseconds(100);

namespace requests {
struct Register {
    std::string project_id;
    std::string session_id;
    std::vector<store::PlayerMedia> medias;
    bool autoplay = false;
};
struct Unregister {
    std::string session_id;
};
struct Play {
    std::string session_id;
};
struct Pause {
    std::string session_id;
};
struct Seek {
    std::string session_id;
    double time = 0.0;
};
struct SetPlaybackSpeed {
    std::string session_id;
    double playback_speed = 1.0;
};
struct MediasReadyCheck {};
struct ServiceMessage {
    store::PlayerServiceMessage message;
};
struct TearDownProject {
    std::string project_id;
};
}  // namespace requests

using PlayerActorRequest =
    std::variant<requests::Register, requests::Unregister, requests::Play, requests::Pause, requests::Seek,
                 requests::SetPlaybackSpeed, requests::MediasReadyCheck, requests::ServiceMessage,
                 requests::TearDownProject>;

struct PlayerActorHandle {
    rt::mpsc::Sender<PlayerActorRequest> requests;
    rt::CancellationToken shutdown_token;
    rt::CancellationToken done_token;

    // Never wait: "Failed to register player actor, channel is full" / "... is closed".
    [[nodiscard]] base::Status register_session(std::string project_id, std::string session_id,
                                                std::vector<store::PlayerMedia> medias, bool autoplay) const;
    // "Failed to unregister player actor, channel is full" / "... is closed".
    [[nodiscard]] base::Status unregister_session(std::string session_id) const;

    // Wait for room in the queue; fail only when the actor has ended.
    [[nodiscard]] rt::Task<base::Status> play(std::string session_id) const;
    [[nodiscard]] rt::Task<base::Status> pause(std::string session_id) const;
    [[nodiscard]] rt::Task<base::Status> seek(std::string session_id, double time) const;
    [[nodiscard]] rt::Task<base::Status> set_playback_speed(std::string session_id, double playback_speed) const;
    [[nodiscard]] rt::Task<base::Status> tear_down_project(std::string project_id) const;

    // Asks the actor to stop and waits until it has dropped its session.
    [[nodiscard]] rt::Task<void> shutdown() const;
};

struct PlayerActorArgs {
    FramebufferHandle framebuffer;
    ipc::IpcManagerHandle ipc;
    rt::mpsc::Sender<store::GenericCommand> commands;
    std::shared_ptr<quenda::shared_pool::ConsumerPool> consumer_pool;
    store::StoreManager store_manager;
    // The program started as the child; the running executable when absent.
    std::optional<std::filesystem::path> executable;
};

// Starts the loop on the calling runtime; cannot fail.
[[nodiscard]] PlayerActorHandle init_player_actor(PlayerActorArgs args);

}  // namespace quenda::process::main::runtime::actors::player
