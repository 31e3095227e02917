/*
 * Derives the media position from base_time and the running clock, and sends events, limiting how
 * often time updates go out.
 */
#include <quenda/playback/session.hpp>

#include <chrono>
#include <cmath>

namespace quenda::playback {

double PlaybackContext::current_time() const {
    if (const auto* playing = std::get_if<state::Playing>(&state)) {
        // Wall time since the start instant, scaled by speed: base 10, two seconds at 1.5 gives
        // 13.
        return base_time + std::chrono::duration<double>(clock.now() - playing->since).count() * playback_speed;
    }
    return base_time;
}

void PlaybackContext::rebase() { base_time = current_time(); }

rt::Task<base::Status> PlaybackContext::send_event(PlaybackEvent event) {
    auto sent = co_await events.send(std::move(event));
    if (!sent) co_return base::fail("failed to send value on channel: channel closed");
    co_return base::Status{};
}

rt::Task<base::Status> PlaybackContext::send_time_update(bool force) {
    // Unforced updates need 50 ms since the last one and a position moved by at least 1 ms. Both
    // marks are set only after a successful send.
    if (!force && clock.now() - last_time_update < std::chrono::milliseconds(50)) co_return base::Status{};
    const double t = current_time();
    if (!force && std::fabs(t - last_sent_time) < 0.001) co_return base::Status{};
    PlaybackEvent update = event::TimeUpdate{t, playback_speed};
    auto sent = co_await send_event(std::move(update));
    if (!sent) co_return sent;
    last_sent_time = t;
    last_time_update = clock.now();
    co_return base::Status{};
}

}  // namespace quenda::playback
