#pragma once

// The countdown sound: one short sound per beat of a recording's countdown, and one beat when
// the user picks a new sound. The actor keeps the current choice (Sticks until told
// otherwise) and serves its requests in arrival order; each countdown gets a worker on the
// blocking pool that opens the default output device, plays the sound once per tick (later
// ticks mix with earlier sounds still playing) and closes the device one second after the
// last tick sender is gone.

#include <quenda/audio_output/host.hpp>
#include <quenda/base/error.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/types.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quenda::process::main::runtime::actors::sound_effect {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::sound_effect";
inline constexpr std::size_t kRequestCapacity = 8;
inline constexpr std::size_t kTickCapacity = 10;
inline constexpr rt::Duration kLinger = std::chrono::seconds(1);

// One beat; carries nothing.
struct Tick {};
using TickSender = rt::mpsc::Sender<Tick>;
using TickReceiver = rt::mpsc::Receiver<Tick>;

struct StartCountdownSound {
    TickReceiver ticks;
};
struct UpdateCountdownSound {
    std::optional<store::CountdownSound> sound;
};
using SoundEffectRequest = std::variant<StartCountdownSound, UpdateCountdownSound>;

// Cloneable; the actor ends when every clone is gone.
struct SoundEffectActorHandle {
    rt::mpsc::Sender<SoundEffectRequest> requests;

    // A new countdown: its tick sender, once the start request is queued; "channel closed"
    // when the actor is gone.
    [[nodiscard]] rt::Task<base::Result<TickSender>> start_countdown_sound() const;
    [[nodiscard]] rt::Task<base::Status> update_countdown_sound(std::optional<store::CountdownSound> sound) const;
};

// Waits for room and sends one beat; "channel closed" once the countdown no longer listens.
[[nodiscard]] rt::Task<base::Status> send_countdown_tick(const TickSender& ticks);

// "None", "Some(Beep)" or "Some(Sticks)".
[[nodiscard]] std::string describe_sound(std::optional<store::CountdownSound> sound);

// The embedded WAV bytes of a sound.
[[nodiscard]] std::span<const std::uint8_t> sound_bytes(store::CountdownSound sound);

// Where the workers play and how they wait.
struct PlaybackSettings {
    std::shared_ptr<const audio_output::Host> host;
    rt::Clock clock = rt::Clock::real();
    // Called on the worker after each sound has joined the mix.
    std::function<void()> sound_added = {};
};

// One countdown, on a plain thread: plays `bytes` once per tick until the channel ends, then
// lingers one second on the clock and closes the device.
void play_countdown(TickReceiver ticks, std::span<const std::uint8_t> bytes, const PlaybackSettings& settings);

// Starts the actor on the current runtime with its request queue.
SoundEffectActorHandle spawn_sound_effect_actor(PlaybackSettings settings);

}  // namespace quenda::process::main::runtime::actors::sound_effect
