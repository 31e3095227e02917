/*
 * Serves sound requests in one loop and plays each countdown on a worker of its own. A caller
 * creates the tick channel, keeps the sender and sends the receiver along with the start request.
 * The loop pairs that receiver with the current sound and gives both to a blocking worker, which
 * feeds a mixer read by the audio sink. Dropping channel ends is what stops things: the last tick
 * sender ends a countdown, the last handle ends the loop.
 */
#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"

#include "process/main/runtime/actors/sound_effect/mixer.hpp"
#include "process/main/runtime/actors/sound_effect/wav.hpp"
#include "sound_clips.hpp"

#include <quenda/audio_sink/audio_sink.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>

#include <utility>

namespace quenda::process::main::runtime::actors::sound_effect {
namespace {

using Requests = rt::mpsc::Receiver<SoundEffectRequest>;

void start_worker(TickReceiver ticks, store::CountdownSound sound, const PlaybackSettings& settings) {
    // The shared pointer keeps the lambda copyable whatever the receiver allows; the worker moves
    // the receiver out, so the lambda may run only once.
    auto receiver = std::make_shared<TickReceiver>(std::move(ticks));
    (void)rt::spawn_blocking([receiver, bytes = sound_bytes(sound), settings] {
        play_countdown(std::move(*receiver), bytes, settings);
    });
}

rt::Task<void> run_sound_effect_actor(Requests requests, PlaybackSettings settings) {
    std::optional<store::CountdownSound> current = store::CountdownSound::Sticks;
    for (;;) {
        auto receiving = requests.recv();
        std::optional<SoundEffectRequest> request = co_await std::move(receiving);
        if (!request) {
            QLOG_DEBUG(kLogTarget, "Sound effect actor request channel closed");
            co_return;
        }
        if (auto* update = std::get_if<UpdateCountdownSound>(&*request)) {
            QLOG_INFO(kLogTarget, "Updating countdown sound to {}", describe_sound(update->sound));
            current = update->sound;
            continue;
        }
        auto& start = std::get<StartCountdownSound>(*request);
        // The caller already holds its sender, so it learns of the skipped countdown only when a
        // tick fails to send.
        if (!current) {
            QLOG_DEBUG(kLogTarget, "No countdown sound selected, skipping");
            continue;  // the request, and with it the tick receiver, is dropped here
        }
        // The sound is fixed at the start; a later update affects only countdowns started after
        // it.
        start_worker(std::move(start.ticks), *current, settings);
    }
}

}  // namespace

// Success means the request was queued, not that a device was opened or a sound is selected.
rt::Task<base::Result<TickSender>> SoundEffectActorHandle::start_countdown_sound() const {
    auto [sender, receiver] = rt::mpsc::channel<Tick>(kTickCapacity);
    auto sending = requests.send(StartCountdownSound{std::move(receiver)});
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error().to_error());
    co_return std::move(sender);
}

rt::Task<base::Status> SoundEffectActorHandle::update_countdown_sound(std::optional<store::CountdownSound> sound) const {
    auto sending = requests.send(UpdateCountdownSound{sound});
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status();
}

rt::Task<base::Status> send_countdown_tick(const TickSender& ticks) {
    auto sending = ticks.send(Tick{});
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error().to_error());
    co_return base::Status();
}

std::string describe_sound(std::optional<store::CountdownSound> sound) {
    if (!sound) return "None";
    return *sound == store::CountdownSound::Beep ? "Some(Beep)" : "Some(Sticks)";
}

std::span<const std::uint8_t> sound_bytes(store::CountdownSound sound) {
    if (sound == store::CountdownSound::Beep) return sound_clips::kBeepWav;
    return sound_clips::kSticksWav;
}

void play_countdown(TickReceiver ticks, std::span<const std::uint8_t> bytes, const PlaybackSettings& settings) {
    // Shared by the sink, which reads blocks from it, and the loop below, which adds sounds.
    auto mixer = std::make_shared<SoundMixer>();
    auto sink = audio_sink::AudioSink::create(std::nullopt, mixer, settings.host);
    if (!sink) {
        QLOG_ERROR(kLogTarget, "Failed to create audio stream: {}", sink.error().message());
        return;
    }
    // Ends once every sender is gone and the ticks still queued have been taken.
    while (ticks.blocking_recv()) {
        // Decoded anew for each tick, because the mixer takes over the samples.
        auto sound = decode_wav(bytes);
        if (!sound) {
            QLOG_ERROR(kLogTarget, "Failed to decode sound effect: {}", sound.error().message());
            return;
        }
        // The mixer adds samples without converting them: a clip at 22,050 Hz would play at double
        // speed.
        if (sound->sample_rate != kMixerRate) {
            QLOG_ERROR(kLogTarget, "Failed to decode sound effect: unsupported sample rate {}", sound->sample_rate);
            return;
        }
        mixer->add(std::move(sound->samples));
        if (settings.sound_added) settings.sound_added();
    }
    // The last sound still has time to finish.
    rt::blocking_sleep(kLinger, settings.clock);
}

SoundEffectActorHandle spawn_sound_effect_actor(PlaybackSettings settings) {
    auto [sender, receiver] = rt::mpsc::channel<SoundEffectRequest>(kRequestCapacity);
    (void)rt::spawn(run_sound_effect_actor(std::move(receiver), std::move(settings)));
    return SoundEffectActorHandle{std::move(sender)};
}

}  // namespace quenda::process::main::runtime::actors::sound_effect
