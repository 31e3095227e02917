/*
 * Runs one countdown as a coroutine of its own, from waiting for the recorder to queuing the
 * command that starts the recording. The lock taken first is held until the coroutine ends, which
 * keeps a second countdown from running beside it. Cancellation is polled through the token
 * between steps and does not interrupt a wait. Sound and display failures are logged and the
 * countdown goes on without them.
 */
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/recording/recording_actor.hpp"
#include "util/wait.hpp"

#include <quenda/log/log.hpp>
#include <quenda/rt/time.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::recording {
namespace {

namespace K = store::variants::CommandKind;

// Only Ready gives a value; the empty optional means "not yet" for every other status.
rt::Task<base::Result<std::optional<bool>>> recorder_ready(store::StoreLock store) {
    auto state = co_await store->read();
    if (state->root.recorder.status.is<store::RecorderStatus::Ready>()) co_return std::optional<bool>(true);
    co_return std::optional<bool>();
}

// A countdown without a token can never be cancelled.
bool cancelled(const std::optional<rt::CancellationToken>& token) { return token && token->is_cancelled(); }

rt::Task<void> show_number(const CommandSender& commands, std::optional<std::int32_t> countdown) {
    auto sending = queue_request(commands, store::GenericCommand{.kind = K::RecorderCountdownUpdate{countdown}});
    if (auto sent = co_await std::move(sending); !sent)
        QLOG_ERROR(kLogTarget, "Failed to send countdown update command: {}", sent.error().message());
}

}  // namespace

rt::Task<void> run_countdown(std::optional<rt::CancellationToken> token, CountdownLock lock,
                             store::StoreManager store_manager, sound_effect::SoundEffectActorHandle sound_effect,
                             CommandSender commands) {
    // The actor's probe has already let go of the lock, so this attempt is the one that decides
    // who runs.
    auto held = lock->try_lock();
    if (!held) {
        QLOG_WARN(kLogTarget, "Countdown already in progress, skipping");
        co_return;
    }
    QLOG_INFO(kLogTarget, "Waiting for recorder to be ready...");
    store::StoreLock store = store_manager.store();
    util::wait::Condition<bool> ready = [store] { return recorder_ready(store); };
    auto waiting = util::wait::wait_for_condition(std::move(ready), kReadinessTimeout);
    if (auto waited = co_await std::move(waiting); !waited) {
        QLOG_ERROR(kLogTarget, "Recorder not ready, cannot start countdown");
        co_return;
    }

    std::optional<sound_effect::TickSender> ticks;
    auto starting = sound_effect.start_countdown_sound();
    auto started = co_await std::move(starting);
    if (started) {
        ticks = std::move(*started);
    } else {
        QLOG_ERROR(kLogTarget, "Failed to start countdown sound: {}", started.error().message());
    }

    bool stopped = false;
    // With a length of 3 this shows 3, 2 and 1 with a sleep after each, so the start is asked for
    // about three seconds after the first number.
    for (std::int32_t n = kCountdownLength; n > 0; --n) {
        if (cancelled(token)) {
            stopped = true;
            break;
        }
        QLOG_INFO(kLogTarget, "Recording starting in {} seconds...", n);
        if (ticks) {
            auto ticking = sound_effect::send_countdown_tick(*ticks);
            if (auto ticked = co_await std::move(ticking); !ticked)
                QLOG_ERROR(kLogTarget, "Failed to play countdown tick sound effect: {}", ticked.error().message());
        }
        auto showing = show_number(commands, n);
        co_await std::move(showing);
        // Not cut short by a cancellation: the next check sees it.
        auto sleeping = rt::sleep(kTickInterval);
        co_await std::move(sleeping);
    }
    // Catches a cancellation made during the last sleep, which no further pass of the loop would
    // see.
    if (!stopped) stopped = cancelled(token);

    // Cleared on both paths. After a cancellation the actor queues a clear too, but a number may
    // have been queued behind that one, and this removes it.
    auto clearing = show_number(commands, std::nullopt);
    co_await std::move(clearing);
    if (stopped) {
        QLOG_INFO(kLogTarget, "Countdown cancelled, skipping");
    } else {
        auto sending = queue_request(commands, store::GenericCommand{.kind = K::RequestRecorderStartRecording{}});
        if (auto sent = co_await std::move(sending); !sent)
            QLOG_ERROR(kLogTarget, "Failed to send start recording command: {}", sent.error().message());
    }
    // The tick sender goes first (the sound stops), then the lock.
    ticks.reset();
}

}  // namespace quenda::process::main::runtime::actors::recording
