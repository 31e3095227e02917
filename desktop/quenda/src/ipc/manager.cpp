#include "ipc/manager.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <quenda/base/fx_hash.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/model/types.hpp>

#include "ipc/frame.hpp"

namespace quenda::ipc {

namespace {
constexpr const char* kManagerTarget = "quenda::ipc::manager";
}  // namespace

struct IpcManagerShared {
    // Held only for table and counter operations, never across a read, a write or a wait.
    std::mutex mutex;
    std::unordered_map<std::uint32_t, rt::mpsc::Sender<ServiceToMainEnvelope>, base::FxHash> incoming;
    std::unordered_map<std::uint32_t, rt::mpsc::Receiver<MainToServiceEnvelope>, base::FxHash> outgoing;
    // Channels whose service connected: set once that connection has ended.
    std::unordered_map<std::uint32_t, std::shared_ptr<std::atomic<bool>>, base::FxHash> connection_ended;
    rt::broadcast::Sender<SharedExternalMessage> external;
    std::uint32_t next_id = 1;

    explicit IpcManagerShared(rt::broadcast::Sender<SharedExternalMessage> external) : external(std::move(external)) {}

    // Forgets channels nobody can use any more: the connection has ended and the owner has
    // released the channel, or the owner released a channel whose service never connected
    // (with what was queued for it). Under the lock.
    void prune_locked() {
        for (auto it = outgoing.begin(); it != outgoing.end();) {
            auto in = incoming.find(it->first);
            if (it->second.is_closed() && (in == incoming.end() || in->second.is_closed())) {
                if (in != incoming.end()) incoming.erase(in);
                it = outgoing.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = connection_ended.begin(); it != connection_ended.end();) {
            auto in = incoming.find(it->first);
            if (it->second->load() && (in == incoming.end() || in->second.is_closed())) {
                if (in != incoming.end()) incoming.erase(in);
                it = connection_ended.erase(it);
            } else {
                ++it;
            }
        }
    }
};

namespace {

using Shared = std::shared_ptr<IpcManagerShared>;

void log_read_end(const base::Error& error) {
    QLOG_DEBUG(kManagerTarget, "Failed to read incoming IPC message, service is probably closed. Terminating: {}",
               error.detailed());
}

rt::Task<void> relay_service_messages(ServiceFrameReader reader, rt::mpsc::Sender<ServiceToMainEnvelope> incoming,
                                      rt::CancellationToken token) {
    for (;;) {
        auto reading = reader.next();
        auto envelope = co_await reading;
        if (!envelope) {
            log_read_end(envelope.error());
            break;
        }
        auto sending = incoming.send(std::move(*envelope));
        auto sent = co_await sending;
        if (!sent) {
            QLOG_ERROR(kManagerTarget, "Failed to send IPC message from service: {}", sent.error().to_error().message());
            break;
        }
    }
    token.cancel();
}

rt::Task<base::Status> serve_service(std::uint32_t id, ServiceFrameReader reader, pipelink::SendHalf tx, Shared shared) {
    QLOG_DEBUG(kManagerTarget, "Service connected with IPC channel ID {}", id);
    std::optional<rt::mpsc::Receiver<MainToServiceEnvelope>> outgoing;
    std::optional<rt::mpsc::Sender<ServiceToMainEnvelope>> incoming;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(shared->mutex);
        shared->prune_locked();
        auto out = shared->outgoing.find(id);
        if (out == shared->outgoing.end()) {
            co_return base::fail("IPC channel with ID " + std::to_string(id) + " does not exist");
        }
        outgoing.emplace(std::move(out->second));
        shared->outgoing.erase(out);
        auto in = shared->incoming.find(id);
        if (in == shared->incoming.end()) {
            co_return base::fail("unable to obtain incoming IPC channel with ID " + std::to_string(id));
        }
        incoming.emplace(in->second);
        shared->connection_ended[id] = ended;
    }
    rt::CancellationToken token;
    (void)rt::spawn(relay_service_messages(std::move(reader), std::move(*incoming), token));
    base::Status outcome;
    std::string frames;
    for (;;) {
        auto closed = token.cancelled();
        auto next = outgoing->recv();
        auto either = rt::select(closed, next);
        auto event = co_await either;
        if (event.index() == 0) {
            // Closed before the line is logged: whoever sees it finds sends already failing.
            outgoing->close();
            QLOG_INFO(kManagerTarget, "IPC connection closed for channel {}", id);
            break;
        }
        auto& envelope = std::get<1>(event);
        if (!envelope) break;  // the owner released the channel
        batch_frames(frames, std::move(*envelope), *outgoing, [](const base::Error& error) {
            QLOG_ERROR(kManagerTarget, "Failed to send IPC message to service: {}", error.detailed());
        });
        if (frames.empty()) continue;
        auto writing = WriteAllFuture(tx, std::as_bytes(std::span(frames.data(), frames.size())));
        auto written = co_await writing;
        if (!written) {
            outcome = base::fail("Failed to send IPC message to service: " + written.error().message());
            break;
        }
    }
    outgoing.reset();
    ended->store(true);
    co_return outcome;
}

rt::Task<void> serve_external(ServiceFrameReader reader, Shared shared) {
    QLOG_DEBUG(kManagerTarget, "External client connected");
    std::optional<rt::broadcast::Sender<SharedExternalMessage>> external;
    {
        std::lock_guard lock(shared->mutex);
        external.emplace(shared->external);
    }
    shared.reset();
    for (;;) {
        auto reading = reader.next();
        auto envelope = co_await reading;
        if (!envelope) {
            log_read_end(envelope.error());
            co_return;
        }
        if (envelope->index() != ServiceToMainEnvelope::kPayload) continue;
        auto message = read_external_message(std::move(std::get<ServiceToMainEnvelope::kPayload>(envelope->value)));
        if (!message) {
            QLOG_ERROR(kManagerTarget, "Failed to parse external message: {}", message.error().detailed());
            continue;
        }
        auto shared_message = std::make_shared<const IpcExternalMessage>(std::move(*message));
        if (!external->send(std::move(shared_message))) {
            QLOG_ERROR(kManagerTarget, "Failed to send IPC message from external client: channel closed");
            co_return;
        }
    }
}

rt::Task<base::Status> serve_connection(pipelink::RecvHalf rx, pipelink::SendHalf tx, Shared shared) {
    // Frames behind the first may already be buffered: the reader goes on with the rest.
    ServiceFrameReader reader(std::move(rx));
    auto reading = reader.next();
    auto first = co_await reading;
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (first->index() != ServiceToMainEnvelope::kRegister) {
        co_return base::fail("Expected a connect message, got " + debug_text(*first));
    }
    const std::uint32_t id = std::get<ServiceToMainEnvelope::kRegister>(first->value);
    if (id == 0) {
        auto serving = serve_external(std::move(reader), std::move(shared));
        co_await std::move(serving);
        co_return base::Status{};
    }
    auto serving = serve_service(id, std::move(reader), std::move(tx), std::move(shared));
    co_return co_await std::move(serving);
}

rt::Task<void> handle_ipc_connection(pipelink::Stream stream, Shared shared) {
    // This task keeps its own halves, so the connection closes only after the outcome is
    // logged.
    auto [rx, tx] = std::move(stream).split();
    auto serving = serve_connection(rx, tx, std::move(shared));
    auto outcome = co_await std::move(serving);
    if (!outcome) QLOG_ERROR(kManagerTarget, "There was an error with an IPC connection: {}", outcome.error().detailed());
}

// Whether the main socket is still accepted on. The process's end ends it before it closes the
// socket's descriptor (end_accepting): an accept tried once the descriptor is closed (or stands
// for another file) fails at once, and again at once, for as long as the runtime still runs.
struct AcceptGate {
    // Held over each try of an accept, so that once `ended` is set no try is under way.
    std::mutex mutex;
    bool ended = false;
    // Wakes the loop once ended.
    rt::CancellationToken ending;
};

std::mutex gates_mutex;
std::vector<std::weak_ptr<AcceptGate>>& gates() {
    // Left to the process's end: the end asks it from a thread of its own.
    static auto* all = new std::vector<std::weak_ptr<AcceptGate>>();
    return *all;
}

std::shared_ptr<AcceptGate> new_gate() {
    auto gate = std::make_shared<AcceptGate>();
    const std::lock_guard lock(gates_mutex);
    std::erase_if(gates(), [](const std::weak_ptr<AcceptGate>& each) { return each.expired(); });
    gates().push_back(gate);
    return gate;
}

// A listener whose accepts have ended, kept as it is until the process ends.
void keep_to_the_end(pipelink::Listener listener) {
    static auto* kept = new std::vector<std::unique_ptr<pipelink::Listener>>();
    const std::lock_guard lock(gates_mutex);
    kept->push_back(std::make_unique<pipelink::Listener>(std::move(listener)));
}

// An accept tried only while the gate is open; completes with nothing once it is ended.
class GatedAccept : public rt::FutureBase<GatedAccept> {
public:
    GatedAccept(const pipelink::Listener& listener, std::shared_ptr<AcceptGate> gate)
        : accept_(listener.accept()), gate_(std::move(gate)) {}
    bool poll(const rt::Waker& waker) {
        const std::lock_guard lock(gate_->mutex);
        if (gate_->ended) return true;
        if (!accept_.poll(waker)) return false;
        result_.emplace(accept_.take());
        return true;
    }
    // Nothing when the gate was ended.
    std::optional<base::Result<pipelink::Stream>> take() { return std::move(result_); }
    [[nodiscard]] bool out_of_resources() const { return accept_.out_of_resources(); }

private:
    pipelink::AcceptFuture accept_;
    std::shared_ptr<AcceptGate> gate_;
    std::optional<base::Result<pipelink::Stream>> result_;
};

// An accept that fails for want of descriptors leaves the connection queued, so trying again
// at once fails again: such failures are retried after a pause that doubles up to a limit.
constexpr rt::Duration kFirstAcceptPause = std::chrono::milliseconds(100);
constexpr rt::Duration kLongestAcceptPause = std::chrono::seconds(1);

rt::Task<void> ipc_accept_loop(pipelink::Listener listener, Shared shared, std::shared_ptr<AcceptGate> gate) {
    rt::Duration pause{0};
    for (;;) {
        GatedAccept accepting(listener, gate);
        auto ending = gate->ending.cancelled();
        auto next = rt::select_biased(ending, accepting);
        auto event = co_await next;
        if (event.index() == 0 || !std::get<1>(event)) break;
        base::Result<pipelink::Stream>& stream = *std::get<1>(event);
        if (stream) {
            pause = rt::Duration{0};
            (void)rt::spawn(handle_ipc_connection(std::move(*stream), shared));
            continue;
        }
        QLOG_ERROR(kManagerTarget, "There was an error with an incoming IPC connection: {}", stream.error().detailed());
        if (!accepting.out_of_resources()) continue;
        pause = pause == rt::Duration{0} ? kFirstAcceptPause : std::min(2 * pause, kLongestAcceptPause);
        auto waiting = rt::sleep(pause);
        auto ended = gate->ending.cancelled();
        auto either = rt::select_biased(ended, waiting);
        if (auto event = co_await either; event.index() == 0) break;
    }
    // The descriptor is the process's end's by now, which may not have let go of it yet: the
    // listener's close would free its number for another file before that.
    QLOG_DEBUG(kManagerTarget, "The main socket's accept loop has ended");
    keep_to_the_end(std::move(listener));
}

}  // namespace

base::Result<IpcChannel> IpcManagerHandle::create_channel() const {
    std::uint32_t id = 0;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->prune_locked();
        id = shared_->next_id++;
    }
    auto [in_tx, in_rx] = rt::mpsc::channel<ServiceToMainEnvelope>(kChannelCapacity);
    auto [out_tx, out_rx] = rt::mpsc::channel<MainToServiceEnvelope>(kChannelCapacity);
    std::lock_guard lock(shared_->mutex);
    if (shared_->incoming.contains(id) || shared_->outgoing.contains(id)) {
        return base::fail("IPC channel with ID " + std::to_string(id) + " already exists");
    }
    shared_->incoming.emplace(id, std::move(in_tx));
    shared_->outgoing.emplace(id, std::move(out_rx));
    return IpcChannel(std::move(out_tx), id, std::move(in_rx));
}

rt::broadcast::Receiver<SharedExternalMessage> IpcManagerHandle::subscribe_external() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->external.subscribe();
}

base::Result<IpcManagerHandle> IpcManager::start(IpcAddress address) {
    auto name = address.to_socket_name();
    if (!name) return std::unexpected(std::move(name.error()).context("Failed to obtain the IPC server address name."));
    QLOG_INFO(kManagerTarget, "Starting IPC listener on: {}", address.display());
    auto listener = pipelink::Listener::bind(std::move(*name));
    if (!listener) return std::unexpected(std::move(listener.error()).context("Failed to create the IPC listener."));
    QLOG_INFO(kManagerTarget, "Service IPC listener started on: {}", address.display());
    // Only the sending end is kept: subscribers come and go.
    auto external = rt::broadcast::channel<SharedExternalMessage>(kExternalBroadcastCapacity).first;
    auto shared = std::make_shared<IpcManagerShared>(std::move(external));
    (void)rt::spawn(ipc_accept_loop(std::move(*listener), shared, new_gate()));
    return IpcManagerHandle(std::move(address), std::move(shared));
}

void end_accepting() {
    std::vector<std::shared_ptr<AcceptGate>> open;
    {
        const std::lock_guard lock(gates_mutex);
        for (const std::weak_ptr<AcceptGate>& each : gates())
            if (auto gate = each.lock()) open.push_back(std::move(gate));
    }
    for (const std::shared_ptr<AcceptGate>& gate : open) {
        {
            const std::lock_guard lock(gate->mutex);
            if (gate->ended) continue;
            gate->ended = true;
        }
        gate->ending.cancel();
        QLOG_INFO(kManagerTarget, "The main socket takes no more connections");
    }
}

}  // namespace quenda::ipc
