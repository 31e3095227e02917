#pragma once

// The client end of an IPC conversation, for service processes and secondary instances.
// Its I/O runs on a thread of its own ("ipc-client") with its own runtime; the caller only
// touches two bounded queues, so synchronous code and other runtimes use it alike. The
// client sends nothing by itself: the caller's first envelope must be Register.

#include <cstdint>
#include <optional>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/rt/cancellation.hpp>
#include <quenda/rt/clock.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/thread.hpp>

#include "ipc/channel.hpp"
#include "ipc/envelope.hpp"
#include "ipc/port.hpp"

namespace quenda::ipc {

inline constexpr std::size_t kClientQueueCapacity = 4096;

struct IpcClientOptions {
    // How long the client thread keeps running after the client is released (service
    // processes give 1 s so that what is queued, a write under way among it, goes out; a
    // secondary instance none).
    std::optional<rt::Duration> graceful_termination = std::nullopt;
    // The clock of that period and of the wait for a busy listener.
    rt::Clock clock = rt::Clock::real();
};

class IpcClient {
public:
    // Blocks until the connection's outcome is known: fails with "Failed to connect to IPC: "
    // and the cause, or "IPC client terminated" when the client thread ended first.
    static base::Result<std::pair<IpcClient, rt::mpsc::Receiver<MainToServiceEnvelope>>> connect(
        IpcPort port, IpcClientOptions options = {});
    // The same without a reader: what the main process sends is never read.
    static base::Result<IpcClient> connect_send_only(IpcPort port, IpcClientOptions options = {});

    IpcClient(IpcClient&& other) noexcept
        : sender_(std::exchange(other.sender_, std::nullopt)),
          termination_(other.termination_),
          thread_(std::exchange(other.thread_, std::nullopt)) {}
    IpcClient& operator=(IpcClient&&) noexcept;
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;
    // Requests termination; never waits for the thread.
    ~IpcClient();

    // Queues an envelope, waiting while 4096 are queued; fails with "channel closed" once
    // the writer has ended.
    [[nodiscard]] EnvelopeSendFuture<ServiceToMainEnvelope> send(ServiceToMainEnvelope envelope) const {
        return {sender_->send(std::move(envelope)), ""};
    }
    // Never waits: false when the queue is full (the envelope is dropped), the error
    // "Service IPC channel closed" once the writer has ended.
    base::Result<bool> try_send(ServiceToMainEnvelope envelope) const { return try_send_on(*sender_, std::move(envelope)); }
    // The same on another sender of the client's queue.
    static base::Result<bool> try_send_on(const rt::mpsc::Sender<ServiceToMainEnvelope>& sender,
                                          ServiceToMainEnvelope envelope);
    // A further sender of the client's queue, for a thread of the service that reports on
    // its own; its sends fail like the client's once the client is released.
    [[nodiscard]] rt::mpsc::Sender<ServiceToMainEnvelope> writer() const { return *sender_; }

    // The client thread's handle, for a caller that wants to see it end; released (and the
    // thread left running) with the client otherwise.
    [[nodiscard]] std::optional<rt::ThreadJoinHandle<void>> take_thread() { return std::exchange(thread_, std::nullopt); }

private:
    IpcClient(rt::mpsc::Sender<ServiceToMainEnvelope> sender, rt::CancellationToken termination,
              rt::ThreadJoinHandle<void> thread)
        : sender_(std::move(sender)), termination_(std::move(termination)), thread_(std::move(thread)) {}
    void release();

    std::optional<rt::mpsc::Sender<ServiceToMainEnvelope>> sender_;
    rt::CancellationToken termination_;
    std::optional<rt::ThreadJoinHandle<void>> thread_;
};

}  // namespace quenda::ipc
