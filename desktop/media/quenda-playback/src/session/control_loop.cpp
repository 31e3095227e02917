/*
 * Runs the session's command side: one loop waits for cancellation, a command or a 5 ms tick, and
 * handles one of them per round. Waiting commands are first reduced to the latest of each group,
 * then applied to the context, whose state, base_time and request_id the periodic step shares.
 * Commands only set the target state; moving from Buffering to Playing is left to tick(). A failed
 * command or tick is reported as an event and the loop goes on.
 */
#include <quenda/playback/session.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <quenda/log/log.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

namespace quenda::playback {

namespace {

using Kind = PlaybackCommand::Kind;

// Commands in one group override each other, which is why Play and Pause share one. The result
// indexes the seen array in coalesce_commands().
int group_of(Kind kind) {
    switch (kind) {
        case Kind::Play:
        case Kind::Pause: return 0;
        case Kind::Seek: return 1;
        case Kind::SetPlaybackSpeed: return 2;
    }
    return 3;
}

struct CommandReceiver {
    rt::mpsc::Receiver<PlaybackCommand> request_rx;
    std::deque<PlaybackCommand> pending;
    bool closed = false;

    // Empties the channel without waiting. Commands received before a disconnect stay in pending
    // and are still handed out; closed only matters once pending is empty.
    void collect() {
        for (;;) {
            auto got = request_rx.try_recv();
            if (!got) {
                if (got.error() == rt::mpsc::TryRecvError::Disconnected) closed = true;
                break;
            }
            pending.push_back(*got);
        }
        coalesce_commands(pending);
    }
};

// The next command: one already pending, else the next to arrive; none once the channel has
// closed and nothing is pending.
class NextCommand : public rt::FutureBase<NextCommand> {
public:
    explicit NextCommand(CommandReceiver& receiver) : receiver_(&receiver) {}

    bool poll(const rt::Waker& waker) {
        receiver_->collect();
        if (!receiver_->pending.empty() || receiver_->closed) return true;
        auto recv = receiver_->request_rx.recv();
        if (!recv.poll(waker)) return false;
        auto value = recv.take();
        if (!value) {
            receiver_->closed = true;
            return true;
        }
        receiver_->pending.push_back(*value);
        // More commands may have arrived together with this one; collecting again lets them
        // replace it before it is applied.
        receiver_->collect();
        return true;
    }

    // An empty result means the channel has closed, since poll() is otherwise ready only with a
    // command pending.
    std::optional<PlaybackCommand> take() {
        if (receiver_->pending.empty()) return std::nullopt;
        PlaybackCommand command = receiver_->pending.front();
        receiver_->pending.pop_front();
        return command;
    }

private:
    // Not owned. The loop makes a new future each round, so whatever must survive a round lost to
    // a tick lives in the receiver.
    CommandReceiver* receiver_;
};

}  // namespace

// Walks from newest to oldest and keeps the first hit of each group, so the survivors stay in the
// order they were sent. Play, Seek 1, Pause, Seek 2 becomes Pause, Seek 2.
void coalesce_commands(std::deque<PlaybackCommand>& commands) {
    std::deque<PlaybackCommand> kept;
    bool seen[3] = {false, false, false};
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
        const int group = group_of(it->kind);
        if (seen[group]) continue;
        seen[group] = true;
        kept.push_front(*it);
    }
    commands = std::move(kept);
}

rt::Task<base::Status> PlaybackContext::apply(PlaybackCommand command) {
    switch (command.kind) {
        case Kind::Play: co_return co_await play();
        case Kind::Pause: co_return co_await pause();
        case Kind::Seek: co_return co_await seek(command.value);
        case Kind::SetPlaybackSpeed: co_return co_await set_playback_speed(command.value);
    }
    co_return base::Status{};
}

rt::Task<base::Status> PlaybackContext::play() {
    if (is_playing()) co_return base::Status{};
    // The Playing event goes out at once, but the clock stands still until tick() finds enough
    // buffered and sets state::Playing.
    state = state::Buffering{true};
    PlaybackEvent playing = event::Playing{};
    if (auto sent = co_await send_event(std::move(playing)); !sent) co_return sent;
    co_return co_await send_time_update(true);
}

rt::Task<base::Status> PlaybackContext::pause() {
    if (!is_playing()) co_return base::Status{};
    // Must come before the state change: the elapsed time is derived from Playing::since, and
    // without this the position would fall back to the old base_time.
    rebase();
    state = state::Paused{};
    PlaybackEvent paused = event::Paused{};
    if (auto sent = co_await send_event(std::move(paused)); !sent) co_return sent;
    co_return co_await send_time_update(true);
}

// Moves the position and starts a new request. Playback that was running or about to run resumes
// once buffered; otherwise the session ends up paused at the new position.
rt::Task<base::Status> PlaybackContext::seek(double time) {
    const auto* buffering = std::get_if<state::Buffering>(&state);
    const bool play_when_ready = is_playing() || (buffering && buffering->play_when_ready);
    if (ended) {
        PlaybackEvent status = play_when_ready ? PlaybackEvent(event::Playing{}) : PlaybackEvent(event::Paused{});
        if (auto sent = co_await send_event(std::move(status)); !sent) co_return sent;
    }
    base_time = time;
    state = state::Buffering{play_when_ready};
    ended = false;
    // Raised before the sources are asked, so that their answers carry the new number and
    // everything tagged with an older one can be dropped as stale.
    ++request_id;
    for (auto& entry : video_sources) {
        // A closed channel only ends the dropping; the periodic step reports it.
        (void)entry.frames.skip_until(request_id);
        entry.current.reset();
        entry.ended = false;
        if (auto sought = co_await entry.source->seek(SessionSourceKind::Video, time, request_id); !sought) {
            co_return sought;
        }
        // tick() reads this to hold back buffer requests for a short while if playback is not
        // about to start.
        entry.last_seek = clock.now();
    }
    for (auto& entry : audio_sources) {
        {
            // The lock is confined to this block so that it is not held while the source's seek is
            // awaited.
            auto guard = co_await entry.channel->state().lock();
            if (auto sought = guard->seek(request_id); !sought) co_return sought;
        }
        if (auto sought = co_await entry.source->seek(SessionSourceKind::Audio, time, request_id); !sought) {
            co_return sought;
        }
    }
    if (auto sent = co_await send_time_update(true); !sent) co_return sent;
    co_return co_await tick();
}

rt::Task<base::Status> PlaybackContext::set_playback_speed(double speed) {
    if (std::fabs(speed - playback_speed) < 0.01) co_return base::Status{};
    if (is_playing()) {
        // Time so far must be banked at the old speed and the start instant renewed. Otherwise 10
        // s already played at speed 1 would count as 20 s after switching to 2.
        rebase();
        state = state::Playing{clock.now()};
    }
    playback_speed = speed;
    {
        auto guard = co_await tempo->state().lock();
        guard->set_speed(static_cast<float>(speed));
    }
    co_return co_await send_time_update(true);
}

rt::Task<void> run_playback_loop(std::shared_ptr<PlaybackContext> context) {
    if (!context->request_rx) {
        PlaybackEvent missing = event::Error{base::Error("request_rx not found in context")};
        (void)co_await context->send_event(std::move(missing));
        co_return;
    }
    // Taking the receiver out leaves the optional empty, so a second loop on the same context
    // would end with the error above.
    CommandReceiver receiver{std::move(*std::exchange(context->request_rx, std::nullopt)), {}};
    rt::Interval ticks(std::chrono::milliseconds(5), rt::MissedTickBehavior::Burst, context->clock);
    for (;;) {
        // Awaits that complete at once resume their caller on the same stack in unoptimised
        // builds; a real suspension per iteration keeps a busy loop from growing it.
        co_await rt::yield_now();
        auto woken = co_await rt::select(context->cancel.cancelled(), NextCommand(receiver), ticks.tick());
        base::Status outcome;
        if (woken.index() == 0) {
            QLOG_DEBUG(kSessionTarget, "Playback session terminated");
            break;
        }
        if (woken.index() == 1) {
            auto command = std::get<1>(woken);
            if (!command) {
                QLOG_DEBUG(kSessionTarget, "Playback request channel closed");
                break;
            }
            outcome = co_await context->apply(*command);
        } else {
            outcome = co_await context->tick();
        }
        if (!outcome) {
            PlaybackEvent failure = event::Error{std::move(outcome.error())};
            // Only a closed event channel ends the loop here, as nobody is left to hear of further
            // errors.
            auto sent = co_await context->events.send(std::move(failure));
            if (!sent) {
                QLOG_ERROR(kSessionTarget, "Failed to send error event to event channel");
                break;
            }
        }
    }
}

}  // namespace quenda::playback
