#pragma once

// The main process's end of all inter-process messaging. It listens on the main socket; a
// connecting process registers with the id of a channel made for it beforehand (a service)
// or with 0 (an external client, whose messages go to every subscriber).

#include <cstdint>
#include <memory>

#include <quenda/base/error.hpp>
#include <quenda/rt/broadcast.hpp>

#include "ipc/channel.hpp"
#include "ipc/envelope.hpp"
#include "ipc/port.hpp"

namespace quenda::ipc {

inline constexpr std::size_t kExternalBroadcastCapacity = 32;

using SharedExternalMessage = std::shared_ptr<const IpcExternalMessage>;

struct IpcManagerShared;

// Cheap to copy; every copy shares one manager.
class IpcManagerHandle {
public:
    IpcManagerHandle(IpcAddress address, std::shared_ptr<IpcManagerShared> shared)
        : address_(std::move(address)), shared_(std::move(shared)) {}

    [[nodiscard]] const IpcAddress& address() const { return address_; }
    // A new channel; its id goes to the service in the port text.
    [[nodiscard]] base::Result<IpcChannel> create_channel() const;
    // The port a service of `channel` connects with.
    [[nodiscard]] IpcPort port_of(const IpcChannel& channel) const { return IpcPort{address_, channel.id()}; }
    // Messages of external clients sent from now on.
    [[nodiscard]] rt::broadcast::Receiver<SharedExternalMessage> subscribe_external() const;

private:
    IpcAddress address_;
    std::shared_ptr<IpcManagerShared> shared_;
};

namespace IpcManager {
// Binds the main socket and starts accepting on the calling task's runtime; the manager
// lives as long as that runtime.
base::Result<IpcManagerHandle> start(IpcAddress address);
}  // namespace IpcManager

// From any thread, for the process's end before it closes the main socket's descriptor: every
// manager of the process stops accepting. Once it returns no accept is under way or tried again
// on that descriptor, whether or not the runtime still runs; a connection already made goes on.
void end_accepting();

}  // namespace quenda::ipc
