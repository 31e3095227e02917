#pragma once

// The capture actors' test program: it doubles as every service child (the product's
// services, with a synthetic camera beside the PulseAudio daemon's sine microphone and the
// Xvfb monitors), and its log session is read back by the tests.

#include <cstdint>
#include <filesystem>
#include <string>

#include <quenda/rt/rt.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/testing/xvfb.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "process/main/runtime/actors/command/command_actor.hpp"

namespace capture_rig {

inline constexpr const char* kCameraId = "synthetic-camera";
inline constexpr std::uint32_t kCameraWidth = 320;
inline constexpr std::uint32_t kCameraHeight = 240;
inline constexpr const char* kMicrophoneId = "sine_input";
inline constexpr const char* kMonitorId = "QA-1";
inline constexpr std::uint32_t kMonitorWidth = 2560;
inline constexpr std::uint32_t kMonitorHeight = 1440;

// The X server every test of the program shares, its monitors of the size above.
inline quenda::testing::Xvfb& xvfb() { return quenda::testing::Xvfb::shared(kMonitorWidth, kMonitorHeight); }

// When argv is a service process's, runs it and returns its status; otherwise -1.
int run_child(int argc, char** argv);

// A pause of the calling thread's runtime, for polling.
quenda::rt::Task<void> nap(quenda::rt::Duration duration);

// The log session's folder, set by the program's main.
extern std::filesystem::path log_root;

// Everything logged so far by this program and its children, and how often `part` occurs.
std::string log_text();
std::size_t log_count(const std::string& part);

namespace actors = quenda::process::main::runtime::actors;

// The real store and command actor; the other actors the command actor holds handles of are
// never started (their queues are never read).
struct CommandRig {
    explicit CommandRig(quenda::store::StoreManager manager) : store_manager(std::move(manager)) {}
    // Starts the command actor on the calling runtime.
    void start();
    [[nodiscard]] quenda::rt::Task<void> stop();
    [[nodiscard]] actors::CommandSender sender() const { return queue.first; }

    quenda::store::StoreManager store_manager;
    std::pair<actors::CommandSender, std::optional<actors::CommandReceiver>> queue = [] {
        auto [tx, rx] = quenda::rt::mpsc::channel<quenda::store::GenericCommand>(actors::kCommandQueueCapacity);
        return std::pair<actors::CommandSender, std::optional<actors::CommandReceiver>>(std::move(tx),
                                                                                                           std::move(rx));
    }();
    std::optional<actors::command::CommandActorHandle> actor;
    std::pair<quenda::rt::mpsc::Sender<actors::window::WindowActorRequest>,
              quenda::rt::mpsc::Receiver<actors::window::WindowActorRequest>>
        window_queue = quenda::rt::mpsc::channel<actors::window::WindowActorRequest>(16);
    std::pair<quenda::rt::mpsc::Sender<actors::account::AccountRequest>,
              quenda::rt::mpsc::Receiver<actors::account::AccountRequest>>
        account_queue = quenda::rt::mpsc::channel<actors::account::AccountRequest>(actors::account::kRequestCapacity);
    std::pair<quenda::rt::mpsc::Sender<actors::project::ProjectActorRequest>,
              quenda::rt::mpsc::Receiver<actors::project::ProjectActorRequest>>
        project_queue = quenda::rt::mpsc::channel<actors::project::ProjectActorRequest>(actors::project::kRequestCapacity);
    // Extra handles the context carries (capture, audio outputs), set before start.
    actors::command::CommandActorContext context() const;
    std::optional<actors::local_capture::LocalCaptureActorHandle> local_capture;
    std::optional<actors::audio_output_detect::AudioOutputDetectActorHandle> audio_output_detect;
    std::optional<actors::playback::PlaybackActorHandle> playback;
    std::optional<actors::player::PlayerActorHandle> player;
};

}  // namespace capture_rig
