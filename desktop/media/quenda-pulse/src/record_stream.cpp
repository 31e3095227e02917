#include <quenda/pulse/record_stream.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "connection_inner.hpp"

namespace quenda::pulse {

namespace {

// A latency beyond this is no latency of a live stream.
constexpr pa_usec_t kLongestLatencyUsec = 60 * PA_USEC_PER_SEC;
// An answer's way from a server on the same machine takes far less; more is a step of the wall
// clock, by which the server and the library time it.
constexpr pa_usec_t kLongestTransportUsec = PA_USEC_PER_SEC;

}  // namespace

struct RecordStream::State {
    std::shared_ptr<PulseConnection> connection;
    PulseConnection::Inner* inner = nullptr;
    pa_stream* stream = nullptr;

    // The server's timing, asked for again at every drain once the last answer has come: the
    // automatic updates come further and further apart, up to 1.5 s. Under the loop's lock, as is
    // when the last answer came, on the monotonic clock.
    pa_operation* timing = nullptr;
    std::optional<pa_usec_t> answered_at;

    static void note_answer(pa_stream* /*stream*/, void* state) {
        static_cast<State*>(state)->answered_at = pa_rtclock_now();
    }

    void refresh_timing() {
        if (timing != nullptr) {
            if (pa_operation_get_state(timing) == PA_OPERATION_RUNNING) return;
            pa_operation_unref(timing);
            timing = nullptr;
        }
        if (alive()) timing = pa_stream_update_timing_info(stream, nullptr, nullptr);
    }

    // How long ago the first frame the stream holds was captured, from the server's last timing
    // answer: what the server's queue and the stream held when the answer was taken, what the
    // source itself held, and the time since (the answer's way here and the wait since it came).
    // The library's interpolated latency is not used: its smoother extrapolates with a rate it
    // estimates from the answers, and after a source's feed had stalled for a moment it stayed
    // 50 to 160 ms above what the stream and the source held, for seconds. Unlike the library's,
    // this latency does not take a monitored sink's latency off: the time wanted is when the
    // audio was captured, not when it is heard.
    [[nodiscard]] std::optional<std::uint64_t> latency() const {
        const pa_timing_info* answer = pa_stream_get_timing_info(stream);
        if (answer == nullptr || !answered_at || answer->write_index_corrupt || answer->read_index_corrupt)
            return std::nullopt;
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
        // Negative once the stream has read on past what the server had written at the answer.
        std::int64_t queued_bytes = 0;
        if (__builtin_sub_overflow(answer->write_index, answer->read_index, &queued_bytes)) return std::nullopt;
        const std::uint64_t magnitude =
            queued_bytes < 0 ? 0 - static_cast<std::uint64_t>(queued_bytes) : static_cast<std::uint64_t>(queued_bytes);
        if (magnitude > pa_usec_to_bytes(kLongestLatencyUsec, spec)) return std::nullopt;
        const pa_usec_t now = pa_rtclock_now();
        const pa_usec_t waited = now > *answered_at ? now - *answered_at : 0;
        if (answer->source_usec > kLongestLatencyUsec || answer->transport_usec > kLongestTransportUsec ||
            waited > kLongestLatencyUsec)
            return std::nullopt;
        const auto queued = static_cast<std::int64_t>(pa_bytes_to_usec(magnitude, spec));
        const std::int64_t usec = (queued_bytes < 0 ? -queued : queued) +
                                  static_cast<std::int64_t>(answer->source_usec + answer->transport_usec + waited);
        if (usec < 0 || usec > static_cast<std::int64_t>(kLongestLatencyUsec)) return std::nullopt;
        return static_cast<std::uint64_t>(usec) * 1000;
    }

    ~State() {
        if (stream == nullptr) return;
        const Lock lock(inner->loop);
        if (timing != nullptr) {
            pa_operation_cancel(timing);
            pa_operation_unref(timing);
        }
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    [[nodiscard]] base::Error stream_error() const { return inner->context_error(); }
    [[nodiscard]] bool alive() const { return pa_stream_get_state(stream) == PA_STREAM_READY; }
};

namespace {

void signal_stream(pa_stream* /*stream*/, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

struct Completion {
    pa_threaded_mainloop* loop;
    bool ok = false;
};

void on_done(pa_stream* /*stream*/, int success, void* data) {
    auto* done = static_cast<Completion*>(data);
    done->ok = success != 0;
    pa_threaded_mainloop_signal(done->loop, 0);
}

base::Status cork(PulseConnection::Inner* inner, pa_stream* stream, bool corked) {
    Completion done{inner->loop};
    pa_operation* op = pa_stream_cork(stream, corked ? 1 : 0, &on_done, &done);
    if (op == nullptr) return base::fail(inner->context_error());
    finish(inner->loop, op);
    if (!done.ok) return base::fail(inner->context_error());
    return {};
}

}  // namespace

RecordStream::RecordStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
RecordStream::~RecordStream() = default;

base::Result<std::unique_ptr<RecordStream>> RecordStream::open(std::shared_ptr<PulseConnection> connection,
                                                               const RecordSpec& spec) {
    auto state = std::make_unique<State>();
    state->inner = connection->inner_.get();
    state->connection = std::move(connection);
    auto* inner = state->inner;
    const Lock lock(inner->loop);
    if (!usable(inner->context)) return base::fail("Device invalidated", inner->context_error());
    const pa_sample_spec sample_spec{PA_SAMPLE_FLOAT32LE, spec.rate, spec.channels};
    state->stream = pa_stream_new(inner->context, "quenda microphone", &sample_spec, nullptr);
    if (state->stream == nullptr) return base::fail("Failed to create the record stream", inner->context_error());
    pa_stream_set_state_callback(state->stream, &signal_stream, inner->loop);
    pa_stream_set_latency_update_callback(state->stream, &State::note_answer, state.get());
    pa_buffer_attr attr{};
    attr.maxlength = spec.buffer_bytes;
    attr.fragsize = spec.fragment_bytes;
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(state->stream, spec.source.c_str(), &attr, flags) < 0) {
        return base::fail("Device invalidated", inner->context_error());
    }
    for (;;) {
        const auto s = pa_stream_get_state(state->stream);
        if (s == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(s)) return base::fail("Device invalidated", inner->context_error());
        pa_threaded_mainloop_wait(inner->loop);
    }
    return std::unique_ptr<RecordStream>(new RecordStream(std::move(state)));
}

base::Status RecordStream::start() {
    const Lock lock(state_->inner->loop);
    if (!state_->alive()) return base::fail("Device invalidated", state_->stream_error());
    return cork(state_->inner, state_->stream, false);
}

base::Status RecordStream::stop() {
    const Lock lock(state_->inner->loop);
    if (!state_->alive()) return base::fail("Device invalidated", state_->stream_error());
    return cork(state_->inner, state_->stream, true);
}

void append_floats(std::vector<float>& out, const RecordFragment& fragment) {
    if (fragment.data.empty()) {
        out.insert(out.end(), fragment.size / sizeof(float), 0.0F);
        return;
    }
    const auto* values = reinterpret_cast<const float*>(fragment.data.data());
    out.insert(out.end(), values, values + fragment.data.size() / sizeof(float));
}

base::Status RecordStream::drain(const std::function<base::Status(const RecordFragment&)>& each) {
    const Lock lock(state_->inner->loop);
    state_->refresh_timing();
    for (;;) {
        if (!state_->alive()) return base::fail("Device invalidated", state_->stream_error());
        const void* data = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(state_->stream, &data, &size) < 0) return base::fail(state_->stream_error());
        if (size == 0) return {};  // nothing ready
        const std::optional<std::uint64_t> latency_ns = state_->latency();
        const std::size_t readable = pa_stream_readable_size(state_->stream);
        RecordFragment fragment{data != nullptr ? std::span(static_cast<const std::uint8_t*>(data), size)
                                                : std::span<const std::uint8_t>(),
                                size, latency_ns, readable == static_cast<std::size_t>(-1) ? size : std::max(readable, size)};
        auto handled = each(fragment);
        if (pa_stream_drop(state_->stream) < 0 && handled) return base::fail(state_->stream_error());
        if (!handled) return handled;
    }
}

}  // namespace quenda::pulse
