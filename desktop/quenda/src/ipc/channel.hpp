#pragma once

// One conversation between the main process and one service: the queue of envelopes to the
// service and the queue of envelopes from it, both bounded, so each side slows the other
// down rather than dropping anything.

#include <cstddef>
#include <cstdint>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>

#include "ipc/envelope.hpp"

namespace quenda::ipc {

inline constexpr std::size_t kChannelCapacity = 32;

// Waits for room in a queue; a queue whose receiver is gone fails with `prefix` and
// "channel closed".
template <class T>
class EnvelopeSendFuture : public rt::FutureBase<EnvelopeSendFuture<T>> {
public:
    EnvelopeSendFuture(rt::mpsc::SendFuture<T> inner, const char* prefix) : inner_(std::move(inner)), prefix_(prefix) {}
    bool poll(const rt::Waker& waker) { return inner_.poll(waker); }
    base::Status take() {
        auto sent = inner_.take();
        if (!sent) return base::fail(std::string(prefix_) + sent.error().to_error().message());
        return {};
    }

private:
    rt::mpsc::SendFuture<T> inner_;
    const char* prefix_;
};

// The sending side of a channel alone: what a service's handle keeps while its supervision
// task reads what the service sends. Copies are further senders with the same id.
class IpcChannelSender {
public:
    IpcChannelSender(rt::mpsc::Sender<MainToServiceEnvelope> sender, std::uint32_t id)
        : sender_(std::move(sender)), id_(id) {}

    [[nodiscard]] std::uint32_t id() const { return id_; }
    [[nodiscard]] EnvelopeSendFuture<MainToServiceEnvelope> send(MainToServiceEnvelope envelope) const {
        return {sender_.send(std::move(envelope)), "Failed to send IPC message: "};
    }

private:
    rt::mpsc::Sender<MainToServiceEnvelope> sender_;
    std::uint32_t id_;
};

class IpcChannel {
public:
    IpcChannel(rt::mpsc::Sender<MainToServiceEnvelope> sender, std::uint32_t id,
               rt::mpsc::Receiver<ServiceToMainEnvelope> receiver)
        : sender_(std::move(sender)), id_(id), receiver_(std::move(receiver)) {}

    [[nodiscard]] std::uint32_t id() const { return id_; }

    // Queues an envelope for the service, waiting while 32 are queued. Fails once the
    // service's connection has ended ("Failed to send IPC message: channel closed").
    [[nodiscard]] EnvelopeSendFuture<MainToServiceEnvelope> send(MainToServiceEnvelope envelope) const {
        return {sender_.send(std::move(envelope)), "Failed to send IPC message: "};
    }

    // What the service sent, in order (Register and Ready included).
    [[nodiscard]] rt::mpsc::Receiver<ServiceToMainEnvelope>& receiver() { return receiver_; }

    // The two sides apart, for a sender and a reader that live in different places.
    [[nodiscard]] std::pair<IpcChannelSender, rt::mpsc::Receiver<ServiceToMainEnvelope>> split() && {
        return {IpcChannelSender(std::move(sender_), id_), std::move(receiver_)};
    }

private:
    rt::mpsc::Sender<MainToServiceEnvelope> sender_;
    std::uint32_t id_;
    rt::mpsc::Receiver<ServiceToMainEnvelope> receiver_;
};

}  // namespace quenda::ipc
