/*
 * Connects to the PulseAudio server and asks it for its sources, sinks and defaults, turning the
 * library's callbacks into calls that block. A query takes the loop's lock, checks that the
 * context is ready, starts an operation with a callback that fills a struct on its own stack, and
 * waits in finish() until the loop's thread has run it. Waiting gives up the lock, so the
 * callbacks can run meanwhile. The queries must therefore be called from a thread other than the
 * loop's.
 */
#include <quenda/pulse/pulse_connection.hpp>

#include <pulse/pulseaudio.h>

#include "connection_inner.hpp"

#include <mutex>
#include <utility>

namespace quenda::pulse {

namespace {

void signal_loop(pa_context* /*context*/, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Each early return leaves the cleanup to Inner's destructor, which copes with a loop or context
// that was never made.
base::Result<std::unique_ptr<PulseConnection::Inner>> connect() {
    auto inner = std::make_unique<PulseConnection::Inner>();
    inner->loop = pa_threaded_mainloop_new();
    if (inner->loop == nullptr) return base::fail("Failed to create the PulseAudio main loop");
    inner->context = pa_context_new(pa_threaded_mainloop_get_api(inner->loop), "quenda");
    if (inner->context == nullptr) return base::fail("Failed to create the PulseAudio context");
    // Set before connecting, so that no state change goes by without waking the wait below.
    pa_context_set_state_callback(inner->context, &signal_loop, inner->loop);
    if (pa_context_connect(inner->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return base::fail("Failed to connect to the PulseAudio server", inner->context_error());
    }
    if (pa_threaded_mainloop_start(inner->loop) < 0) return base::fail("Failed to start the PulseAudio main loop");
    // Declared after `inner`, so a failure below releases the lock before Inner's destructor stops
    // the loop, which must not be done with the lock held.
    const Lock lock(inner->loop);
    for (;;) {
        // Read before the first wait: the loop already runs, so the state may have settled before
        // the lock was taken, and no further signal would come.
        const auto state = pa_context_get_state(inner->context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            return base::fail("Failed to connect to the PulseAudio server", inner->context_error());
        }
        pa_threaded_mainloop_wait(inner->loop);
    }
    return inner;
}

// A callback gets a single user pointer, so the loop to signal travels with the result.
struct SourceList {
    pa_threaded_mainloop* loop;
    std::vector<SourceInfo> sources;
};

// Called once per source and once more to end the list: two sources make three calls, the last
// with `eol` set and no `info`. The strings are the library's and last only for the call, so they
// are copied.
void on_source(pa_context* /*context*/, const pa_source_info* info, int eol, void* data) {
    auto* list = static_cast<SourceList*>(data);
    if (eol != 0 || info == nullptr) {
        pa_threaded_mainloop_signal(list->loop, 0);
        return;
    }
    const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS);
    list->sources.push_back({info->name != nullptr ? info->name : "",
                             info->description != nullptr ? info->description : "", info->sample_spec.rate,
                             info->sample_spec.channels, info->monitor_of_sink != PA_INVALID_INDEX,
                             bus != nullptr ? bus : ""});
}

struct SinkList {
    pa_threaded_mainloop* loop;
    std::vector<SinkInfo> sinks;
};

void on_sink(pa_context* /*context*/, const pa_sink_info* info, int eol, void* data) {
    auto* list = static_cast<SinkList*>(data);
    if (eol != 0 || info == nullptr) {
        pa_threaded_mainloop_signal(list->loop, 0);
        return;
    }
    list->sinks.push_back({info->name != nullptr ? info->name : "",
                           info->description != nullptr ? info->description : "", info->sample_spec.format,
                           info->sample_spec.rate, info->sample_spec.channels});
}

struct ServerDefault {
    pa_threaded_mainloop* loop;
    std::string source;
    std::string sink;
};

void on_server(pa_context* /*context*/, const pa_server_info* info, void* data) {
    auto* out = static_cast<ServerDefault*>(data);
    if (info != nullptr && info->default_source_name != nullptr) out->source = info->default_source_name;
    if (info != nullptr && info->default_sink_name != nullptr) out->sink = info->default_sink_name;
    pa_threaded_mainloop_signal(out->loop, 0);
}

// `out` may live on the stack because finish() returns only once the operation is done or
// cancelled, after which no callback writes to it.
base::Result<ServerDefault> server_defaults(PulseConnection::Inner& inner) {
    const Lock lock(inner.loop);
    if (!usable(inner.context)) return base::fail("Device invalidated", inner.context_error());
    ServerDefault out{inner.loop, {}, {}};
    pa_operation* op = pa_context_get_server_info(inner.context, &on_server, &out);
    if (op == nullptr) return base::fail("Failed to read the audio server", inner.context_error());
    if (!finish(inner.loop, op)) return base::fail("Device invalidated", inner.context_error());
    return out;
}

}  // namespace

PulseConnection::PulseConnection(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
// Defined here, where Inner is a complete type, as unique_ptr needs to delete it.
PulseConnection::~PulseConnection() = default;

base::Result<std::shared_ptr<PulseConnection>> PulseConnection::shared() {
    static std::mutex mutex;
    static std::shared_ptr<PulseConnection> current;
    // Held while connecting too, so threads that arrive together share one connection instead of
    // making several.
    const std::lock_guard guard(mutex);
    if (current) {
        const Lock lock(current->inner_->loop);
        if (usable(current->inner_->context)) return current;
    }
    // The loop's lock was released with the block above; dropping the last owner stops the loop.
    // Streams still holding the old connection keep it alive. If connecting then fails, `current`
    // stays empty and the next call tries again.
    current.reset();
    auto inner = connect();
    if (!inner) return std::unexpected(std::move(inner.error()));
    current.reset(new PulseConnection(std::move(*inner)));
    return current;
}

bool PulseConnection::connected() const {
    const Lock lock(inner_->loop);
    return usable(inner_->context);
}

base::Result<std::vector<SourceInfo>> PulseConnection::sources() {
    const Lock lock(inner_->loop);
    if (!usable(inner_->context)) return base::fail("Device invalidated", inner_->context_error());
    SourceList list{inner_->loop, {}};
    pa_operation* op = pa_context_get_source_info_list(inner_->context, &on_source, &list);
    if (op == nullptr) return base::fail("Failed to list the audio sources", inner_->context_error());
    // Cancelled means the connection failed before the answer was complete, so the partial list is
    // discarded.
    if (!finish(inner_->loop, op)) return base::fail("Device invalidated", inner_->context_error());
    // A member of a local is not moved implicitly on return, hence the explicit move.
    return std::move(list.sources);
}

base::Result<std::string> PulseConnection::default_source() {
    // No lock here: server_defaults() takes it itself.
    auto out = server_defaults(*inner_);
    if (!out) return std::unexpected(std::move(out.error()));
    return std::move(out->source);
}

base::Result<std::vector<SinkInfo>> PulseConnection::sinks() {
    const Lock lock(inner_->loop);
    if (!usable(inner_->context)) return base::fail("Device invalidated", inner_->context_error());
    SinkList list{inner_->loop, {}};
    pa_operation* op = pa_context_get_sink_info_list(inner_->context, &on_sink, &list);
    if (op == nullptr) return base::fail("Failed to list the audio sinks", inner_->context_error());
    if (!finish(inner_->loop, op)) return base::fail("Device invalidated", inner_->context_error());
    return std::move(list.sinks);
}

base::Result<std::string> PulseConnection::default_sink() {
    auto out = server_defaults(*inner_);
    if (!out) return std::unexpected(std::move(out.error()));
    return std::move(out->sink);
}

}  // namespace quenda::pulse
