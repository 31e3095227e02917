#pragma once

// The audio output detect actor: keeps the application state's list of audio output devices
// current. It starts the "audio_output_detect" child once, turns every list the child reports
// into "app.audio_output_devices.update", and asks the child to rescan on refresh. The child
// is never restarted: once it has gone, the next refresh ends the actor.

#include "ipc/manager.hpp"
#include "service/handle.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/model.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::audio_output_detect {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::audio_output_detect";
inline constexpr std::size_t kRequestCapacity = 8;

namespace requests {
struct Refresh {};
struct OutputDevicesUpdated {
    std::vector<store::AudioOutputDevice> devices;
};
}  // namespace requests

using AudioOutputDetectActorMessage = std::variant<requests::Refresh, requests::OutputDevicesUpdated>;

struct AudioOutputDetectActorHandle {
    rt::mpsc::Sender<AudioOutputDetectActorMessage> requests;

    // Queues a rescan, waiting for room; fails only once the actor has ended.
    [[nodiscard]] rt::Task<base::Status> refresh() const;
};

struct AudioOutputDetectOptions {
    // The program started as the child; the running executable when absent.
    std::optional<std::filesystem::path> executable = std::nullopt;
};

// Starts the actor on the calling runtime; the child is started by the actor itself.
// Once `quitting` is cancelled its end by a closed queue or service is not said.
[[nodiscard]] AudioOutputDetectActorHandle init_audio_output_detect_actor(
    ipc::IpcManagerHandle ipc, rt::mpsc::Sender<store::GenericCommand> commands, AudioOutputDetectOptions options = {},
    rt::CancellationToken quitting = {});

}  // namespace quenda::process::main::runtime::actors::audio_output_detect
