#include "ipc/client.hpp"

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/oneshot.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/time.hpp>

#include "ipc/frame.hpp"

namespace quenda::ipc {
namespace {

constexpr const char* kTarget = "quenda::ipc::client";

// Forwards every frame from the main process into the incoming queue.
rt::Task<void> forward_frames(pipelink::RecvHalf rx, rt::mpsc::Sender<MainToServiceEnvelope> incoming) {
    ClientFrameReader reader(std::move(rx));
    for (;;) {
        auto reading = reader.next();
        auto envelope = co_await reading;
        if (!envelope) {
            QLOG_ERROR(kTarget, "Failed to read IPC message: {}", envelope.error().detailed());
            co_return;
        }
        auto sending = incoming.send(std::move(*envelope));
        auto sent = co_await sending;
        if (!sent) {
            QLOG_ERROR(kTarget, "Unable to send IPC message: {}", sent.error().to_error().message());
            co_return;
        }
    }
}

rt::Task<void> ipc_client_reader(pipelink::RecvHalf rx, rt::CancellationToken termination,
                                 rt::mpsc::Sender<MainToServiceEnvelope> incoming) {
    auto forwarding = rt::spawn(forward_frames(std::move(rx), std::move(incoming)));
    auto terminated = termination.cancelled();
    auto either = rt::select(terminated, forwarding);
    auto event = co_await either;
    if (event.index() == 0) {
        QLOG_TRACE(kTarget, "IPC client termination requested");
        forwarding.abort();
    }
}

rt::Task<void> ipc_client_writer(pipelink::SendHalf tx, rt::mpsc::Receiver<ServiceToMainEnvelope> outgoing,
                                 rt::CancellationToken termination) {
    std::string frames;
    // Once the client is released, what was queued before still goes out, within the grace
    // period that keeps the client's thread (a service's last result is among it).
    bool released = false;
    for (;;) {
        std::optional<ServiceToMainEnvelope> envelope;
        if (released) {
            auto queued = outgoing.try_recv();
            if (!queued) {
                QLOG_TRACE(kTarget, "IPC client termination requested");
                co_return;
            }
            envelope.emplace(std::move(*queued));
        } else {
            auto terminated = termination.cancelled();
            auto next = outgoing.recv();
            auto either = rt::select(terminated, next);
            auto event = co_await either;
            if (event.index() == 0) {
                released = true;
                continue;
            }
            auto& received = std::get<1>(event);
            if (!received) {
                QLOG_DEBUG(kTarget, "Service IPC channel closed");
                co_return;
            }
            envelope.emplace(std::move(*received));
        }
        batch_frames(frames, std::move(*envelope), outgoing, [](const base::Error& error) {
            QLOG_ERROR(kTarget, "Failed to send IPC message: {}", error.detailed());
        });
        if (frames.empty()) continue;
        auto writing = WriteAllFuture(tx, std::as_bytes(std::span(frames.data(), frames.size())));
        auto written = co_await writing;
        if (!written) {
            QLOG_ERROR(kTarget, "Failed to send IPC message: {}", written.error().detailed());
            co_return;
        }
    }
}

rt::Task<void> run_client(IpcPort port, std::optional<rt::Duration> graceful_termination,
                          rt::mpsc::Receiver<ServiceToMainEnvelope> outgoing,
                          std::optional<rt::mpsc::Sender<MainToServiceEnvelope>> incoming,
                          rt::CancellationToken termination, rt::oneshot::Sender<base::Status> connected) {
    // An address that names no socket ends the thread unreported: connect then says the
    // client terminated.
    auto name = port.address.to_socket_name();
    if (!name) co_return;
    auto connecting = pipelink::Stream::connect(std::move(*name));
    auto stream = co_await std::move(connecting);
    if (!stream) {
        if (incoming) {
            QLOG_ERROR(kTarget, "Failed to connect to IPC: {}", stream.error().detailed());
        } else {
            QLOG_ERROR(kTarget, "Failed to connect to IPC (send only): {}", stream.error().detailed());
        }
        (void)std::move(connected).send(std::unexpected(std::move(stream.error())));
        co_return;
    }
    if (!std::move(connected).send(base::Status{})) co_return;
    auto halves = std::move(*stream).split();
    if (incoming) {
        (void)rt::spawn(ipc_client_reader(std::move(halves.first), termination, std::move(*incoming)));
    } else {
        auto unread = std::move(halves.first);  // a send-only client never reads
    }
    (void)rt::spawn(ipc_client_writer(std::move(halves.second), std::move(outgoing), termination));
    auto terminated = termination.cancelled();
    co_await terminated;
    if (graceful_termination) {
        QLOG_TRACE(kTarget, "Waiting for graceful termination period");
        auto pause = rt::sleep(*graceful_termination);
        co_await pause;
    }
}


}  // namespace

IpcClient& IpcClient::operator=(IpcClient&& other) noexcept {
    if (this != &other) {
        release();
        sender_ = std::exchange(other.sender_, std::nullopt);
        termination_ = other.termination_;
        thread_ = std::exchange(other.thread_, std::nullopt);
    }
    return *this;
}

IpcClient::~IpcClient() { release(); }

void IpcClient::release() {
    if (!sender_) return;
    termination_.cancel();
    sender_.reset();
    thread_.reset();
}

base::Result<bool> IpcClient::try_send_on(const rt::mpsc::Sender<ServiceToMainEnvelope>& sender,
                                          ServiceToMainEnvelope envelope) {
    auto sent = sender.try_send(std::move(envelope));
    if (sent) return true;
    if (sent.error().is_full()) return false;
    return base::fail("Service IPC channel closed");
}

namespace {

struct Started {
    rt::mpsc::Sender<ServiceToMainEnvelope> sender;
    rt::CancellationToken termination;
    rt::ThreadJoinHandle<void> thread;
};

base::Result<Started> start_client(IpcPort port, IpcClientOptions options,
                                   std::optional<rt::mpsc::Sender<MainToServiceEnvelope>> incoming) {
    auto [out_tx, out_rx] = rt::mpsc::channel<ServiceToMainEnvelope>(kClientQueueCapacity);
    auto [connected_tx, connected_rx] = rt::oneshot::channel<base::Status>();
    rt::CancellationToken termination;
    auto thread = rt::spawn_thread(
        {.name = "ipc-client"},
        [port = std::move(port), options = std::move(options), incoming = std::move(incoming),
         outgoing = std::move(out_rx), termination, connected = std::move(connected_tx)]() mutable {
            rt::RuntimeOptions runtime_options;
            runtime_options.clock = options.clock;
            auto runtime = rt::Runtime::build(std::move(runtime_options));
            if (!runtime) base::fatal("Failed to create runtime: " + runtime.error().detailed());
            runtime->block_on(run_client(std::move(port), options.graceful_termination, std::move(outgoing),
                                         std::move(incoming), std::move(termination), std::move(connected)));
        });
    if (!thread) return std::unexpected(std::move(thread.error()));
    auto outcome = connected_rx.blocking_recv();
    if (!outcome) return base::fail("IPC client terminated");
    if (!*outcome) return base::fail("Failed to connect to IPC: " + outcome->error().message());
    return Started{std::move(out_tx), std::move(termination), std::move(*thread)};
}

}  // namespace

base::Result<std::pair<IpcClient, rt::mpsc::Receiver<MainToServiceEnvelope>>> IpcClient::connect(
    IpcPort port, IpcClientOptions options) {
    auto [in_tx, in_rx] = rt::mpsc::channel<MainToServiceEnvelope>(kClientQueueCapacity);
    auto started = start_client(std::move(port), std::move(options), std::move(in_tx));
    if (!started) return std::unexpected(std::move(started.error()));
    return std::pair{IpcClient(std::move(started->sender), std::move(started->termination), std::move(started->thread)),
                     std::move(in_rx)};
}

base::Result<IpcClient> IpcClient::connect_send_only(IpcPort port, IpcClientOptions options) {
    auto started = start_client(std::move(port), std::move(options), std::nullopt);
    if (!started) return std::unexpected(std::move(started.error()));
    return IpcClient(std::move(started->sender), std::move(started->termination), std::move(started->thread));
}

}  // namespace quenda::ipc
