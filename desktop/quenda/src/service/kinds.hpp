#pragma once

// The six kinds of service: each names its child's service, its arguments and the messages
// in each direction. The handle, the spawn, the supervision task, the runner's frame and the
// message pump are written once over these descriptors.

#include <string_view>

#include <quenda/store/model/services_describe.hpp>
#include <quenda/task/worker_messages.hpp>

namespace quenda::service {

template <class A, class M, class S>
struct ServiceTypes {
    using Args = A;
    using MainMessage = M;
    using ServiceMessage = S;
};

struct LocalCaptureKind
    : ServiceTypes<store::LocalCaptureArgs, store::LocalCaptureMainMessage, store::LocalCaptureServiceMessage> {
    static constexpr std::string_view kName = "local_capture";
    static constexpr bool kEnableGpu = false;
};
struct PlaybackKind : ServiceTypes<store::PlaybackArgs, store::PlaybackMainMessage, store::PlaybackServiceMessage> {
    static constexpr std::string_view kName = "playback";
    static constexpr bool kEnableGpu = true;
};
struct PlayerKind : ServiceTypes<store::PlayerArgs, store::PlayerMainMessage, store::PlayerServiceMessage> {
    static constexpr std::string_view kName = "player";
    static constexpr bool kEnableGpu = false;
};
struct AudioOutputDetectKind : ServiceTypes<store::AudioOutputDetectArgs, store::AudioOutputDetectMainMessage,
                                            store::AudioOutputDetectServiceMessage> {
    static constexpr std::string_view kName = "audio_output_detect";
    static constexpr bool kEnableGpu = false;
};
struct SourceDetectKind
    : ServiceTypes<store::SourceDetectArgs, store::SourceDetectMainMessage, store::SourceDetectServiceMessage> {
    static constexpr std::string_view kName = "source_detect";
    static constexpr bool kEnableGpu = false;
};
struct TaskWorkerKind
    : ServiceTypes<task::TaskWorkerArgs, task::TaskWorkerMainMessage, task::TaskWorkerServiceMessage> {
    static constexpr std::string_view kName = "task_worker";
    static constexpr bool kEnableGpu = false;
};

}  // namespace quenda::service
