#include <quenda/playback/audio_channel.hpp>

#include <chrono>
#include <variant>

namespace quenda::playback {

namespace {


}  // namespace

base::Status AudioChannelState::seek(std::uint32_t id) {
    ended = false;
    request_id = id;
    return receiver.skip_until(id);
}

void AudioChannelState::update_clock(rt::Instant instant, double time, double speed, bool is_playing) {
    clock_instant = instant;
    clock_time = time;
    playback_speed = speed;
    playing = is_playing;
}

std::shared_ptr<PlaybackAudioChannel> PlaybackAudioChannel::create(channel::Receiver<AudioSampleMessage> receiver,
                                                                   std::size_t capacity, rt::Clock clock) {
    AudioChannelState state{std::move(receiver), clock.now()};
    state.capacity = capacity;
    return std::make_shared<PlaybackAudioChannel>(std::move(state), std::move(clock));
}

double PlaybackAudioChannel::sync_delta() {
    auto guard = state_.try_lock();
    return guard ? (*guard)->sync_delta : 0.0;
}

base::Result<std::optional<sample::AudioSampleRef>> PlaybackAudioChannel::next_sample(std::chrono::nanoseconds ahead) {
    auto guard = state_.blocking_lock();
    AudioChannelState& s = *guard;
    if (s.ended || !s.playing) return std::nullopt;
    // The elapsed time is not scaled by the speed: the session refreshes the snapshot every few
    // milliseconds. The audio the output holds in front of the sample goes out first, so the
    // sample is measured against the clock at the moment the output reaches it.
    const double expected = s.clock_time + std::chrono::duration<double>(clock_.now() - s.clock_instant).count() +
                            std::chrono::duration<double>(ahead).count() * s.playback_speed;
    for (;;) {
        auto next = s.receiver.peek();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) return std::nullopt;
        if ((*next)->request_id() != s.request_id) {
            s.receiver.take();
            continue;
        }
        const auto* message = std::get_if<AudioSampleMessage::Sample>(&(*next)->value);
        if (!message) {
            s.ended = true;
            return std::nullopt;
        }
        const double t = message->sample->time().as_seconds();
        s.sync_delta = t - expected;
        if (t > expected + 0.08 * s.playback_speed) return std::nullopt;
        s.receiver.take();
        if (t < expected - 0.01 * s.playback_speed) continue;
        return std::optional<sample::AudioSampleRef>(message->sample);
    }
}

}  // namespace quenda::playback
