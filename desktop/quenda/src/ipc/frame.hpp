#pragma once

// Frames: a 4-byte big-endian body length, then that many bytes of one JSON envelope.
// The main process reads ServiceToMainEnvelopes and writes MainToServiceEnvelopes; a
// client the other way round, and its size errors say "(client)".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Writes all of `bytes`, continuing partial writes, without a task of its own. The bytes
// must outlive the future.
class WriteAllFuture : public rt::FutureBase<WriteAllFuture> {
public:
    WriteAllFuture(pipelink::SendHalf tx, std::span<const std::byte> bytes) : tx_(std::move(tx)), rest_(bytes) {}
    bool poll(const rt::Waker& waker);
    base::Status take() { return std::move(result_); }

private:
    pipelink::SendHalf tx_;
    std::span<const std::byte> rest_;
    std::optional<pipelink::WriteFuture> writing_;
    base::Status result_;
};

// Envelopes queued together go out in one write of at most about this many bytes.
inline constexpr std::size_t kFrameBatchBytes = 64 * 1024;

// Replaces `frames` (whose memory is reused from batch to batch, unless a large envelope made
// it large) with the frames of `first` and of what else waits in `queue` right now, in order,
// up to the batch size. An envelope too large to frame is handed to `on_refused` and left
// out: it cannot end the conversation.
template <class Envelope, class OnRefused>
void batch_frames(std::string& frames, Envelope first, rt::mpsc::Receiver<Envelope>& queue, OnRefused on_refused) {
    if (frames.capacity() > 4 * kFrameBatchBytes) {
        frames = std::string();
    } else {
        frames.clear();
    }
    std::optional<Envelope> next(std::move(first));
    while (next) {
        if (auto appended = append_frame(frames, *next); !appended) on_refused(appended.error());
        if (frames.size() >= kFrameBatchBytes) break;
        auto more = queue.try_recv();
        if (!more) break;
        next.emplace(std::move(*more));
    }
}

// A client's reader and writer.
rt::Task<base::Result<MainToServiceEnvelope>> read_ipc_client_frame(pipelink::RecvHalf rx);
rt::Task<base::Status> write_ipc_client_frame(pipelink::SendHalf tx, ServiceToMainEnvelope envelope);

// Frame bodies from one stream for a task that reads frame after frame. Each read takes what
// the socket holds (up to the buffer's room) into one reused buffer, so a burst of frames
// costs one system call and no allocation per frame. The checks and texts are those of the
// single-frame readers; after its first failure the reader must not be used again. Bytes
// behind the frame just returned may already be buffered: the reader, not the read half,
// is what a later reading task takes over.
class FrameBodyReader {
public:
    // `suffix` follows the size messages (" (client)" on the client).
    FrameBodyReader(pipelink::RecvHalf rx, const char* suffix);
    FrameBodyReader(FrameBodyReader&&) noexcept = default;
    FrameBodyReader& operator=(FrameBodyReader&&) noexcept = default;

    // One step towards the next body: false while the socket has no more bytes (the waker is
    // then registered), true once `out` holds the body (valid until the next call) or the
    // error.
    bool poll_body(const rt::Waker& waker, base::Result<std::string_view>& out);

private:
    // A whole frame at the front of the buffer, an error for a bad header, or nothing yet.
    std::optional<base::Result<std::string_view>> take_buffered();
    // Makes room behind the buffered bytes for what the frame at the front still needs.
    void make_room();

    pipelink::RecvHalf rx_;
    const char* suffix_;
    std::vector<std::byte> buffer_;
    std::size_t begin_ = 0;  // first byte not yet handed out
    std::size_t end_ = 0;    // end of the received bytes
    std::optional<pipelink::ReadFuture> reading_;
};

// Yields the next envelope of a FrameBodyReader (parsed straight from the buffered bytes) or
// the error. The reader must outlive the future.
template <class Envelope, base::Result<Envelope> (*Parse)(std::string_view)>
class NextEnvelopeFuture : public rt::FutureBase<NextEnvelopeFuture<Envelope, Parse>> {
public:
    explicit NextEnvelopeFuture(FrameBodyReader* reader) : reader_(reader) {}
    bool poll(const rt::Waker& waker) {
        base::Result<std::string_view> body{std::string_view()};
        if (!reader_->poll_body(waker, body)) return false;
        if (body) {
            result_.emplace(Parse(*body));
        } else {
            result_.emplace(std::unexpected(std::move(body.error())));
        }
        return true;
    }
    base::Result<Envelope> take() { return std::move(*result_); }

private:
    FrameBodyReader* reader_;
    std::optional<base::Result<Envelope>> result_;
};

// Envelopes from one stream, frame after frame.
template <class Envelope, base::Result<Envelope> (*Parse)(std::string_view)>
class FrameReader {
public:
    FrameReader(pipelink::RecvHalf rx, const char* suffix) : reader_(std::move(rx), suffix) {}
    // The reader must outlive the future.
    [[nodiscard]] NextEnvelopeFuture<Envelope, Parse> next() { return NextEnvelopeFuture<Envelope, Parse>(&reader_); }

private:
    FrameBodyReader reader_;
};

// The main process's frame-after-frame reader.
class ServiceFrameReader : public FrameReader<ServiceToMainEnvelope, &read_service_envelope> {
public:
    explicit ServiceFrameReader(pipelink::RecvHalf rx) : FrameReader(std::move(rx), "") {}
};

// A client's frame-after-frame reader.
class ClientFrameReader : public FrameReader<MainToServiceEnvelope, &read_main_envelope> {
public:
    explicit ClientFrameReader(pipelink::RecvHalf rx) : FrameReader(std::move(rx), " (client)") {}
};

}  // namespace quenda::ipc
