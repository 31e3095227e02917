#pragma once

// Frames: a 4-byte big-endian body length, then that many bytes of one JSON envelope.
// The main process reads ServiceToMainEnvelopes and writes MainToServiceEnvelopes; a
// client the other way round, and its size errors say "(client)".

#include <cstdint>

#include <quenda/base/error.hpp>
#include <quenda/pipelink/local_socket.hpp>
#include <quenda/rt/task.hpp>

#include "ipc/envelope.hpp"

namespace quenda::ipc {

inline constexpr std::uint32_t kMaxFrameSize = 0x1FFFFFFF;

// The main process's reader and writer.
rt::Task<base::Result<ServiceToMainEnvelope>> read_ipc_frame(pipelink::RecvHalf rx);
rt::Task<base::Status> write_ipc_frame(pipelink::SendHalf tx, MainToServiceEnvelope envelope);

// A client's reader and writer.
rt::Task<base::Result<MainToServiceEnvelope>> read_ipc_client_frame(pipelink::RecvHalf rx);
rt::Task<base::Status> write_ipc_client_frame(pipelink::SendHalf tx, ServiceToMainEnvelope envelope);

}  // namespace quenda::ipc
