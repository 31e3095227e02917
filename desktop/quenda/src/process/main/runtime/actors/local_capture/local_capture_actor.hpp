#pragma once

// The local capture actor: the owner of the one "local_capture" child that serves every
// preview and every recording. It keeps at most one session (the child, the sources it was
// started with and those some window previews), reuses it while it captures what a request
// asks for, replaces it otherwise, drops it once nothing previews it, and never replaces,
// drops or ends it while it records. The child's messages come back through the same queue
// (tagged with their session) and become events on the actor's broadcast and store commands;
// a child that dies unasked is reported once.

#include "ipc/manager.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "service/handle.hpp"
#include "service/kinds.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/broadcast.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sample/video.hpp>
#include <quenda/shared_pool/consumer.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/model.hpp>
#include <quenda/store/model/services.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenda::process::main::runtime::actors::local_capture {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::local_capture";
inline constexpr std::size_t kRequestCapacity = 8;
inline constexpr std::size_t kEventCapacity = 10;
inline constexpr std::chrono::seconds kTerminationTimeout{2};

using CaptureService = service::ServiceHandle<service::LocalCaptureKind>;
using SourceSpecs = std::vector<store::SourceSpec>;

namespace requests {
struct PrepareSources {
    SourceSpecs sources;
};
struct StartPreview {
    SourceSpecs sources;
};
struct StopPreview {};
struct StartRecording {
    SourceSpecs sources;
    store::LocalCaptureRecordingOptions options;
};
struct StopRecording {};
struct PauseRecording {};
struct ResumeRecording {};
struct Restart {};
// One message of a session's child, with the session it came from.
struct ServiceMessage {
    std::uint64_t session = 0;
    store::LocalCaptureServiceMessage message;
};
}  // namespace requests

using LocalCaptureRequest =
    std::variant<requests::PrepareSources, requests::StartPreview, requests::StopPreview, requests::StartRecording,
                 requests::StopRecording, requests::PauseRecording, requests::ResumeRecording, requests::Restart,
                 requests::ServiceMessage>;

namespace events {
struct PreviewVideoSample {
    std::string source;
    sample::VideoSampleRef sample;
};
struct AudioLevel {
    std::string source;
    float current_peak = 0;
};
// No status: there is no session any more.
struct StatusUpdate {
    std::optional<store::LocalCaptureStatus> status;
};
struct MediasFinalized {
    store::LocalCaptureRecordingContext context;
    std::vector<store::MediaUpdate> updates;
};
struct ErrorPacket {
    std::optional<std::string> source;
    std::shared_ptr<const store::LocalCaptureError> error;
};
struct ServiceCrashed {};
}  // namespace events

using LocalCaptureEvent = std::variant<events::PreviewVideoSample, events::AudioLevel, events::StatusUpdate,
                                       events::MediasFinalized, events::ErrorPacket, events::ServiceCrashed>;

// What a session was started with and where it stands.
struct SessionDescriptor {
    SourceSpecs sources;
    SourceSpecs previewed_sources;
    std::optional<store::LocalCaptureStatus> status;
    // From a StartRecording sent until a StopRecording sent: the child may be recording
    // before it says so.
    bool recording_requested = false;
};

// "SessionDescriptor { sources: [..], previewed_sources: [..], status: .. }".
[[nodiscard]] std::string debug_text(const SessionDescriptor& descriptor);

// Whether the session can serve the request as it is.
[[nodiscard]] bool is_session_compatible(const SessionDescriptor& descriptor, const LocalCaptureRequest& request);

// The capture settings a new session starts with.
struct LocalCaptureSettings {
    bool preserve_original_cursor = false;
    bool show_screen_capture_overlay = false;
    bool enable_retained_native_video_samples = false;
    bool enable_screen_capture_refresh = false;
    bool enable_bluetooth_microphone_sync_adjustment = false;
    std::vector<store::LocalCaptureSyncAdjustmentRequest> sync_adjustments;
};

// Read under the store's read lock, waiting for it (a write in progress is waited for, so
// adjustments being stored are never lost).
[[nodiscard]] rt::Task<LocalCaptureSettings> read_local_capture_settings(store::StoreLock store);

// The wire form of a source spec: a camera's size becomes its resolution and its rate a
// 32-bit float; a screen keeps its region.
[[nodiscard]] store::LocalCaptureSourceSpecRequest to_capture_request(const store::SourceSpec& spec);

// The service's arguments for these sources and settings (queues always Balanced).
[[nodiscard]] store::LocalCaptureArgs local_capture_args(const SourceSpecs& sources, const LocalCaptureSettings& settings);

// The category a capture error is recorded with.
[[nodiscard]] store::CaptureErrorCategory capture_error_category(const store::LocalCaptureError& error);

// Cloneable; every operation but subscribe fails only once the actor has ended.
struct LocalCaptureActorHandle {
    rt::mpsc::Sender<LocalCaptureRequest> requests;
    rt::broadcast::Sender<LocalCaptureEvent> events;
    rt::ShutdownSignal signal;

    [[nodiscard]] rt::Task<base::Status> prepare_sources(SourceSpecs sources) const;
    [[nodiscard]] rt::Task<base::Status> start_preview(SourceSpecs sources) const;
    [[nodiscard]] rt::Task<base::Status> stop_preview() const;
    [[nodiscard]] rt::Task<base::Status> start_recording(SourceSpecs sources,
                                                         store::LocalCaptureRecordingOptions options) const;
    [[nodiscard]] rt::Task<base::Status> stop_recording() const;
    [[nodiscard]] rt::Task<base::Status> pause_recording() const;
    [[nodiscard]] rt::Task<base::Status> resume_recording() const;
    [[nodiscard]] rt::Task<base::Status> restart() const;
    [[nodiscard]] rt::broadcast::Receiver<LocalCaptureEvent> subscribe() const { return events.subscribe(); }
    // Stops the actor and waits until its loop has ended; a recording session's child is waited
    // for until it has finished the take's files (within a released service's time before its
    // kill).
    [[nodiscard]] rt::Task<void> shutdown() const;
};

struct LocalCaptureActorOptions {
    // The program started as the child; the running executable when absent.
    std::optional<std::filesystem::path> executable = std::nullopt;
};

// Starts the actor on the calling runtime; cannot fail.
[[nodiscard]] LocalCaptureActorHandle spawn_local_capture_actor(ipc::IpcManagerHandle ipc,
                                                                std::shared_ptr<quenda::shared_pool::ConsumerPool> pool,
                                                                store::StoreManager store_manager,
                                                                CommandSender commands,
                                                                LocalCaptureActorOptions options = {});

}  // namespace quenda::process::main::runtime::actors::local_capture
