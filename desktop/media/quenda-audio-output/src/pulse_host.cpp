// The sound server's host: devices are the server's sinks (output) and its sources that are
// not monitors (capture); each stream runs its own connection and main loop on its render
// thread.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <quenda/audio_output/host.hpp>
#include <quenda/audio_output/wave_format.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/pulse/pulse_connection.hpp>
#include <quenda/rt/thread.hpp>

#include "render_thread.hpp"

namespace quenda::audio_output {

namespace {

using namespace std::chrono_literals;

// A Default stream keeps 20 ms queued and is asked for more every 5 ms; the request period
// is the latency the devices report.
constexpr Duration kDefaultBuffer = 20ms;
constexpr Duration kRequestPeriod = 5ms;

// Gives the server's native-endian sample format, or none where the switch has no case.
// output_config_ranges leaves such a format out, and build_output_stream refuses it with
// StreamConfigNotSupported.
std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        default: return std::nullopt;
    }
}

// The sink's sample spec as the device's own (mix) format.
WaveFormat mix_format_of(const pulse::SinkInfo& sink) {
    WaveFormat wave{};
    // Channels and rate are set first so that a format falling to the default case still carries
    // them. The other cases replace the whole struct.
    wave.channels = sink.channels;
    wave.samples_per_sec = sink.rate;
    switch (static_cast<pa_sample_format_t>(sink.format)) {
        case PA_SAMPLE_U8: wave = *wave_format_for(SampleFormat::U8, sink.channels, sink.rate); break;
        case PA_SAMPLE_S16NE: wave = *wave_format_for(SampleFormat::I16, sink.channels, sink.rate); break;
        case PA_SAMPLE_S32NE: wave = *wave_format_for(SampleFormat::I32, sink.channels, sink.rate); break;
        case PA_SAMPLE_FLOAT32NE: wave = *wave_format_for(SampleFormat::F32, sink.channels, sink.rate); break;
        case PA_SAMPLE_S24_32NE:
        case PA_SAMPLE_S24NE:
            wave = *wave_format_for(SampleFormat::I32, sink.channels, sink.rate);
            wave.bits_per_sample = 24;
            wave.valid_bits_per_sample = 24;
            break;
        default: break;  // a format with no wave form: tag 0
    }
    return wave;
}

// PA_ERR_NOENTITY comes back when the named sink does not exist, PA_ERR_KILLED when the server
// ended a stream that was already running.
bool device_gone(int error) { return error == PA_ERR_NOENTITY || error == PA_ERR_KILLED; }

// Serves both BuildStreamError and StreamError, so E must offer device_not_available() and
// backend(). The code passed in is the context's last error, so it has to be read before another
// call on that context can replace it.
template <class E>
E server_error(int error) {
    if (device_gone(error)) return E::device_not_available();
    return E::backend(pa_strerror(error));
}

// ---------------------------------------------------------------- the render thread

struct BuildOutcome {
    std::mutex mutex;
    std::condition_variable changed;
    // The outer optional is empty until open() has finished. The inner one then tells failure from
    // success.
    std::optional<std::optional<BuildStreamError>> result;  // set once: none for success

    // Called on the render thread, while the thread that builds the stream sits in wait(). An
    // empty error still engages the outer optional, so success wakes the waiter just as a failure
    // does.
    void set(std::optional<BuildStreamError> error) {
        const std::lock_guard lock(mutex);
        result = std::move(error);
        changed.notify_all();
    }
    std::optional<BuildStreamError> wait() {
        std::unique_lock lock(mutex);
        // The predicate covers a set() that ran before the wait began, as well as a spurious
        // wake-up.
        changed.wait(lock, [&] { return result.has_value(); });
        return *result;
    }
};

// What the render thread needs, moved into it as a whole. The queue and the outcome are shared
// pointers because the building thread keeps its own hold on both.
struct RenderContext {
    std::string sink;
    StreamConfig config;
    SampleFormat format;
    pa_sample_format_t pulse_sample_format;
    std::size_t bytes_per_frame;
    DataCallback data;
    ErrorCallback error;
    std::shared_ptr<detail::CommandQueue> commands;
    std::shared_ptr<BuildOutcome> outcome;
};

// Owns the libpulse objects of one stream and is built, opened, run and destroyed on the render
// thread. open() must succeed before run(). The callbacks get `this` as their user data and are
// called from inside the main loop, so the members need no lock, and the object must not be
// copied.
class RenderLoop {
public:
    explicit RenderLoop(RenderContext context) : ctx_(std::move(context)) {}
    // Teardown runs backwards through open(): the command event, the stream, the context, then the
    // loop the others depend on. The null checks let open() give up after any step and leave the
    // clean-up to this destructor.
    ~RenderLoop() {
        if (io_ != nullptr) api()->io_free(io_);
        if (stream_ != nullptr) {
            // The callbacks come off before anything is disconnected. Ending the connection is
            // itself a change to a state that is not good, and would otherwise reach fail() and
            // the user's error callback during a normal shutdown.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) pa_mainloop_free(loop_);
    }
    RenderLoop(const RenderLoop&) = delete;
    RenderLoop& operator=(const RenderLoop&) = delete;

    // Connects step by step and blocks until the stream is ready. None means success. On an error,
    // whatever was created so far stays in the members for the destructor.
    std::optional<BuildStreamError> open() {
        loop_ = pa_mainloop_new();
        if (loop_ == nullptr) return BuildStreamError::backend("failed to create the main loop");
        context_ = pa_context_new(api(), "quenda");
        if (context_ == nullptr) return BuildStreamError::backend("failed to create the context");
        // A null server name picks the default server. With NOAUTOSPAWN, a server that is not
        // running gives an error here instead of being started.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return server_error<BuildStreamError>(pa_context_errno(context_));
        }
        // The loop is turned by hand until the context is ready or has failed. The argument 1
        // makes each turn block until there is something to handle, so this does not spin.
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return server_error<BuildStreamError>(pa_context_errno(context_));
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return BuildStreamError::backend("main loop failed");
        }
        pa_sample_spec spec{ctx_.pulse_sample_format, ctx_.config.sample_rate,
                            static_cast<std::uint8_t>(ctx_.config.channels)};
        pa_channel_map map;
        // The order matters: the channel map is only set up from a sample spec already found
        // valid. A channel count with no default map gives null and is reported like an invalid
        // spec, as an unsupported configuration rather than a server error.
        if (!pa_sample_spec_valid(&spec) ||
            pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
            return BuildStreamError::of(ErrorKind::StreamConfigNotSupported);
        }
        stream_ = pa_stream_new(context_, "quenda playback", &spec, &map);
        if (stream_ == nullptr) return server_error<BuildStreamError>(pa_context_errno(context_));
        const std::uint32_t frame = static_cast<std::uint32_t>(ctx_.bytes_per_frame);
        pa_buffer_attr attr{};
        // The value -1 leaves a field to the server's own choice; fragsize has a meaning only for
        // recording streams.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // A fixed size sets both the queued amount and the request size to one buffer: 480 frames
        // of 8 bytes give 3840 bytes for each.
        if (ctx_.config.buffer_size.fixed) {
            attr.tlength = *ctx_.config.buffer_size.fixed * frame;
            attr.minreq = *ctx_.config.buffer_size.fixed * frame;
        } else {
            // Duration counts nanoseconds and pa_usec_to_bytes takes microseconds, hence the
            // division by 1000. For 48 kHz stereo F32, 20 ms becomes 20,000 µs and 7680 bytes, and
            // the 5 ms request period becomes 1920 bytes.
            attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kDefaultBuffer.count() / 1000, &spec));
            attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRequestPeriod.count() / 1000, &spec));
        }
        // START_CORKED keeps the stream silent until the first Play and matches playing_ starting
        // as false. DONT_MOVE ties the stream to the chosen sink, so losing that sink ends the
        // stream instead of shifting it to another. ADJUST_LATENCY lets the server tune the sink's
        // latency towards the requested tlength.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(stream_, ctx_.sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
            return server_error<BuildStreamError>(pa_context_errno(context_));
        }
        for (;;) {
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return server_error<BuildStreamError>(pa_context_errno(context_));
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return BuildStreamError::backend("main loop failed");
        }
        // The callbacks are installed only now that the stream is ready. A failure during set-up
        // is therefore returned by open() and does not also go to the user's error callback.
        pa_stream_set_state_callback(stream_, &RenderLoop::on_stream_state, this);
        pa_context_set_state_callback(context_, &RenderLoop::on_context_state, this);
        pa_stream_set_write_callback(stream_, &RenderLoop::on_write, this);
        // Watching the queue's event in this same loop means that commands and the server's write
        // requests are handled one at a time on one thread.
        io_ = api()->io_new(api(), ctx_.commands->event_fd(), PA_IO_EVENT_INPUT, &RenderLoop::on_command, this);
        return std::nullopt;
    }

    // Blocks until pa_mainloop_quit is called, by a Terminate command or by fail(), or until the
    // loop itself fails.
    void run() {
        int ret = 0;
        pa_mainloop_run(loop_, &ret);
    }

private:
    pa_mainloop_api* api() { return pa_mainloop_get_api(loop_); }

    // Tells the user of the first error only. One lost server can set off both the stream's and
    // the context's state callback, and failed_ stops the second from being reported.
    void fail(const StreamError& error) {
        if (failed_) return;
        failed_ = true;
        // Closed before the error is told: whoever hears of it finds Play and Pause refused.
        ctx_.commands->close();
        ctx_.error(error);
        // This only asks the loop to stop. The callback that is running still returns normally, so
        // callers of fail() must leave without further work on the stream.
        pa_mainloop_quit(loop_, 1);
    }

    // Fills up to `bytes` of the server's buffer with whole frames from the data callback.
    // Requests that arrive while paused are dropped here, and set_playing() makes up for them on
    // the next Play.
    void write(std::size_t bytes) {
        if (!playing_ || failed_) return;
        // Rounds down to whole frames: 3844 bytes at 8 bytes per frame give 480 frames and a size
        // of 3840.
        const std::size_t frames = bytes / ctx_.bytes_per_frame;
        if (frames == 0) return;
        std::size_t size = frames * ctx_.bytes_per_frame;
        void* data = nullptr;
        // Taken before the buffer is fetched, so the callback's timestamp does not include that
        // time.
        const auto callback_instant = detail::monotonic_now();
        if (pa_stream_begin_write(stream_, &data, &size) < 0 || data == nullptr) {
            fail(server_error<StreamError>(pa_context_errno(context_)));
            return;
        }
        // pa_stream_begin_write may change `size` to less than was asked for, so the frame count
        // is worked out again from what was granted.
        const std::size_t granted = size / ctx_.bytes_per_frame;
        detail::render_period(ctx_.data, data, granted, ctx_.bytes_per_frame, ctx_.format, ctx_.config.sample_rate,
                              callback_instant);
        // No free callback is passed, because the memory came from pa_stream_begin_write and
        // belongs to libpulse.
        if (pa_stream_write(stream_, data, granted * ctx_.bytes_per_frame, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            fail(server_error<StreamError>(pa_context_errno(context_)));
        }
    }

    // Starts or pauses by uncorking or corking the stream. Asking for the current state does
    // nothing, so a second Play neither sends a request nor writes extra audio.
    void set_playing(bool playing) {
        if (playing == playing_) return;
        pa_operation* op = pa_stream_cork(stream_, playing ? 0 : 1, nullptr, nullptr);
        if (op == nullptr) {
            fail(server_error<StreamError>(pa_context_errno(context_)));
            return;
        }
        // Gives up only this reference; the cork request still goes ahead, and its completion is
        // not waited for.
        pa_operation_unref(op);
        playing_ = playing;
        // Requests dropped during the pause may not be repeated by the server, so the free space
        // is filled at once. playing_ has to be true by now, or write() would return without doing
        // anything.
        if (playing_) {
            const std::size_t writable = pa_stream_writable_size(stream_);
            // The largest size_t value is how libpulse reports an error here, not an amount of
            // space.
            if (writable != static_cast<std::size_t>(-1)) write(writable);
        }
    }

    static void on_command(pa_mainloop_api* /*api*/, pa_io_event* /*event*/, int /*fd*/, pa_io_event_flags_t /*flags*/,
                           void* self_ptr) {
        auto& self = *static_cast<RenderLoop*>(self_ptr);
        // Cleared before the queue is drained. A command sent after this raises the event again,
        // at worst causing one wake-up that finds nothing. Clearing after the drain could swallow
        // the signal of a command that had just arrived, leaving it unhandled until the next send.
        self.ctx_.commands->clear_event();
        while (auto command = self.ctx_.commands->try_recv()) {
            if (self.failed_) return;
            switch (*command) {
                case detail::StreamCommand::Play: self.set_playing(true); break;
                case detail::StreamCommand::Pause: self.set_playing(false); break;
                // Returns at once, so commands queued behind Terminate are not carried out.
                case detail::StreamCommand::Terminate: pa_mainloop_quit(self.loop_, 0); return;
            }
        }
    }

    static void on_write(pa_stream* /*stream*/, std::size_t bytes, void* self_ptr) {
        static_cast<RenderLoop*>(self_ptr)->write(bytes);
    }

    // Reached when the stream has failed or ended. If the sink disappears, the server kills the
    // stream, the context's error becomes PA_ERR_KILLED, and server_error turns that into
    // device_not_available.
    static void on_stream_state(pa_stream* stream, void* self_ptr) {
        auto& self = *static_cast<RenderLoop*>(self_ptr);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            self.fail(server_error<StreamError>(pa_context_errno(self.context_)));
        }
    }

    static void on_context_state(pa_context* context, void* self_ptr) {
        auto& self = *static_cast<RenderLoop*>(self_ptr);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            self.fail(server_error<StreamError>(pa_context_errno(context)));
        }
    }

    RenderContext ctx_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_io_event* io_ = nullptr;
    // What was last requested from the server, changed only once the cork request was accepted.
    bool playing_ = false;
    bool failed_ = false;
};

// Body of the render thread. It publishes the result of open() exactly once, and enters the loop
// only if that succeeded.
void run_render_thread(RenderContext context) {
    // Both pointers are copied out first, because the context is moved into the loop and they are
    // needed after that.
    auto commands = context.commands;
    auto outcome = context.outcome;
    {
        RenderLoop loop(std::move(context));
        auto opened = loop.open();
        const bool ok = !opened.has_value();
        // Releases the thread waiting in build_output_stream. After a failure, that thread joins
        // this one, so the loop's destructor has finished before the caller sees the error.
        outcome->set(std::move(opened));
        if (ok) loop.run();
    }
    // Makes later Play and Pause calls fail. After fail() the queue is closed already, and closing
    // it again changes nothing.
    commands->close();
}

// The user's handle to a running stream. Its destructor blocks until the render thread has ended,
// so no callback runs afterwards. It must not be destroyed from within the data or error callback,
// since those run on the very thread it joins.
class PulseOutputStream : public OutputStream {
public:
    PulseOutputStream(std::shared_ptr<detail::CommandQueue> commands, rt::ThreadJoinHandle<void> thread)
        : commands_(std::move(commands)), thread_(std::move(thread)) {}
    ~PulseOutputStream() override {
        // A failed stream's queue is closed already and its loop is ending by itself.
        (void)commands_->send(detail::StreamCommand::Terminate);
        auto joined = thread_.join();
        if (!joined) base::fatal("the audio output thread failed: " + joined.error().message());
    }
    // Returns as soon as the command is queued. If the server then refuses to start, that is told
    // through the error callback, not here.
    std::expected<void, PlayStreamError> play() override {
        return detail::send_command(*commands_, detail::StreamCommand::Play);
    }
    std::expected<void, PlayStreamError> pause() override {
        return detail::send_command(*commands_, detail::StreamCommand::Pause);
    }

private:
    std::shared_ptr<detail::CommandQueue> commands_;
    rt::ThreadJoinHandle<void> thread_;
};

// ---------------------------------------------------------------- devices

class PulseDevice : public Device {
public:
    // server_name is the key used to find the sink and to connect to it, while the description is
    // what name() shows to users.
    PulseDevice(std::string server_name, std::string description, bool output)
        : server_name_(std::move(server_name)), description_(std::move(description)), output_(output) {}

    [[nodiscard]] std::expected<std::string, BackendSpecificError> name() const override { return description_; }
    [[nodiscard]] bool is_output() const override { return output_; }

    // Asks the server again on each call, so a changed sample spec or a vanished sink is noticed.
    // A capture device gives an empty list rather than an error.
    [[nodiscard]] std::expected<std::vector<SupportedStreamConfigRange>, SupportedStreamConfigsError>
    output_config_ranges() const override {
        std::vector<SupportedStreamConfigRange> ranges;
        if (!output_) return ranges;
        auto sinks = pulse::PulseConnection::with_shared([](pulse::PulseConnection& c) { return c.sinks(); });
        if (!sinks) return std::unexpected(SupportedStreamConfigsError::backend(sinks.error().joined()));
        const auto sink = std::find_if(sinks->begin(), sinks->end(),
                                       [&](const pulse::SinkInfo& s) { return s.name == server_name_; });
        if (sink == sinks->end()) return std::unexpected(SupportedStreamConfigsError::device_not_available());
        const auto mix = mix_format_to_config(mix_format_of(*sink), std::nullopt, kRequestPeriod);
        if (!mix) {
            return std::unexpected(SupportedStreamConfigsError::backend(
                "no supported stream configuration could be made from the sink's sample spec"));
        }
        std::vector<SampleRate> rates(kCommonSampleRates.begin(), kCommonSampleRates.end());
        // Adds an unusual rate, such as 50,000 Hz, so that such a sink still yields ranges. The
        // search keeps a common rate from being listed twice.
        if (std::find(rates.begin(), rates.end(), sink->rate) == rates.end()) rates.push_back(sink->rate);
        for (const auto rate : rates) {
            for (const auto format : kDeviceSampleFormats) {
                // Only the sink's own rate gets through, so each range has equal ends. A 48 kHz
                // sink yields one 48,000 to 48,000 range for each sample format that has both a
                // wave form and a server format.
                if (rate != sink->rate || !wave_format_for(format, sink->channels, rate) || !pulse_format(format)) {
                    continue;
                }
                ranges.push_back({sink->channels, rate, rate, mix->buffer_size, format, mix->output_latency});
            }
        }
        return ranges;
    }

    // Starts the render thread and blocks until it reports that the stream is open, still paused,
    // or why it could not be opened. Errors after that go to the error callback.
    [[nodiscard]] std::expected<std::unique_ptr<OutputStream>, BuildStreamError> build_output_stream(
        const StreamConfig& config, SampleFormat format, DataCallback data, ErrorCallback error) const override {
        const auto wave = wave_format_for(format, config.channels, config.sample_rate);
        const auto pulse = pulse_format(format);
        if (!wave || !pulse) return std::unexpected(BuildStreamError::of(ErrorKind::StreamConfigNotSupported));
        auto commands = std::make_shared<detail::CommandQueue>();
        auto outcome = std::make_shared<BuildOutcome>();
        RenderContext context{server_name_, config,   format,   *pulse, wave->block_align, std::move(data),
                              std::move(error), commands, outcome};
        // The lambda is mutable because it moves its captured context on into the thread's body.
        auto thread = rt::spawn_thread({.name = "audio-output", .priority = rt::ThreadPriority::TimeCritical},
                                       [context = std::move(context)]() mutable { run_render_thread(std::move(context)); });
        if (!thread) base::fatal("Failed to spawn the audio output thread: " + thread.error().message());
        if (auto failed = outcome->wait()) {
            // After a failed open() the thread skips the loop and ends by itself, so it can be
            // joined without sending Terminate.
            auto joined = thread->join();
            if (!joined) base::fatal("the audio output thread failed: " + joined.error().message());
            return std::unexpected(std::move(*failed));
        }
        return std::make_unique<PulseOutputStream>(std::move(commands), std::move(*thread));
    }

private:
    std::string server_name_;
    std::string description_;
    bool output_;
};

// What the server offers, read in one go.
struct ServerDevices {
    std::vector<pulse::SinkInfo> sinks;
    std::vector<pulse::SourceInfo> sources;
};

class PulseHost : public Host {
public:
    [[nodiscard]] std::expected<std::vector<DeviceRef>, BackendSpecificError> list_devices() const override {
        // Sinks and sources are read within one use of the shared connection, and a failure of
        // either fails the whole listing, so no partial list is returned.
        auto listed = pulse::PulseConnection::with_shared([](pulse::PulseConnection& c) -> base::Result<ServerDevices> {
            auto sinks = c.sinks();
            if (!sinks) return std::unexpected(std::move(sinks.error()));
            auto sources = c.sources();
            if (!sources) return std::unexpected(std::move(sources.error()));
            return ServerDevices{std::move(*sinks), std::move(*sources)};
        });
        if (!listed) return std::unexpected(BackendSpecificError{listed.error().joined()});
        std::vector<DeviceRef> devices;
        for (const auto& sink : listed->sinks) {
            devices.push_back(std::make_shared<PulseDevice>(sink.name, sink.description, true));
        }
        for (const auto& source : listed->sources) {
            if (!source.is_monitor) {
                devices.push_back(std::make_shared<PulseDevice>(source.name, source.description, false));
            }
        }
        return devices;
    }

    // The server gives its default sink by name only, so the full list is searched for the
    // matching entry and its description.
    [[nodiscard]] std::optional<DeviceRef> default_output_device() const override {
        auto found = pulse::PulseConnection::with_shared(
            [](pulse::PulseConnection& c) -> base::Result<std::optional<pulse::SinkInfo>> {
                auto name = c.default_sink();
                if (!name) return std::unexpected(std::move(name.error()));
                auto sinks = c.sinks();
                if (!sinks) return std::unexpected(std::move(sinks.error()));
                for (auto& sink : *sinks) {
                    if (sink.name == *name) return std::move(sink);
                }
                return std::nullopt;
            });
        // A server error and a default name that matches no sink both end as no device; the caller
        // cannot tell them apart.
        if (!found || !*found) return std::nullopt;
        return std::make_shared<PulseDevice>((*found)->name, (*found)->description, true);
    }
};

}  // namespace

// The host is created on the first call and shared by later ones. The language makes this
// initialisation thread-safe.
std::shared_ptr<const Host> pulse_host() {
    static const auto host = std::make_shared<const PulseHost>();
    return host;
}

}  // namespace quenda::audio_output
