#pragma once

// Frames: a 4-byte big-endian body length, then that many bytes of one JSON envelope.
// The main process reads ServiceToMainEnvelopes and writes MainToServiceEnvelopes; a
// client the other way round, and its size errors say "(client)".

#include <cstdint>
#include <optional>
#include <string>

#include <quenda/base/error.hpp>
#include <quenda/pipelink/local_socket.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>

#include "ipc/envelope.hpp"

namespace quenda::ipc {

inline constexpr std::uint32_t kMaxFrameSize = 0x1FFFFFFF;

// The main process's reader and writer.
rt::Task<base::Result<ServiceToMainEnvelope>> read_ipc_frame(pipelink::RecvHalf rx);
rt::Task<base::Status> write_ipc_frame(pipelink::SendHalf tx, MainToServiceEnvelope envelope);

// Appends one whole frame (header and body) to `out`; a body over the limit is refused
// ("Write IPC message size too large: " and its size) and leaves `out` as it was.
base::Status append_frame(std::string& out, const MainToServiceEnvelope& envelope);
base::Status append_frame(std::string& out, const ServiceToMainEnvelope& envelope);
// Writes frames made by append_frame, continuing partial writes.
rt::Task<base::Status> write_frames(pipelink::SendHalf tx, std::string frames);

// Envelopes queued together go out in one write of at most about this many bytes.
inline constexpr std::size_t kFrameBatchBytes = 64 * 1024;

// Frames of `first` and of what else waits in `queue` right now, in order, up to the batch
// size. An envelope too large to frame is handed to `on_refused` and left out: it cannot end
// the conversation.
template <class Envelope, class OnRefused>
std::string batch_frames(Envelope first, rt::mpsc::Receiver<Envelope>& queue, OnRefused on_refused) {
    std::string frames;
    std::optional<Envelope> next(std::move(first));
    while (next) {
        if (auto appended = append_frame(frames, *next); !appended) on_refused(appended.error());
        if (frames.size() >= kFrameBatchBytes) break;
        auto more = queue.try_recv();
        if (!more) break;
        next.emplace(std::move(*more));
    }
    return frames;
}

// A client's reader and writer.
rt::Task<base::Result<MainToServiceEnvelope>> read_ipc_client_frame(pipelink::RecvHalf rx);
rt::Task<base::Status> write_ipc_client_frame(pipelink::SendHalf tx, ServiceToMainEnvelope envelope);

}  // namespace quenda::ipc
