#include "process/main/runtime/actors/audio_output_detect/audio_output_detect_actor.hpp"

#include "process/main/runtime/actors/queue.hpp"
#include "service/kinds.hpp"

#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/store/model/services.hpp>

#include <memory>
#include <utility>

namespace quenda::process::main::runtime::actors::audio_output_detect {
namespace {

using Kind = service::AudioOutputDetectKind;
using Sender = rt::mpsc::Sender<AudioOutputDetectActorMessage>;

rt::Task<void> forward_devices(rt::mpsc::Receiver<store::AudioOutputDetectServiceMessage> messages, Sender requests) {
    for (;;) {
        auto next = co_await messages.recv();
        if (!next) break;
        auto* devices = std::get_if<0>(&next->value);
        if (devices == nullptr) continue;
        auto sending = requests.send(requests::OutputDevicesUpdated{std::move(*devices)});
        auto sent = co_await sending;
        if (!sent)
            QLOG_ERROR(kLogTarget, "Failed to send audio output detect service message: {}", sent.error().to_error().message());
    }
    QLOG_DEBUG(kLogTarget, "Audio output detect service handle closed");
}

rt::Task<base::Status> publish(rt::mpsc::Sender<store::GenericCommand> commands, std::vector<store::AudioOutputDevice> devices) {
    QLOG_INFO(kLogTarget, "Audio output devices updated:");
    std::vector<store::AudioOutputDevice> list;
    for (const auto& device : devices) {
        QLOG_INFO(kLogTarget, "-> (id={}, name={}, is_default={})", device.id, device.name, device.is_default);
        list.push_back(device);
    }
    auto sending = actors::send_command(
        std::move(commands),
        store::GenericCommand{.kind = store::variants::CommandKind::AppAudioOutputDevicesUpdate{std::move(list)}});
    co_return co_await std::move(sending);
}

rt::Task<base::Status> run_actor(ipc::IpcManagerHandle ipc, rt::mpsc::Sender<store::GenericCommand> commands, Sender own,
                                 rt::mpsc::Receiver<AudioOutputDetectActorMessage> receiver, AudioOutputDetectOptions options) {
    service::SpawnOptions spawn{.enable_gpu = false, .executable = std::move(options.executable)};
    auto spawning = service::spawn_service<Kind>(std::move(ipc), store::AudioOutputDetectArgs{}, std::move(spawn));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    const auto service = std::make_unique<service::ServiceHandle<Kind>>(std::move(*spawned));
    auto taking = service->take_receiver();
    auto messages = co_await std::move(taking);
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    (void)rt::spawn(forward_devices(std::move(*messages), own));
    for (;;) {
        auto next = co_await receiver.recv();
        if (!next) co_return base::Status{};
        if (std::holds_alternative<requests::Refresh>(*next)) {
            QLOG_INFO(kLogTarget, "Refreshing audio output detect service");
            auto sending = service->send(store::AudioOutputDetectMainMessage::RequestRescan);
            if (auto sent = co_await std::move(sending); !sent) co_return sent;
            continue;
        }
        auto publishing = publish(commands, std::move(std::get<requests::OutputDevicesUpdated>(*next).devices));
        if (auto published = co_await std::move(publishing); !published) co_return published;
    }
}

rt::Task<void> audio_output_detect_actor(ipc::IpcManagerHandle ipc, rt::mpsc::Sender<store::GenericCommand> commands,
                                         Sender own, rt::mpsc::Receiver<AudioOutputDetectActorMessage> receiver,
                                         AudioOutputDetectOptions options, rt::CancellationToken quitting) {
    auto running = run_actor(std::move(ipc), std::move(commands), std::move(own), std::move(receiver), std::move(options));
    auto ended = co_await std::move(running);
    // Once the quit has begun, the queue or service closed under the actor is the quit's doing.
    if (ended || quitting.is_cancelled()) co_return;
    QLOG_ERROR(kLogTarget, "Failed to initialize audio output detect actor: {}", ended.error().message());
    error_reporting::capture_error_with_message(ended.error(), "Failed to initialize audio output detect actor");
}

}  // namespace

rt::Task<base::Status> AudioOutputDetectActorHandle::refresh() const {
    return queue_request(requests, AudioOutputDetectActorMessage{requests::Refresh{}});
}

AudioOutputDetectActorHandle init_audio_output_detect_actor(ipc::IpcManagerHandle ipc,
                                                            rt::mpsc::Sender<store::GenericCommand> commands,
                                                            AudioOutputDetectOptions options,
                                                            rt::CancellationToken quitting) {
    auto [tx, rx] = rt::mpsc::channel<AudioOutputDetectActorMessage>(kRequestCapacity);
    (void)rt::spawn(audio_output_detect_actor(std::move(ipc), std::move(commands), tx, std::move(rx), std::move(options),
                                              std::move(quitting)));
    return AudioOutputDetectActorHandle{std::move(tx)};
}

}  // namespace quenda::process::main::runtime::actors::audio_output_detect
