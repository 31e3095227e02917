#pragma once

// The recording actor on the command tests' manual-clock runtime, over a real store: the
// local capture actor, the sound effect actor and the recovery actor are queues the test
// holds (their handles are the real ones), the capture events a broadcast the test sends on,
// and the dialogs scripted. The actor's commands go to the tap.

#include <quenda/app_testing/actor_fixture.hpp>
#include "process/main/runtime/actors/recording/recording_actor.hpp"

#include <quenda/dialog/scripted.hpp>

#include <thread>

namespace quenda::recording_testing {

namespace recording = process::main::runtime::actors::recording;
namespace lc = process::main::runtime::actors::local_capture;
namespace se = process::main::runtime::actors::sound_effect;
namespace rec = process::main::runtime::actors::recovery;
namespace dlg = process::main::runtime::actors::dialog;
using namespace command_testing;

inline rt::Task<recording::RecordingActorHandle> spawn_actor(quenda::process::main::runtime::actors::CommandSender commands,
                                                             lc::LocalCaptureActorHandle capture, dlg::DialogActor dialog,
                                                             store::StoreManager manager,
                                                             rec::RecoveryActorHandle recovery,
                                                             se::SoundEffectActorHandle sound) {
    co_return recording::spawn_recording_actor(std::move(commands), std::move(capture), std::move(dialog),
                                               std::move(manager), std::move(recovery), std::move(sound));
}

inline rt::Task<base::Status> await_status(rt::Task<base::Status> call) { co_return co_await std::move(call); }

// Everything queued on a receiver so far.
template <class T>
std::vector<T> drain(rt::mpsc::Receiver<T>& receiver) {
    std::vector<T> out;
    while (auto item = receiver.try_recv()) out.push_back(std::move(*item));
    return out;
}

template <class T>
const T* as(const GenericCommand& command) {
    return command.kind.get_if<T>();
}

template <class T>
std::vector<const GenericCommand*> all_of(const std::vector<GenericCommand>& commands) {
    std::vector<const GenericCommand*> out;
    for (const auto& command : commands)
        if (command.kind.is<T>()) out.push_back(&command);
    return out;
}

// The manual-clock runtime, settled while a dialog thread answers.
class DialogSettling : public ActorTest {
protected:
    // Settles until `done` holds, letting the dialog thread answer between rounds.
    bool settle_until(const std::function<bool()>& done, int rounds = 500) {
        for (int round = 0; round < rounds; ++round) {
            settle();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Gives a dialog thread time to answer what it should not have been asked.
    void settle_briefly() { settle_until([] { return false; }, 20); }

};

class RecordingTest : public DialogSettling {
protected:
    RecordingTest() { set_status(store::RecorderStatus::Ready{}); }

    void SetUp() override {
        handle = runtime.block_on(spawn_actor(tap.first, capture, dlg::DialogActor(manager, dialogs), manager, recovery,
                                              se::SoundEffectActorHandle{sound_queue.first}));
    }

    void set_status(store::RecorderStatus status) {
        manager.store()->blocking_write()->root.recorder.status = std::move(status);
    }

    void call(rt::Task<base::Status> operation) {
        const auto done = runtime.block_on(await_status(std::move(operation)));
        ASSERT_TRUE(done) << done.error().message();
        settle();
    }

    void emit(lc::LocalCaptureEvent event) {
        ASSERT_TRUE(capture.events.send(std::move(event)));
        settle();
    }

    std::vector<analytics::AnalyticsEvent> analytics() {
        std::vector<analytics::AnalyticsEvent> out;
        while (auto event = analytics_events().try_recv()) out.push_back(std::move(*event));
        return out;
    }

    std::vector<lc::LocalCaptureRequest> capture_requests() { return drain(capture_queue.second); }
    std::vector<rec::RecoveryRequest> recovery_requests() { return drain(recovery_queue.second); }

    std::pair<rt::mpsc::Sender<lc::LocalCaptureRequest>, rt::mpsc::Receiver<lc::LocalCaptureRequest>> capture_queue =
        rt::mpsc::channel<lc::LocalCaptureRequest>(lc::kRequestCapacity);
    lc::LocalCaptureActorHandle capture{capture_queue.first,
                                        rt::broadcast::channel<lc::LocalCaptureEvent>(lc::kEventCapacity).first,
                                        rt::ShutdownSignal{}};
    std::pair<rt::mpsc::Sender<se::SoundEffectRequest>, rt::mpsc::Receiver<se::SoundEffectRequest>> sound_queue =
        rt::mpsc::channel<se::SoundEffectRequest>(se::kRequestCapacity);
    std::pair<rt::mpsc::Sender<rec::RecoveryRequest>, rt::mpsc::Receiver<rec::RecoveryRequest>> recovery_queue =
        rt::mpsc::channel<rec::RecoveryRequest>(rec::kRecoveryQueueCapacity);
    rec::RecoveryActorHandle recovery{recovery_queue.first, std::make_shared<rec::ProjectActorSlot>()};
    std::shared_ptr<quenda::dialog::ScriptedDialogs> dialogs = std::make_shared<quenda::dialog::ScriptedDialogs>();
    std::optional<recording::RecordingActorHandle> handle;
};

}  // namespace quenda::recording_testing
