#pragma once

// Multi-producer, single-consumer channels: bounded (senders wait for room, in the order
// they started waiting) and unbounded.
//
// - The channel closes for the receiver once every sender (and every unused Permit) is
//   gone; the receiver still gets what was queued before, then std::nullopt.
// - When the receiver is dropped or closed, sends fail and hand the value back. A Permit
//   taken before close() still delivers its value: the receiver reports the end only once
//   every such permit is used or dropped.
// - try_send tells Full from Closed.
// - Every operation has a blocking form for plain threads (blocking_send, blocking_recv),
//   which is fatal on a thread that drives a runtime.

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/rt/detail/wait_list.hpp>
#include <quenda/rt/future.hpp>

namespace quenda::rt::mpsc {

// The receiver is gone; the value comes back.
template <class T>
struct SendError {
    T value;
    [[nodiscard]] base::Error to_error() const { return base::Error("channel closed"); }
};

template <class T>
struct TrySendError {
    enum class Kind { Full, Closed };
    Kind kind;
    T value;
    [[nodiscard]] bool is_full() const { return kind == Kind::Full; }
    [[nodiscard]] bool is_closed() const { return kind == Kind::Closed; }
    [[nodiscard]] base::Error to_error() const {
        return base::Error(kind == Kind::Full ? "no available capacity" : "channel closed");
    }
};

enum class TryRecvError {
    Empty,         // nothing queued; senders remain
    Disconnected,  // nothing queued and every sender is gone (or the receiver was closed)
};

// The receiver is gone (reserve).
struct ChannelClosed {
    [[nodiscard]] base::Error to_error() const { return base::Error("channel closed"); }
};

enum class TryReserveError { Full, Closed };

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;
template <class T>
class Permit;

namespace detail {

struct SendNode : rt::detail::WaitNode {
    bool granted = false;
};

template <class T>
struct Chan {
    explicit Chan(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t reserved = 0;  // slots held by permits and by granted waiting senders
    std::size_t senders = 1;   // sender handles and unused permits
    bool rx_closed = false;    // close() or the receiver dropped: no new sends
    bool rx_dropped = false;   // the receiver is gone: nothing can be received any more
    Waker rx_waker;
    rt::detail::WaitList send_waiters;

    [[nodiscard]] std::size_t available() const { return capacity - queue.size() - reserved; }

    // Nothing more can be queued: every sender is gone, or the receiver was closed and no
    // slot is still held by a permit (or by a granted sender that will now fail).
    [[nodiscard]] bool finished_locked() const { return senders == 0 || (rx_closed && reserved == 0); }

    // Gives back a held slot. After close() the last slot given back ends the channel for the
    // receiver: returns its waker then. Under the lock.
    [[nodiscard]] Waker release_reserved_locked() {
        --reserved;
        if (rx_closed) return reserved == 0 ? std::move(rx_waker) : Waker();
        grant_locked();
        return {};
    }

    // Grants freed slots to waiting senders in arrival order. Under the lock.
    void grant_locked() {
        while (available() > 0 && !send_waiters.empty()) {
            auto* node = static_cast<SendNode*>(send_waiters.front());
            Waker waker = std::move(node->waker);
            node->granted = true;
            ++reserved;
            send_waiters.remove(*node);
            waker.wake();
        }
    }

    enum class Acquire { Acquired, Pending, Closed };

    // One poll of a slot acquisition; on Acquired the slot is counted in `reserved`.
    Acquire poll_acquire_locked(SendNode& node, const Waker& waker) {
        if (rx_closed) {
            if (node.granted) {
                node.granted = false;
                release_reserved_locked().wake();
            }
            return Acquire::Closed;
        }
        if (node.granted) {
            node.granted = false;
            return Acquire::Acquired;
        }
        if (!node.is_linked()) {
            if (send_waiters.empty() && available() > 0) {
                ++reserved;
                return Acquire::Acquired;
            }
            send_waiters.push_back(node);
        }
        register_waker(node.waker, waker);
        return Acquire::Pending;
    }

    // Drops a pending acquisition (its future was destroyed before completing).
    void cancel_acquire(SendNode& node) {
        Waker rx;
        {
            std::lock_guard lock(mutex);
            if (node.is_linked()) {
                send_waiters.remove(node);
            } else if (node.granted) {
                node.granted = false;
                rx = release_reserved_locked();
            }
        }
        rx.wake();
    }

    // Turns a held slot into a queued value; returns the receiver's waker to wake.
    Waker push_reserved_locked(T&& value) {
        --reserved;
        queue.push_back(std::move(value));
        return std::move(rx_waker);
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        Waker w;
        {
            std::lock_guard lock(mutex);
            if (--senders == 0) w = std::move(rx_waker);
        }
        w.wake();
    }
    void close_rx() {
        std::lock_guard lock(mutex);
        rx_closed = true;
        send_waiters.wake_all();
    }
};

template <class T>
class ReserveFuture;

}  // namespace detail

// Waits for room, then queues the value. Yields std::expected<void, SendError<T>>.
template <class T>
class SendFuture : public FutureBase<SendFuture<T>> {
public:
    SendFuture(std::shared_ptr<detail::Chan<T>> chan, T value) : chan_(std::move(chan)), value_(std::move(value)) {}
    SendFuture(SendFuture&& other) noexcept : chan_(std::move(other.chan_)), value_(std::move(other.value_)) {}
    SendFuture& operator=(SendFuture&&) = delete;
    ~SendFuture() {
        if (chan_ && !done_) chan_->cancel_acquire(node_);
    }

    bool poll(const Waker& waker) {
        Waker rx;
        {
            std::lock_guard lock(chan_->mutex);
            switch (chan_->poll_acquire_locked(node_, waker)) {
                case detail::Chan<T>::Acquire::Pending: return false;
                case detail::Chan<T>::Acquire::Closed: closed_ = true; break;
                case detail::Chan<T>::Acquire::Acquired: rx = chan_->push_reserved_locked(std::move(*value_)); break;
            }
            done_ = true;
        }
        rx.wake();
        return true;
    }
    std::expected<void, SendError<T>> take() {
        if (closed_) return std::unexpected(SendError<T>{std::move(*value_)});
        return {};
    }

private:
    std::shared_ptr<detail::Chan<T>> chan_;
    std::optional<T> value_;
    detail::SendNode node_;
    bool done_ = false;
    bool closed_ = false;
};

// A reserved slot of a bounded channel: sending through it never waits. Dropping it unused
// gives the slot back. While it lives it keeps the channel open like a sender.
template <class T>
class Permit {
public:
    Permit(Permit&& other) noexcept : chan_(std::move(other.chan_)) {}
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            release();
            chan_ = std::move(other.chan_);
        }
        return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Queues the value in the reserved slot, also after the receiver's close(). If the
    // receiver has been dropped meanwhile the value is dropped.
    void send(T value) && {
        auto chan = std::move(chan_);
        Waker rx;
        {
            std::lock_guard lock(chan->mutex);
            if (chan->rx_dropped) {
                --chan->reserved;
            } else {
                rx = chan->push_reserved_locked(std::move(value));
            }
        }
        rx.wake();
        chan->drop_sender();
    }

private:
    friend class Sender<T>;
    friend class detail::ReserveFuture<T>;
    explicit Permit(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}

    void release() {
        if (!chan_) return;
        auto chan = std::move(chan_);
        Waker rx;
        {
            std::lock_guard lock(chan->mutex);
            rx = chan->release_reserved_locked();
        }
        rx.wake();
        chan->drop_sender();
    }

    std::shared_ptr<detail::Chan<T>> chan_;
};

namespace detail {

// Waits for a slot. Yields std::expected<Permit<T>, ChannelClosed>.
template <class T>
class ReserveFuture : public FutureBase<ReserveFuture<T>> {
public:
    explicit ReserveFuture(std::shared_ptr<Chan<T>> chan) : chan_(std::move(chan)) {}
    ReserveFuture(ReserveFuture&& other) noexcept : chan_(std::move(other.chan_)) {}
    ReserveFuture& operator=(ReserveFuture&&) = delete;
    ~ReserveFuture() {
        if (chan_ && !done_) chan_->cancel_acquire(node_);
    }

    bool poll(const Waker& waker) {
        std::lock_guard lock(chan_->mutex);
        switch (chan_->poll_acquire_locked(node_, waker)) {
            case Chan<T>::Acquire::Pending: return false;
            case Chan<T>::Acquire::Closed: closed_ = true; break;
            case Chan<T>::Acquire::Acquired: ++chan_->senders; break;
        }
        done_ = true;
        return true;
    }
    std::expected<Permit<T>, ChannelClosed> take() {
        if (closed_) return std::unexpected(ChannelClosed{});
        return Permit<T>(chan_);
    }

private:
    std::shared_ptr<Chan<T>> chan_;
    SendNode node_;
    bool done_ = false;
    bool closed_ = false;
};

}  // namespace detail

// The sending half of a bounded channel. Copies are further senders of the same channel.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : chan_(other.chan_) {
        if (chan_) chan_->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            chan_ = std::move(other.chan_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // Waits for room, then queues. Yields std::expected<void, SendError<T>>.
    [[nodiscard]] SendFuture<T> send(T value) const { return SendFuture<T>(chan_, std::move(value)); }

    std::expected<void, TrySendError<T>> try_send(T value) const {
        Waker rx;
        {
            std::lock_guard lock(chan_->mutex);
            if (chan_->rx_closed) {
                return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
            }
            if (chan_->available() == 0 || !chan_->send_waiters.empty()) {
                return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
            }
            ++chan_->reserved;
            rx = chan_->push_reserved_locked(std::move(value));
        }
        rx.wake();
        return {};
    }

    // Waits on a plain thread for room (fatal on a runtime thread).
    std::expected<void, SendError<T>> blocking_send(T value) const { return blocking_wait(send(std::move(value))); }

    // Waits for a slot; the Permit then sends without waiting.
    [[nodiscard]] detail::ReserveFuture<T> reserve() const { return detail::ReserveFuture<T>(chan_); }
    std::expected<Permit<T>, TryReserveError> try_reserve() const {
        std::lock_guard lock(chan_->mutex);
        if (chan_->rx_closed) return std::unexpected(TryReserveError::Closed);
        if (chan_->available() == 0 || !chan_->send_waiters.empty()) return std::unexpected(TryReserveError::Full);
        ++chan_->reserved;
        ++chan_->senders;
        return Permit<T>(chan_);
    }

    // Whether the receiver is gone or closed.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(chan_->mutex);
        return chan_->rx_closed;
    }
    // Free slots right now.
    [[nodiscard]] std::size_t capacity() const {
        std::lock_guard lock(chan_->mutex);
        return chan_->available();
    }
    [[nodiscard]] std::size_t max_capacity() const { return chan_->capacity; }
    [[nodiscard]] bool same_channel(const Sender& other) const { return chan_ == other.chan_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}
    void drop() {
        if (chan_) std::exchange(chan_, nullptr)->drop_sender();
    }

    std::shared_ptr<detail::Chan<T>> chan_;
};

// The sending half of an unbounded channel: send never waits.
template <class T>
class UnboundedSender {
public:
    UnboundedSender(const UnboundedSender& other) : chan_(other.chan_) {
        if (chan_) chan_->add_sender();
    }
    UnboundedSender(UnboundedSender&& other) noexcept = default;
    UnboundedSender& operator=(const UnboundedSender& other) {
        if (this != &other) *this = UnboundedSender(other);
        return *this;
    }
    UnboundedSender& operator=(UnboundedSender&& other) noexcept {
        if (this != &other) {
            drop();
            chan_ = std::move(other.chan_);
        }
        return *this;
    }
    ~UnboundedSender() { drop(); }

    std::expected<void, SendError<T>> send(T value) const {
        Waker rx;
        {
            std::lock_guard lock(chan_->mutex);
            if (chan_->rx_closed) return std::unexpected(SendError<T>{std::move(value)});
            chan_->queue.push_back(std::move(value));
            rx = std::move(chan_->rx_waker);
        }
        rx.wake();
        return {};
    }
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(chan_->mutex);
        return chan_->rx_closed;
    }
    [[nodiscard]] bool same_channel(const UnboundedSender& other) const { return chan_ == other.chan_; }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit UnboundedSender(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}
    void drop() {
        if (chan_) std::exchange(chan_, nullptr)->drop_sender();
    }

    std::shared_ptr<detail::Chan<T>> chan_;
};

// Waits for the next value. Yields std::optional<T>: std::nullopt once the channel is closed
// and empty.
template <class T>
class RecvFuture : public FutureBase<RecvFuture<T>> {
public:
    explicit RecvFuture(detail::Chan<T>* chan) : chan_(chan) {}

    bool poll(const Waker& waker) {
        std::lock_guard lock(chan_->mutex);
        if (!chan_->queue.empty()) {
            value_.emplace(std::move(chan_->queue.front()));
            chan_->queue.pop_front();
            chan_->grant_locked();
            return true;
        }
        if (chan_->finished_locked()) return true;
        register_waker(chan_->rx_waker, waker);
        return false;
    }
    std::optional<T> take() { return std::move(value_); }

private:
    detail::Chan<T>* chan_;
    std::optional<T> value_;
};

// The receiving half of a channel (bounded or unbounded). Move-only.
template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            chan_ = std::move(other.chan_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The receiver must outlive the future.
    [[nodiscard]] RecvFuture<T> recv() { return RecvFuture<T>(chan_.get()); }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(chan_->mutex);
        if (!chan_->queue.empty()) {
            T value = std::move(chan_->queue.front());
            chan_->queue.pop_front();
            chan_->grant_locked();
            return value;
        }
        if (chan_->finished_locked()) return std::unexpected(TryRecvError::Disconnected);
        return std::unexpected(TryRecvError::Empty);
    }

    // Waits on a plain thread (fatal on a runtime thread).
    std::optional<T> blocking_recv() { return blocking_wait(recv()); }

    // Refuses further sends; what is queued can still be received.
    void close() { chan_->close_rx(); }

    [[nodiscard]] std::size_t len() const {
        std::lock_guard lock(chan_->mutex);
        return chan_->queue.size();
    }
    [[nodiscard]] bool is_empty() const { return len() == 0; }
    // Whether no new sends are accepted: every sender is gone or the receiver was closed.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(chan_->mutex);
        return chan_->senders == 0 || chan_->rx_closed;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}

    void drop() {
        if (!chan_) return;
        auto chan = std::move(chan_);
        std::deque<T> left;
        {
            std::lock_guard lock(chan->mutex);
            chan->rx_closed = true;
            chan->rx_dropped = true;
            chan->send_waiters.wake_all();
            chan->rx_waker.reset();
            left.swap(chan->queue);
        }
        // Queued values are destroyed outside the lock: their destructors may use channels.
    }

    std::shared_ptr<detail::Chan<T>> chan_;
};

// A bounded channel holding at most `capacity` values; capacity 0 is a fatal error.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) base::fatal("mpsc bounded channel requires buffer > 0");
    auto chan = std::make_shared<detail::Chan<T>>(capacity);
    return {Sender<T>(chan), Receiver<T>(chan)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto chan = std::make_shared<detail::Chan<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(chan), Receiver<T>(chan)};
}

}  // namespace quenda::rt::mpsc
