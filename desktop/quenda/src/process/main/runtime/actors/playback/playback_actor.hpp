#pragma once

// The playback actor: plays the edited timeline of the one registered project in the
// "playback" child. It keeps the child's replica of the state in step (a snapshot at each
// start and after falling behind, every broadcast patch otherwise), passes the page's
// transport requests on, turns each report into "playback.update", hands each frame to the
// framebuffer "playback", and restarts a crashed child at its last position, later each time
// while it keeps crashing soon after its start.

#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/framebuffer/framebuffer.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services.hpp>

#include "ipc/manager.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenda::process::main::runtime::actors::playback {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::playback";
inline constexpr std::size_t kRequestCapacity = 100;
// The framebuffer the window manager draws under the page.
inline constexpr std::string_view kFramebufferId = "playback";

// Restart back-off: a session that crashes sooner than this after its start waits before its
// restart, from the first delay doubling up to the last.
inline constexpr rt::Duration kStableRun = std::chrono::seconds(60);
inline constexpr rt::Duration kFirstRestartDelay = std::chrono::milliseconds(500);
inline constexpr rt::Duration kLongestRestartDelay = std::chrono::seconds(30);

// The waits before restarting a crashed session: none for the first crash of a registration
// or of a session that ran `kStableRun` or more (the schedule then starts over); otherwise
// from `kFirstRestartDelay` doubling up to `kLongestRestartDelay`.
class RestartBackoff {
public:
    [[nodiscard]] rt::Duration after_crash(rt::Duration ran);
    // A registration or an explicit restart: the next crash restarts at once.
    void reset() { next_.reset(); }

private:
    std::optional<rt::Duration> next_;
};

namespace requests {
struct RegisterProject {
    std::string project_id;
};
struct UnregisterProject {
    std::string project_id;
};
struct Play {};
struct Pause {};
struct Seek {
    double time = 0.0;
};
struct SetPlaybackSpeed {
    double playback_speed = 1.0;
};
struct ServiceMessage {
    store::PlaybackServiceMessage message;
};
// Without a session number: asked for (a command, a quality change), at once. With one: the
// crash of that session (`crashed`), or its restart after the back-off; ignored once that
// session is no longer current.
struct Restart {
    std::optional<std::uint64_t> session;
    bool crashed = false;
};
struct SetParameter {
    std::string key;
    std::string value;
};
struct ProjectClosed {
    std::string project_id;
};
}  // namespace requests

using PlaybackActorRequest =
    std::variant<requests::RegisterProject, requests::UnregisterProject, requests::Play, requests::Pause,
                 requests::Seek, requests::SetPlaybackSpeed, requests::ServiceMessage, requests::Restart,
                 requests::SetParameter, requests::ProjectClosed>;

struct PlaybackActorHandle {
    rt::mpsc::Sender<PlaybackActorRequest> requests;

    // Never wait: "Failed to register playback actor, channel is full" / "... is closed".
    [[nodiscard]] base::Status register_project(std::string project_id) const;
    // "Failed to unregister playback actor, channel is full" / "... is closed".
    [[nodiscard]] base::Status unregister_project(std::string project_id) const;

    // Wait for room in the queue; fail only when the queue is closed, with its send error.
    [[nodiscard]] rt::Task<base::Status> play() const;
    [[nodiscard]] rt::Task<base::Status> pause() const;
    [[nodiscard]] rt::Task<base::Status> seek(double time) const;
    [[nodiscard]] rt::Task<base::Status> set_playback_speed(double playback_speed) const;
    [[nodiscard]] rt::Task<base::Status> set_parameter(std::string key, std::string value) const;
    [[nodiscard]] rt::Task<base::Status> restart() const;
    [[nodiscard]] rt::Task<base::Status> project_closed(std::string project_id) const;
};

struct PlaybackActorArgs {
    FramebufferHandle framebuffer;
    ipc::IpcManagerHandle ipc;
    task::TaskActorHandle tasks;
    rt::mpsc::Sender<store::GenericCommand> commands;
    std::shared_ptr<quenda::shared_pool::ConsumerPool> consumer_pool;
    store::StoreManager store_manager;
    // The program started as the child; the running executable when absent.
    std::optional<std::filesystem::path> executable;
};

// Subscribes to the store's updates at once, then starts the loop on the calling runtime;
// cannot fail.
[[nodiscard]] PlaybackActorHandle init_playback_actor(PlaybackActorArgs args);

}  // namespace quenda::process::main::runtime::actors::playback
