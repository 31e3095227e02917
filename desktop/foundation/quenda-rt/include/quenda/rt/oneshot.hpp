#pragma once

// One-shot channel: one value, from one sender to one receiver. A sender dropped without
// sending closes the channel; the receiver then gets RecvError, whose text is
// "channel closed".

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <quenda/base/error.hpp>
#include <quenda/rt/future.hpp>

namespace quenda::rt::oneshot {

struct RecvError {
    [[nodiscard]] base::Error to_error() const { return base::Error("channel closed"); }
    friend bool operator==(RecvError, RecvError) = default;
};

enum class TryRecvError {
    Empty,   // not sent yet; the sender still exists
    Closed,  // the sender is gone without sending, or the value was already taken
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool tx_gone = false;
    bool rx_gone = false;
    Waker rx_waker;
    Waker tx_waker;  // waits for the receiver to go (Sender::closed)
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { drop(); }

    // Hands the value over, or back when the receiver is gone. Consumes the sender.
    std::expected<void, T> send(T value) && {
        auto state = std::move(state_);
        Waker rx;
        {
            std::lock_guard lock(state->mutex);
            state->tx_gone = true;
            if (state->rx_gone) return std::unexpected(std::move(value));
            state->value.emplace(std::move(value));
            rx = std::move(state->rx_waker);
        }
        rx.wake();
        return {};
    }

    // Whether the receiver has been dropped.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->rx_gone;
    }

    // Completes once the receiver is dropped (lets a producer stop work nobody awaits).
    class ClosedFuture : public FutureBase<ClosedFuture> {
    public:
        explicit ClosedFuture(detail::State<T>* state) : state_(state) {}
        bool poll(const Waker& waker) {
            std::lock_guard lock(state_->mutex);
            if (state_->rx_gone) return true;
            register_waker(state_->tx_waker, waker);
            return false;
        }
        void take() {}

    private:
        detail::State<T>* state_;
    };
    [[nodiscard]] ClosedFuture closed() { return ClosedFuture(state_.get()); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    void drop() {
        if (!state_) return;
        auto state = std::move(state_);
        Waker rx;
        {
            std::lock_guard lock(state->mutex);
            state->tx_gone = true;
            rx = std::move(state->rx_waker);
        }
        rx.wake();
    }

    std::shared_ptr<detail::State<T>> state_;
};

// The receiving half; awaiting it (co_await rx, or co_await rx.recv()) yields
// std::expected<T, RecvError>.
template <class T>
class Receiver : public FutureBase<Receiver<T>> {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    bool poll(const Waker& waker) {
        std::lock_guard lock(state_->mutex);
        if (state_->value || state_->tx_gone) return true;
        register_waker(state_->rx_waker, waker);
        return false;
    }
    std::expected<T, RecvError> take() {
        std::lock_guard lock(state_->mutex);
        if (!state_->value) return std::unexpected(RecvError{});
        T value = std::move(*state_->value);
        state_->value.reset();
        return value;
    }

    // The receiver itself is the future; recv() reads better in a select.
    Receiver& recv() { return *this; }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            T value = std::move(*state_->value);
            state_->value.reset();
            return value;
        }
        return std::unexpected(state_->tx_gone ? TryRecvError::Closed : TryRecvError::Empty);
    }

    // Waits on a plain thread (fatal on a runtime thread).
    std::expected<T, RecvError> blocking_recv() { return blocking_wait(*this); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    void drop() {
        if (!state_) return;
        auto state = std::move(state_);
        std::optional<T> left;
        Waker tx;
        {
            std::lock_guard lock(state->mutex);
            state->rx_gone = true;
            left.swap(state->value);
            tx = std::move(state->tx_waker);
        }
        tx.wake();
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quenda::rt::oneshot
