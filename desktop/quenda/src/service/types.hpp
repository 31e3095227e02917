#pragma once

// What every service handler talks to the main process through.

#include <optional>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/json/json.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>

#include "ipc/client.hpp"
#include "ipc/envelope.hpp"

namespace quenda::service {

inline constexpr std::size_t kServiceQueueCapacity = 32;

namespace detail {
// Awaits a queued envelope, or gives the failure that kept it from being made.
rt::Task<base::Status> finish_send(std::optional<ipc::EnvelopeSendFuture<ipc::ServiceToMainEnvelope>> send,
                                   base::Status early);
}  // namespace detail

// A sender of the service's messages that never waits, for the service's own threads.
template <class Kind>
class ServiceOutbox {
public:
    explicit ServiceOutbox(rt::mpsc::Sender<ipc::ServiceToMainEnvelope> writer) : writer_(std::move(writer)) {}

    // Queued (true), dropped because the client's queue is full (false), or the writing
    // error, or "Service IPC channel closed".
    [[nodiscard]] base::Result<bool> try_send(const typename Kind::ServiceMessage& message) const {
        auto value = json::try_to_value(message);
        if (!value) return base::fail(value.error().message());
        return ipc::IpcClient::try_send_on(writer_, ipc::service_payload(std::move(*value)));
    }

private:
    rt::mpsc::Sender<ipc::ServiceToMainEnvelope> writer_;
};

template <class Kind>
class ServiceConnection {
public:
    using MainMessage = typename Kind::MainMessage;
    using ServiceMessage = typename Kind::ServiceMessage;

    ServiceConnection(ipc::IpcClient client, rt::mpsc::Receiver<MainMessage> incoming)
        : client_(std::move(client)), incoming_(std::move(incoming)) {}

    // The next message from the main process; none once the pump has ended and every queued
    // message was taken. The connection must outlive the future.
    [[nodiscard]] rt::mpsc::RecvFuture<MainMessage> receive() { return incoming_.recv(); }

    // Writes the message as a Payload, waiting while the client's queue is full; fails when
    // it cannot be written or the client is closed.
    [[nodiscard]] rt::Task<base::Status> send(const ServiceMessage& message) const {
        auto value = json::try_to_value(message);
        if (!value) return detail::finish_send(std::nullopt, base::fail(value.error().message()));
        return detail::finish_send(client_.send(ipc::service_payload(std::move(*value))), {});
    }

    // Never waits: as ServiceOutbox::try_send.
    [[nodiscard]] base::Result<bool> try_send(const ServiceMessage& message) const { return outbox().try_send(message); }
    [[nodiscard]] ServiceOutbox<Kind> outbox() const { return ServiceOutbox<Kind>(client_.writer()); }

private:
    ipc::IpcClient client_;
    rt::mpsc::Receiver<MainMessage> incoming_;
};

}  // namespace quenda::service
