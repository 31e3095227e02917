#include <quenda/audio_output/null_host.hpp>

#include <poll.h>

#include <atomic>

#include <quenda/audio_output/wave_format.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/rt/thread.hpp>

#include "render_thread.hpp"

namespace quenda::audio_output {

struct NullRenderer::State {
    detail::CommandQueue commands;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t requested = 0;  // frames of the period asked for, 0 when none
    std::optional<StreamError> failure;
    std::size_t done = 0;  // periods handled, written or not
    bool playing = false;
    bool ended = false;
    std::vector<std::uint8_t> output;
    std::size_t periods = 0;  // periods written
};

namespace {

using State = NullRenderer::State;

struct NullRenderContext {
    std::shared_ptr<State> state;
    StreamConfig config;
    SampleFormat format;
    std::size_t bytes_per_frame;
    DataCallback data;
    ErrorCallback error;
};

// Handles the queued commands; false on Terminate.
bool handle_commands(State& state) {
    while (auto command = state.commands.try_recv()) {
        if (*command == detail::StreamCommand::Terminate) return false;
        const std::lock_guard lock(state.mutex);
        state.playing = *command == detail::StreamCommand::Play;
    }
    return true;
}

void run_null_render_thread(NullRenderContext context) {
    State& state = *context.state;
    std::vector<std::uint8_t> period;
    std::uint64_t frames_played = 0;
    for (;;) {
        if (!handle_commands(state)) break;
        std::unique_lock lock(state.mutex);
        if (state.failure) {
            const auto failure = *state.failure;
            lock.unlock();
            context.error(failure);
            break;
        }
        if (state.requested != 0) {
            const std::size_t frames = std::exchange(state.requested, 0);
            // Commands queued before the request was made come first.
            lock.unlock();
            const bool go_on = handle_commands(state);
            lock.lock();
            if (!go_on) break;
            if (state.playing) {
                lock.unlock();
                period.assign(frames * context.bytes_per_frame, 0xA5);  // the callback must write every byte
                const StreamInstant at{static_cast<std::int64_t>(frames_played / context.config.sample_rate),
                                       static_cast<std::uint32_t>((frames_played % context.config.sample_rate) *
                                                                  1'000'000'000 / context.config.sample_rate)};
                detail::render_period(context.data, period.data(), frames, context.bytes_per_frame, context.format,
                                      context.config.sample_rate, at);
                frames_played += frames;
                lock.lock();
                state.output.insert(state.output.end(), period.begin(), period.end());
                ++state.periods;
            }
            ++state.done;
            state.changed.notify_all();
            continue;
        }
        lock.unlock();
        pollfd wait{state.commands.event_fd(), POLLIN, 0};
        ::poll(&wait, 1, -1);
        state.commands.clear_event();
    }
    state.commands.close();
    const std::lock_guard lock(state.mutex);
    state.ended = true;
    state.changed.notify_all();
}

class NullOutputStream : public OutputStream {
public:
    NullOutputStream(std::shared_ptr<State> state, rt::ThreadJoinHandle<void> thread)
        : state_(std::move(state)), thread_(std::move(thread)) {}
    ~NullOutputStream() override {
        if (state_->commands.send(detail::StreamCommand::Terminate)) {
            auto joined = thread_->join();
            if (!joined) base::fatal("the audio output thread failed: " + joined.error().message());
        }
    }
    std::expected<void, PlayStreamError> play() override {
        return detail::send_command(state_->commands, detail::StreamCommand::Play);
    }
    std::expected<void, PlayStreamError> pause() override {
        return detail::send_command(state_->commands, detail::StreamCommand::Pause);
    }

private:
    std::shared_ptr<State> state_;
    std::optional<rt::ThreadJoinHandle<void>> thread_;
};

}  // namespace

bool NullRenderer::pump(std::size_t frames) {
    std::unique_lock lock(state_->mutex);
    if (state_->ended || frames == 0) return false;
    const auto before = state_->done;
    state_->requested = frames;
    lock.unlock();
    // Wakes the thread like a command does, without one.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto wrote = ::write(state_->commands.event_fd(), &one, sizeof(one));
    lock.lock();
    state_->changed.wait(lock, [&] { return state_->done != before || state_->ended; });
    return state_->done != before;
}

void NullRenderer::fail(StreamError error) {
    {
        const std::lock_guard lock(state_->mutex);
        state_->failure = std::move(error);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto wrote = ::write(state_->commands.event_fd(), &one, sizeof(one));
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->ended; });
}

std::vector<std::uint8_t> NullRenderer::output() const {
    const std::lock_guard lock(state_->mutex);
    return state_->output;
}

bool NullRenderer::playing() const {
    const std::lock_guard lock(state_->mutex);
    return state_->playing;
}

std::size_t NullRenderer::periods() const {
    const std::lock_guard lock(state_->mutex);
    return state_->periods;
}

class NullHost::NullDevice : public Device {
public:
    explicit NullDevice(NullDeviceSpec spec) : spec_(std::move(spec)) {}

    [[nodiscard]] std::expected<std::string, BackendSpecificError> name() const override { return spec_.name; }
    [[nodiscard]] bool is_output() const override { return spec_.output; }
    [[nodiscard]] std::expected<std::vector<SupportedStreamConfigRange>, SupportedStreamConfigsError>
    output_config_ranges() const override {
        ++queries_;
        if (!spec_.output) return std::vector<SupportedStreamConfigRange>{};
        return spec_.ranges;
    }
    [[nodiscard]] std::expected<std::unique_ptr<OutputStream>, BuildStreamError> build_output_stream(
        const StreamConfig& config, SampleFormat format, DataCallback data, ErrorCallback error) const override {
        const auto wave = wave_format_for(format, config.channels, config.sample_rate);
        if (!wave) return std::unexpected(BuildStreamError::of(ErrorKind::StreamConfigNotSupported));
        auto state = std::make_shared<State>();
        NullRenderContext context{state, config, format, wave->block_align, std::move(data), std::move(error)};
        auto thread = rt::spawn_thread({.name = "audio-output", .priority = rt::ThreadPriority::TimeCritical},
                                       [context = std::move(context)]() mutable { run_null_render_thread(std::move(context)); });
        if (!thread) base::fatal("Failed to spawn the audio output thread: " + thread.error().message());
        {
            const std::lock_guard lock(mutex_);
            last_ = state;
        }
        return std::make_unique<NullOutputStream>(std::move(state), std::move(*thread));
    }

    [[nodiscard]] std::shared_ptr<State> last() const {
        const std::lock_guard lock(mutex_);
        return last_;
    }
    [[nodiscard]] std::size_t queries() const { return queries_; }

private:
    NullDeviceSpec spec_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<State> last_;
    mutable std::atomic<std::size_t> queries_{0};
};

NullHost::NullHost(std::vector<NullDeviceSpec> devices, std::optional<std::size_t> default_index)
    : default_index_(default_index) {
    for (auto& spec : devices) devices_.push_back(std::make_shared<NullDevice>(std::move(spec)));
}

std::expected<std::vector<DeviceRef>, BackendSpecificError> NullHost::list_devices() const {
    return std::vector<DeviceRef>(devices_.begin(), devices_.end());
}

std::optional<DeviceRef> NullHost::default_output_device() const {
    if (!default_index_ || *default_index_ >= devices_.size()) return std::nullopt;
    return devices_[*default_index_];
}

std::optional<NullRenderer> NullHost::renderer(std::size_t index) const {
    auto state = devices_.at(index)->last();
    if (!state) return std::nullopt;
    return NullRenderer(std::move(state));
}

std::size_t NullHost::range_queries(std::size_t index) const { return devices_.at(index)->queries(); }

}  // namespace quenda::audio_output
