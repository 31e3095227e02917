/*
 * Advances the session by one step, run on the loop's timer and at the end of a seek. A step first
 * checks for the end, then passes the clock to the audio channels, shows urgent frames, works out
 * the video clock, asks sources for more data, leaves Buffering if enough has arrived, and finally
 * shows the frames that are due. The order matters: while buffering, the step returns before the
 * normal frames and the time update. Messages are matched against the current request_id, so
 * leftovers from before a seek are not shown.
 */
#include <quenda/playback/session.hpp>

#include <chrono>
#include <cmath>

#include <quenda/base/number_format.hpp>
#include <quenda/log/log.hpp>

namespace quenda::playback {

namespace {


// Presentation tolerates this much difference on either side of the video clock.
constexpr double kFrameTolerance = 0.01;
// A larger audio offset than this is not trusted to steer the video clock.
constexpr double kMaxSyncDelta = 0.5;
constexpr std::size_t kMaxBufferedFrames = 15;
// Buffering lasts until each running video source holds more than this, so at least three frames.
constexpr std::size_t kMinBufferedFrames = 2;
constexpr auto kRecentSeek = std::chrono::milliseconds(200);

}  // namespace

// Sets stop once all sources have ended, which is also the case when there are none. The Ended
// event is sent on the first such step only; later steps find the flag set and just stop, until a
// seek clears it.
rt::Task<base::Status> PlaybackContext::detect_end(bool& stop) {
    stop = false;
    for (const auto& entry : video_sources) {
        if (!entry.ended) co_return base::Status{};
    }
    for (auto& entry : audio_sources) {
        auto guard = co_await entry.channel->state().lock();
        if (!guard->is_ended()) co_return base::Status{};
    }
    stop = true;
    if (ended) co_return base::Status{};
    PlaybackEvent end = event::Ended{};
    if (auto sent = co_await send_event(std::move(end)); !sent) co_return sent;
    state = state::Paused{};
    ended = true;
    co_return base::Status{};
}

rt::Task<base::Status> PlaybackContext::tick() {
    bool stop = false;
    if (auto end = co_await detect_end(stop); !end || stop) co_return end;

    // Taken once, so that audio and video in this step are judged against the same position.
    const double now = current_time();
    for (auto& entry : audio_sources) {
        const rt::Instant instant = clock.now();
        auto guard = co_await entry.channel->state().lock();
        guard->update_clock(instant, now, playback_speed, is_playing());
    }

    for (auto& entry : video_sources) {
        // Urgent frames skip the timing checks and are shown even while paused or buffering. If
        // several are waiting, only the newest counts.
        auto urgent = entry.urgent.drain();
        if (!urgent) co_return std::unexpected(std::move(urgent.error()));
        if (urgent->empty()) continue;
        if (const auto* frame = std::get_if<VideoFrameMessage::Sample>(&urgent->back().value)) {
            // Named first: the co_await rule (CONTRIBUTING.md).
            PlaybackEvent shown = event::VideoFrame{entry.source->name(), frame->sample, frame->metadata};
            auto sent = co_await send_event(std::move(shown));
            if (!sent) co_return sent;
        }
    }

    // Picks the clock for video. With now at 10.0 and an output latency of 0.2, video runs at 9.8;
    // an audio delta of -0.015 replaces that with 9.985, while a delta of 0.7 is ignored and 9.8
    // stays.
    double video_time = now - std::chrono::duration<double>(output_latency).count();
    if (!audio_sources.empty()) {
        // The first source speaks for all of them, as it is also the only one the mixer plays.
        const double delta = audio_sources.front().channel->sync_delta();
        if (std::fabs(delta) < kMaxSyncDelta) {
            video_time = now + audio_sources.front().channel->sync_delta();
        } else {
            QLOG_WARN(kSessionTarget, "Audio sync delta is too large, using main clock instead: {}",
                      base::format_shortest(delta));
        }
    }

    const auto* buffering = std::get_if<state::Buffering>(&state);
    const bool about_to_play = is_playing() || (buffering && buffering->play_when_ready);
    for (auto& entry : video_sources) {
        if (entry.ended) continue;
        if (auto skipped = entry.frames.skip_until(request_id); !skipped) co_return skipped;
        // A source with 16 or more frames waiting is left alone; at 15 it is still asked.
        if (entry.frames.buffered() > kMaxBufferedFrames) continue;
        // Shortly after a seek without pending playback, further requests are held back, so a
        // series of seeks does not ask for data that the next one makes useless.
        const bool recent = entry.last_seek && clock.now() - *entry.last_seek < kRecentSeek;
        if (!about_to_play && recent) {
            QLOG_TRACE(kSessionTarget, "Skipping buffer request for video source {}, as seek is recent",
                       entry.source->name());
            continue;
        }
        if (auto asked = co_await entry.source->request_buffer(SessionSourceKind::Video, video_time); !asked) {
            co_return asked;
        }
    }

    for (auto& entry : audio_sources) {
        bool needs = false;
        {
            // The answer is copied out so that the channel's lock is free again before the source
            // is awaited.
            auto guard = co_await entry.channel->state().lock();
            needs = guard->needs_samples();
        }
        if (!needs) continue;
        if (auto asked = co_await entry.source->request_buffer(SessionSourceKind::Audio, now); !asked) {
            co_return asked;
        }
    }

    if (const auto* waiting = std::get_if<state::Buffering>(&state)) {
        bool ready = true;
        for (const auto& entry : video_sources) {
            if (!entry.ended && entry.frames.buffered() <= kMinBufferedFrames) ready = false;
        }
        for (auto& entry : audio_sources) {
            auto guard = co_await entry.channel->state().lock();
            if (guard->needs_samples()) ready = false;
        }
        if (!ready) {
            QLOG_TRACE(kSessionTarget, "Waiting for samples...");
            co_return base::Status{};
        }
        if (waiting->play_when_ready) {
            // The clock starts from this moment, so time spent buffering does not count as played.
            state = state::Playing{clock.now()};
        } else {
            state = state::Paused{};
        }
    }

    for (auto& entry : video_sources) {
        // A new frame is needed if none is shown, the shown one lags too far, or it predates the
        // last seek. At video time 2.00 a frame of 1.995 stays, one of 1.98 is replaced.
        const bool needs_frame = !entry.current || entry.current->time < video_time - kFrameTolerance ||
                                 entry.current->request_id != request_id;
        if (!needs_frame) continue;
        for (;;) {
            auto next = entry.frames.peek();
            if (!next || !*next) {
                if (is_playing() && !entry.ended) {
                    QLOG_DEBUG(kSessionTarget, "Video source is lagging, waiting for samples... {}", entry.ended);
                    // Outside Playing the position is simply base_time, so this freezes it here
                    // until the source catches up.
                    base_time = now;
                    state = state::Buffering{true};
                }
                break;
            }
            const VideoFrameMessage& message = **next;
            if (std::holds_alternative<VideoFrameMessage::EndOfStream>(message.value)) {
                entry.frames.take();
                if (message.request_id() == request_id) entry.ended = true;
                continue;
            }
            const auto& frame = std::get<VideoFrameMessage::Sample>(message.value);
            if (frame.request_id != request_id) {
                entry.frames.take();
                continue;
            }
            const double t = frame.sample->time().as_seconds();
            // With video time 2.00, a frame at 1.98 is dropped and the search goes on, one at
            // 2.005 is shown, and one at 2.03 stays queued for a later step.
            if (t < video_time - kFrameTolerance) {
                entry.frames.take();
                continue;
            }
            if (t > video_time + kFrameTolerance) break;
            entry.current = CurrentFrame{t, frame.request_id};
            PlaybackEvent shown = event::VideoFrame{entry.source->name(), frame.sample, frame.metadata};
            auto sent = co_await send_event(std::move(shown));
            if (!sent) co_return sent;
            // Removed only after sending, because frame refers to the message still in the queue.
            entry.frames.take();
            break;
        }
    }

    co_return co_await send_time_update(false);
}

}  // namespace quenda::playback
