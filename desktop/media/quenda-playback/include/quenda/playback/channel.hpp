#pragma once

// The bounded channels on which sources hand frames and samples to a playback session. The
// receiver keeps one message of look-ahead, so the session can inspect the next message (its
// request id, its time) and leave it where it is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/sample/audio.hpp>
#include <quenda/sample/video.hpp>

namespace quenda::playback {

// Whatever a source attaches to a frame; passed through to the frame's event untouched.
using FrameMetadata = std::shared_ptr<const void>;

struct VideoFrameMessage {
    struct Sample {
        std::uint32_t request_id = 0;
        sample::VideoSampleRef sample;
        FrameMetadata metadata;
    };
    struct EndOfStream {
        std::uint32_t request_id = 0;
    };
    std::variant<Sample, EndOfStream> value;

    [[nodiscard]] std::uint32_t request_id() const {
        return std::visit([](const auto& m) { return m.request_id; }, value);
    }
};

struct AudioSampleMessage {
    struct Sample {
        std::uint32_t request_id = 0;
        sample::AudioSampleRef sample;
    };
    struct EndOfStream {
        std::uint32_t request_id = 0;
    };
    std::variant<Sample, EndOfStream> value;

    [[nodiscard]] std::uint32_t request_id() const {
        return std::visit([](const auto& m) { return m.request_id; }, value);
    }
};

namespace channel {

inline constexpr const char* kDisconnected = "channel disconnected";

inline base::Error send_error(const char* cause) {
    return base::Error(std::string("failed to send value on channel: ") + cause);
}

template <class T>
class Sender;

template <class T>
rt::Task<base::Status> send_on(Sender<T> sender, T value);

template <class T>
class Sender {
public:
    explicit Sender(rt::mpsc::Sender<T> inner) : inner_(std::move(inner)) {}

    // Waits while the channel is full.
    [[nodiscard]] rt::Task<base::Status> send(T value) const { return send_on(*this, std::move(value)); }
    // Never waits; the value is dropped when it cannot go.
    base::Status try_send(T value) const {
        auto sent = inner_.try_send(std::move(value));
        if (sent) return {};
        return std::unexpected(send_error(sent.error().is_full() ? "no available capacity" : "channel closed"));
    }
    // For plain threads: waits while the channel is full.
    base::Status blocking_send(T value) const {
        if (inner_.blocking_send(std::move(value))) return {};
        return std::unexpected(send_error("channel closed"));
    }
    // Free slots.
    [[nodiscard]] std::size_t capacity() const { return inner_.capacity(); }
    [[nodiscard]] bool is_closed() const { return inner_.is_closed(); }
    [[nodiscard]] const rt::mpsc::Sender<T>& inner() const { return inner_; }

private:
    rt::mpsc::Sender<T> inner_;
};

template <class T>
rt::Task<base::Status> send_on(Sender<T> sender, T value) {
    auto sent = co_await sender.inner().send(std::move(value));
    if (!sent) co_return std::unexpected(send_error("channel closed"));
    co_return base::Status{};
}

template <class T>
class Receiver {
public:
    explicit Receiver(rt::mpsc::Receiver<T> inner) : inner_(std::move(inner)) {}

    // A copy of the next message, left in place; none when nothing waits.
    base::Result<std::optional<T>> peek() {
        if (!look_ahead_) {
            auto got = inner_.try_recv();
            if (!got) {
                if (got.error() == rt::mpsc::TryRecvError::Disconnected) return base::fail(kDisconnected);
                return std::optional<T>{};
            }
            look_ahead_.emplace(std::move(*got));
        }
        return std::optional<T>(*look_ahead_);
    }

    // The next message, consumed; none when nothing waits.
    std::optional<T> take() {
        if (look_ahead_) return std::exchange(look_ahead_, std::nullopt);
        auto got = inner_.try_recv();
        if (!got) return std::nullopt;
        return std::optional<T>(std::move(*got));
    }

    // Drops waiting messages up to the first of `request_id`, which stays next.
    base::Status skip_until(std::uint32_t request_id) {
        for (;;) {
            auto next = peek();
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next || (*next)->request_id() == request_id) return {};
            take();
        }
    }

    // Everything waiting, in order; when every sender has gone the messages are dropped
    // and the channel reports its end instead.
    base::Result<std::vector<T>> drain() {
        std::vector<T> out;
        if (look_ahead_) out.push_back(std::move(*std::exchange(look_ahead_, std::nullopt)));
        for (;;) {
            auto got = inner_.try_recv();
            if (got) {
                out.push_back(std::move(*got));
                continue;
            }
            if (got.error() == rt::mpsc::TryRecvError::Disconnected) return base::fail(kDisconnected);
            return out;
        }
    }

    // Messages waiting in the channel plus the one held back.
    [[nodiscard]] std::size_t buffered() const { return inner_.len() + (look_ahead_ ? 1 : 0); }

private:
    rt::mpsc::Receiver<T> inner_;
    std::optional<T> look_ahead_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) base::fatal("mpsc bounded channel requires buffer > 0");
    auto [tx, rx] = rt::mpsc::channel<T>(capacity);
    return {Sender<T>(std::move(tx)), Receiver<T>(std::move(rx))};
}

}  // namespace channel
}  // namespace quenda::playback
