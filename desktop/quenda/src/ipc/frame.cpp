#include "ipc/frame.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

std::uint32_t decode_size(const std::byte* header) {
    return (std::uint32_t{std::to_integer<std::uint8_t>(header[0])} << 24) |
           (std::uint32_t{std::to_integer<std::uint8_t>(header[1])} << 16) |
           (std::uint32_t{std::to_integer<std::uint8_t>(header[2])} << 8) |
           std::uint32_t{std::to_integer<std::uint8_t>(header[3])};
}

// The refusal of an announced size, if it is one.
base::Status check_size(std::uint32_t size, std::string_view suffix) {
    if (size == 0 || (size & 0x80000000U) != 0) {
        return base::fail("Invalid read IPC message size" + std::string(suffix) + ": " + std::to_string(size));
    }
    if (size > kMaxFrameSize) {
        return base::fail("Read IPC Message size too large" + std::string(suffix) + ": " + std::to_string(size));
    }
    return {};
}

// Reads one frame's body; the size messages carry `suffix` (" (client)" on the client).
rt::Task<base::Result<std::string>> read_body(pipelink::RecvHalf rx, std::string suffix) {
    std::array<std::byte, 4> header{};
    auto reading_header = read_exact(rx, header.data(), header.size());
    auto got = co_await std::move(reading_header);
    if (!got) co_return std::unexpected(std::move(got.error()));
    const std::uint32_t size = decode_size(header.data());
    if (auto checked = check_size(size, suffix); !checked) co_return std::unexpected(std::move(checked.error()));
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
// Room for a burst of ordinary frames per read.
constexpr std::size_t kReadChunk = 64 * 1024;
}  // namespace

FrameBodyReader::FrameBodyReader(pipelink::RecvHalf rx, const char* suffix) : rx_(std::move(rx)), suffix_(suffix) {}

std::optional<base::Result<std::string_view>> FrameBodyReader::take_buffered() {
    const std::size_t held = end_ - begin_;
    if (held < 4) return std::nullopt;
    const std::uint32_t size = decode_size(buffer_.data() + begin_);
    if (auto checked = check_size(size, suffix_); !checked) {
        return base::Result<std::string_view>(std::unexpected(std::move(checked.error())));
    }
    if (held - 4 < size) return std::nullopt;
    const std::string_view body(reinterpret_cast<const char*>(buffer_.data() + begin_ + 4), size);
    begin_ += 4 + std::size_t{size};
    return body;
}

void FrameBodyReader::make_room() {
    const std::size_t held = end_ - begin_;
    std::size_t want = kReadChunk;
    if (held >= 4) {
        // A frame larger than the chunk: the buffer grows with what arrives, at most the
        // read-ahead beyond it.
        const std::size_t frame = 4 + std::size_t{decode_size(buffer_.data() + begin_)};
        want = std::max(want, std::min(frame, held + kReadAhead));
    } else if (buffer_.size() > kReadChunk) {
        // What a large frame needed is given back once it has been handed out.
        std::vector<std::byte> smaller(kReadChunk);
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), smaller.begin());
        buffer_ = std::move(smaller);
        begin_ = 0;
        end_ = held;
    }
    if (begin_ > 0 && buffer_.size() - end_ < want - held) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        begin_ = 0;
        end_ = held;
    }
    if (buffer_.size() < want) buffer_.resize(want);
}

bool FrameBodyReader::poll_body(const rt::Waker& waker, base::Result<std::string_view>& out) {
    for (;;) {
        if (!reading_) {
            if (auto ready = take_buffered()) {
                out = std::move(*ready);
                return true;
            }
            make_room();
            reading_.emplace(rx_.read(std::span<std::byte>(buffer_).subspan(end_)));
        }
        if (!reading_->poll(waker)) return false;
        auto n = reading_->take();
        reading_.reset();
        if (!n) {
            out = std::unexpected(std::move(n.error()));
            return true;
        }
        if (*n == 0) {
            out = std::unexpected(end_of_stream());
            return true;
        }
        end_ += *n;
    }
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

bool WriteAllFuture::poll(const rt::Waker& waker) {
    while (!rest_.empty()) {
        if (!writing_) writing_.emplace(tx_.write(rest_));
        if (!writing_->poll(waker)) return false;
        auto n = writing_->take();
        writing_.reset();
        if (!n) {
            result_ = std::unexpected(std::move(n.error()));
            return true;
        }
        rest_ = rest_.subspan(*n);
    }
    return true;
}

rt::Task<base::Status> write_frames(pipelink::SendHalf tx, std::string frames) {
    auto writing = WriteAllFuture(std::move(tx), std::as_bytes(std::span(frames.data(), frames.size())));
    co_return co_await writing;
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
