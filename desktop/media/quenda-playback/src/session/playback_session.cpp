/*
 * Sets up a playback session and gives the caller a handle to it. Starting the sources yields the
 * channels that video frames and audio samples arrive on; audio is then pulled by the sink through
 * tempo filter and mixer, while a spawned loop owns the context and handles video and commands.
 * The handle talks to that loop only through the command channel, the event channel and a
 * cancellation token, and destroying it shuts the session down.
 */
#include <quenda/playback/session.hpp>

#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>

namespace quenda::playback {

// Must run inside the runtime, as it uses the current handle's clock and spawns the loop. The
// first source or sink that fails to start ends the setup with its error, before any loop exists.
rt::Task<base::Result<PlaybackSession>> PlaybackSession::create(std::vector<SessionVideoSourceRef> video_sources,
                                                                 std::vector<SessionAudioSourceRef> audio_sources,
                                                                 std::optional<std::string> audio_output_device,
                                                                 std::shared_ptr<const audio_output::Host> host) {
    const rt::Clock clock = rt::Handle::current().clock();
    rt::CancellationToken cancel;
    auto [event_tx, event_rx] = rt::mpsc::channel<PlaybackEvent>(kEventCapacity);
    auto [command_tx, command_rx] = rt::mpsc::channel<PlaybackCommand>(kCommandCapacity);

    std::vector<VideoSourceEntry> video_entries;
    for (auto& source : video_sources) {
        auto [frames_tx, frames_rx] = channel::channel<VideoFrameMessage>(kVideoChannelCapacity);
        auto [urgent_tx, urgent_rx] = channel::channel<VideoFrameMessage>(kVideoChannelCapacity);
        if (auto started = co_await source->start(std::move(frames_tx), std::move(urgent_tx)); !started) {
            co_return std::unexpected(std::move(started.error()));
        }
        video_entries.push_back(
            VideoSourceEntry{std::nullopt, std::move(frames_rx), std::move(urgent_rx), std::nullopt, source, false});
    }

    auto mixer = std::make_shared<AudioMixer>();
    std::vector<AudioSourceEntry> audio_entries;
    for (auto& source : audio_sources) {
        auto [samples_tx, samples_rx] = channel::channel<AudioSampleMessage>(kAudioChannelCapacity);
        if (auto started = co_await source->start(std::move(samples_tx)); !started) {
            co_return std::unexpected(std::move(started.error()));
        }
        auto audio_channel = PlaybackAudioChannel::create(std::move(samples_rx), kAudioChannelCapacity, clock);
        {
            auto inputs = co_await mixer->inputs()->lock();
            // The mixer and the context's entry share one channel object, so the clock written by
            // tick() is the one the output paces samples against.
            inputs->push_back(AudioMixerInput{source->name(), audio_channel});
        }
        audio_entries.push_back(AudioSourceEntry{source, std::move(audio_channel)});
    }

    auto tempo = std::make_shared<TempoFilter>(mixer);
    // Created before the context, which needs its output latency, and after the mixer has its
    // inputs. Sink and context hold the same tempo filter, so a speed command reaches the audio
    // being played.
    auto sink = audio_sink::AudioSink::create(std::move(audio_output_device), tempo, std::move(host));
    if (!sink) co_return std::unexpected(std::move(sink.error()));

    auto context = std::make_shared<PlaybackContext>(clock, std::move(event_tx), std::move(tempo), cancel,
                                                     sink->config().output_latency);
    context->video_sources = std::move(video_entries);
    context->audio_sources = std::move(audio_entries);
    // Parked here for run_playback_loop() to take out.
    context->request_rx.emplace(std::move(command_rx));
    rt::spawn(run_playback_loop(std::move(context)));

    co_return PlaybackSession(std::make_unique<audio_sink::AudioSink>(std::move(*sink)), std::move(cancel),
                              std::move(command_tx), std::move(event_rx));
}

PlaybackSession::~PlaybackSession() {
    // A moved-from session has no sink and so has nothing to shut down.
    if (!sink_) return;
    // The loop is told to stop first. Dropping the event receiver then makes a send in the loop
    // fail, and the loop leaves on that failure too.
    cancel_->cancel();
    cancel_.reset();
    events_.reset();
    commands_.reset();
    sink_.reset();
}

// Never waits: if the queue is full or the loop has gone, the command is dropped and only logged.
// Returning does not mean the command has been applied.
void PlaybackSession::send(PlaybackCommand command, const char* what) const {
    auto sent = commands_->try_send(command);
    if (sent) return;
    if (sent.error().is_full()) {
        QLOG_ERROR(kSessionTarget, "Playback session channel is full, cannot {}", what);
    } else {
        QLOG_ERROR(kSessionTarget, "Playback session closed, cannot {}", what);
    }
}

void PlaybackSession::play() const { send(PlaybackCommand::play(), "play"); }
void PlaybackSession::pause() const { send(PlaybackCommand::pause(), "pause"); }
void PlaybackSession::seek(double time) const { send(PlaybackCommand::seek(time), "seek"); }
void PlaybackSession::set_playback_speed(double speed) const {
    send(PlaybackCommand::set_playback_speed(speed), "set playback speed");
}

// Works once per session. The explicit reset is needed because moving out of an optional leaves it
// engaged, and a second call would then return a moved-from receiver.
base::Result<rt::mpsc::Receiver<PlaybackEvent>> PlaybackSession::take_events() {
    if (!events_) return base::fail("events already taken");
    auto events = std::move(*events_);
    events_.reset();
    return events;
}

}  // namespace quenda::playback
