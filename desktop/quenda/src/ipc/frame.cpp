#include "ipc/frame.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace quenda::ipc {
namespace {

// A header alone must not make the reader commit memory for a body that never comes: the
// buffer grows with what arrives, at most this much ahead of it.
constexpr std::size_t kReadAhead = std::size_t{1} << 20;

base::Error end_of_stream() { return base::Error("unexpected end of stream"); }

// Fills `buffer` from the stream; the end of the stream before it is full is an error.
rt::Task<base::Status> read_exact(pipelink::RecvHalf rx, std::byte* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        auto reading = rx.read(std::span<std::byte>(data + done, size - done));
        auto n = co_await reading;
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return std::unexpected(end_of_stream());
        done += *n;
    }
    co_return base::Status{};
}

// Reads one frame's body; the size messages carry `suffix` (" (client)" on the client).
rt::Task<base::Result<std::string>> read_body(pipelink::RecvHalf rx, std::string suffix) {
    std::array<std::byte, 4> header{};
    auto reading_header = read_exact(rx, header.data(), header.size());
    auto got = co_await std::move(reading_header);
    if (!got) co_return std::unexpected(std::move(got.error()));
    const std::uint32_t size = (std::uint32_t{std::to_integer<std::uint8_t>(header[0])} << 24) |
                               (std::uint32_t{std::to_integer<std::uint8_t>(header[1])} << 16) |
                               (std::uint32_t{std::to_integer<std::uint8_t>(header[2])} << 8) |
                               std::uint32_t{std::to_integer<std::uint8_t>(header[3])};
    if (size == 0 || (size & 0x80000000U) != 0) {
        co_return base::fail("Invalid read IPC message size" + suffix + ": " + std::to_string(size));
    }
    if (size > kMaxFrameSize) {
        co_return base::fail("Read IPC Message size too large" + suffix + ": " + std::to_string(size));
    }
    std::string body;
    while (body.size() < size) {
        const std::size_t received = body.size();
        const std::size_t step = std::min<std::size_t>(size - received, kReadAhead);
        body.resize(received + step);
        auto reading = read_exact(rx, reinterpret_cast<std::byte*>(body.data() + received), step);
        auto filled = co_await std::move(reading);
        if (!filled) co_return std::unexpected(std::move(filled.error()));
    }
    co_return body;
}

}  // namespace

namespace {

template <class Envelope, auto Parse>
rt::Task<base::Result<Envelope>> read_frame(pipelink::RecvHalf rx, std::string suffix) {
    auto reading = read_body(std::move(rx), std::move(suffix));
    auto body = co_await std::move(reading);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return Parse(*body);
}

}  // namespace

rt::Task<base::Result<ServiceToMainEnvelope>> read_ipc_frame(pipelink::RecvHalf rx) {
    return read_frame<ServiceToMainEnvelope, &read_service_envelope>(std::move(rx), "");
}

rt::Task<base::Result<MainToServiceEnvelope>> read_ipc_client_frame(pipelink::RecvHalf rx) {
    return read_frame<MainToServiceEnvelope, &read_main_envelope>(std::move(rx), " (client)");
}

namespace {

template <class Envelope>
base::Status append_any_frame(std::string& out, const Envelope& envelope) {
    const std::size_t start = out.size();
    out.append(4, '\0');
    write_envelope(envelope, out);
    const std::size_t size = out.size() - start - 4;
    if (size > kMaxFrameSize) {
        out.resize(start);
        return base::fail("Write IPC message size too large: " + std::to_string(size));
    }
    for (int i = 0; i < 4; ++i) out[start + static_cast<std::size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
    return {};
}

rt::Task<base::Status> refused(base::Error error) { co_return std::unexpected(std::move(error)); }

}  // namespace

base::Status append_frame(std::string& out, const MainToServiceEnvelope& envelope) {
    return append_any_frame(out, envelope);
}

base::Status append_frame(std::string& out, const ServiceToMainEnvelope& envelope) {
    return append_any_frame(out, envelope);
}

rt::Task<base::Status> write_frames(pipelink::SendHalf tx, std::string frames) {
    std::span<const std::byte> rest = std::as_bytes(std::span(frames.data(), frames.size()));
    while (!rest.empty()) {
        auto writing = tx.write(rest);
        auto n = co_await writing;
        if (!n) co_return std::unexpected(std::move(n.error()));
        rest = rest.subspan(*n);
    }
    co_return base::Status{};
}

rt::Task<base::Status> write_ipc_frame(pipelink::SendHalf tx, MainToServiceEnvelope envelope) {
    std::string frames;
    if (auto appended = append_frame(frames, envelope); !appended) {
        return refused(std::move(appended.error()));
    }
    return write_frames(std::move(tx), std::move(frames));
}

rt::Task<base::Status> write_ipc_client_frame(pipelink::SendHalf tx, ServiceToMainEnvelope envelope) {
    std::string frames;
    if (auto appended = append_frame(frames, envelope); !appended) {
        return refused(std::move(appended.error()));
    }
    return write_frames(std::move(tx), std::move(frames));
}

}  // namespace quenda::ipc
