#pragma once

// Broadcast channel: every receiver sees every value sent after it subscribed.
//
// - The ring holds the capacity rounded up to a power of two; send never waits and
//   overwrites the oldest value when the ring is full.
// - send returns the number of receivers (an error holding the value when there is none).
// - A receiver that fell behind gets Lagged(n) with the number of values it missed, then
//   resumes at the oldest value the ring still holds.
// - Once the last sender is gone, receivers get what is left, then Closed.
// - A new receiver (Sender::subscribe, Receiver::resubscribe) sees only later values.
// - Each receiver gets a copy of a value except the last one to take it, which gets the
//   value itself (one receiver: no copy at all).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <quenda/base/error.hpp>
#include <quenda/base/fatal.hpp>
#include <quenda/rt/detail/wait_list.hpp>
#include <quenda/rt/future.hpp>

namespace quenda::rt::broadcast {

// No receiver exists; the value comes back.
template <class T>
struct SendError {
    T value;
    [[nodiscard]] base::Error to_error() const { return base::Error("channel closed"); }
};

struct RecvError {
    enum class Kind { Closed, Lagged };
    Kind kind;
    std::uint64_t skipped = 0;  // for Lagged: how many values were missed

    static RecvError closed() { return {Kind::Closed, 0}; }
    static RecvError lagged(std::uint64_t n) { return {Kind::Lagged, n}; }
    [[nodiscard]] bool is_closed() const { return kind == Kind::Closed; }
    [[nodiscard]] bool is_lagged() const { return kind == Kind::Lagged; }
    [[nodiscard]] base::Error to_error() const;
    friend bool operator==(const RecvError&, const RecvError&) = default;
};

struct TryRecvError {
    enum class Kind { Empty, Closed, Lagged };
    Kind kind;
    std::uint64_t skipped = 0;

    [[nodiscard]] bool is_empty() const { return kind == Kind::Empty; }
    [[nodiscard]] bool is_closed() const { return kind == Kind::Closed; }
    [[nodiscard]] bool is_lagged() const { return kind == Kind::Lagged; }
    friend bool operator==(const TryRecvError&, const TryRecvError&) = default;
};

inline base::Error RecvError::to_error() const {
    if (kind == Kind::Closed) return base::Error("channel closed");
    return base::Error("channel lagged by " + std::to_string(skipped));
}

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct Shared {
    explicit Shared(std::size_t cap) : buffer(cap), mask(cap - 1) {}

    // A value with the number of receivers that have yet to take it: those there were when
    // it was sent, less those that took it or were dropped before.
    struct Slot {
        std::optional<T> value;
        std::size_t unread = 0;
    };

    std::mutex mutex;
    std::vector<Slot> buffer;
    const std::uint64_t mask;
    std::uint64_t tail = 0;  // position of the next value to be sent
    std::size_t receivers = 0;
    std::size_t senders = 0;
    bool closed = false;
    rt::detail::WaitList waiters;

    [[nodiscard]] std::uint64_t capacity() const { return mask + 1; }
    [[nodiscard]] std::uint64_t oldest() const { return tail > capacity() ? tail - capacity() : 0; }

    enum class Read { Value, Lagged, Closed, Empty };
    // Under the lock: reads the receiver's next value or tells why there is none.
    Read read_locked(std::uint64_t& next, std::optional<T>& out, std::uint64_t& skipped) {
        if (next < tail) {
            const std::uint64_t first = oldest();
            if (next < first) {
                skipped = first - next;
                next = first;
                return Read::Lagged;
            }
            // Counted off only once the value is out: a copy that throws leaves the slot as it was.
            Slot& slot = buffer[next & mask];
            if (slot.unread == 1) {
                out.emplace(std::move(*slot.value));
                slot.value.reset();
            } else {
                out.emplace(*slot.value);
            }
            --slot.unread;
            ++next;
            return Read::Value;
        }
        return closed ? Read::Closed : Read::Empty;
    }

    // A receiver that is dropped at `next` will take none of the values it has yet to take.
    // Under the lock; the values stay in the ring until overwritten.
    void forget_reader_locked(std::uint64_t next) {
        for (std::uint64_t position = std::max(next, oldest()); position < tail; ++position) --buffer[position & mask].unread;
    }
};

}  // namespace detail

// Waits for the receiver's next value. Yields std::expected<T, RecvError>.
template <class T>
class RecvFuture : public FutureBase<RecvFuture<T>> {
public:
    RecvFuture(detail::Shared<T>* shared, std::uint64_t* next) : shared_(shared), next_(next) {}
    RecvFuture(RecvFuture&& other) noexcept : shared_(other.shared_), next_(other.next_) {}
    RecvFuture& operator=(RecvFuture&&) = delete;
    ~RecvFuture() {
        if (node_.is_linked()) {
            std::lock_guard lock(shared_->mutex);
            shared_->waiters.remove(node_);
        }
    }

    bool poll(const Waker& waker) {
        std::lock_guard lock(shared_->mutex);
        std::uint64_t skipped = 0;
        switch (shared_->read_locked(*next_, value_, skipped)) {
            case detail::Shared<T>::Read::Value: break;
            case detail::Shared<T>::Read::Lagged: error_ = RecvError::lagged(skipped); break;
            case detail::Shared<T>::Read::Closed: error_ = RecvError::closed(); break;
            case detail::Shared<T>::Read::Empty:
                register_waker(node_.waker, waker);
                if (!node_.is_linked()) shared_->waiters.push_back(node_);
                return false;
        }
        shared_->waiters.remove(node_);
        return true;
    }
    std::expected<T, RecvError> take() {
        if (error_) return std::unexpected(*error_);
        return std::move(*value_);
    }

private:
    detail::Shared<T>* shared_;
    std::uint64_t* next_;
    rt::detail::WaitNode node_;
    std::optional<T> value_;
    std::optional<RecvError> error_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            shared_ = std::move(other.shared_);
            next_ = other.next_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The receiver must outlive the future; one recv at a time per receiver.
    [[nodiscard]] RecvFuture<T> recv() { return RecvFuture<T>(shared_.get(), &next_); }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(shared_->mutex);
        std::optional<T> value;
        std::uint64_t skipped = 0;
        switch (shared_->read_locked(next_, value, skipped)) {
            case detail::Shared<T>::Read::Value: return std::move(*value);
            case detail::Shared<T>::Read::Lagged: return std::unexpected(TryRecvError{TryRecvError::Kind::Lagged, skipped});
            case detail::Shared<T>::Read::Closed: return std::unexpected(TryRecvError{TryRecvError::Kind::Closed, 0});
            case detail::Shared<T>::Read::Empty: break;
        }
        return std::unexpected(TryRecvError{TryRecvError::Kind::Empty, 0});
    }

    // The values waiting, `most` at the most, taken under one lock: appended to `out`, and their
    // number returned. try_recv's error when none is taken (a lag is told only before any value);
    // a `most` of 0 takes nothing and returns 0. Should a copy or move throw, the values taken
    // before it stay in `out`.
    std::expected<std::size_t, TryRecvError> try_recv_many(std::vector<T>& out, std::size_t most) {
        std::lock_guard lock(shared_->mutex);
        // Room for what this call can take, so that no value counted off its slot is then lost
        // to a reallocation; a lagging receiver takes nothing this time.
        if (next_ >= shared_->oldest() && next_ < shared_->tail)
            out.reserve(out.size() + std::min<std::uint64_t>(most, shared_->tail - next_));
        std::size_t taken = 0;
        std::optional<T> value;
        while (taken < most) {
            std::uint64_t skipped = 0;
            switch (shared_->read_locked(next_, value, skipped)) {
                case detail::Shared<T>::Read::Value:
                    out.push_back(std::move(*value));  // room reserved above
                    value.reset();
                    ++taken;
                    continue;
                case detail::Shared<T>::Read::Lagged:
                    return std::unexpected(TryRecvError{TryRecvError::Kind::Lagged, skipped});
                case detail::Shared<T>::Read::Closed:
                    if (taken == 0) return std::unexpected(TryRecvError{TryRecvError::Kind::Closed, 0});
                    return taken;
                case detail::Shared<T>::Read::Empty:
                    if (taken == 0) return std::unexpected(TryRecvError{TryRecvError::Kind::Empty, 0});
                    return taken;
            }
        }
        return taken;
    }

    // Waits on a plain thread (fatal on a runtime thread).
    std::expected<T, RecvError> blocking_recv() { return blocking_wait(recv()); }

    // Values sent and not yet received by this receiver (larger than the ring when it lags).
    [[nodiscard]] std::uint64_t len() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->tail - next_;
    }
    [[nodiscard]] bool is_empty() const { return len() == 0; }

    // A new receiver of the same channel that sees only values sent from now on.
    [[nodiscard]] Receiver resubscribe() const {
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        return Receiver(shared_, shared_->tail);
    }

private:
    friend class Sender<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t next)
        : shared_(std::move(shared)), next_(next) {}
    void drop() {
        if (!shared_) return;
        auto shared = std::move(shared_);
        std::lock_guard lock(shared->mutex);
        shared->forget_reader_locked(next_);
        --shared->receivers;
    }

    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t next_ = 0;
};

template <class T>
class Sender {
public:
    Sender(const Sender& other) : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // Never waits. Returns how many receivers will see the value.
    std::expected<std::size_t, SendError<T>> send(T value) const {
        // Both outlive the lock: the overwritten value is destroyed, and the waiting receivers
        // woken, once it is released.
        std::optional<T> overwritten;
        rt::detail::WakeBatch woken;
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
        auto& slot = shared_->buffer[shared_->tail & shared_->mask];
        overwritten.swap(slot.value);
        slot.value.emplace(std::move(value));
        slot.unread = shared_->receivers;
        ++shared_->tail;
        shared_->waiters.take_all(woken);
        return shared_->receivers;
    }

    [[nodiscard]] Receiver<T> subscribe() const {
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        return Receiver<T>(shared_, shared_->tail);
    }
    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }
    // Values held by the ring right now.
    [[nodiscard]] std::size_t len() const {
        std::lock_guard lock(shared_->mutex);
        return static_cast<std::size_t>(shared_->tail - shared_->oldest());
    }
    [[nodiscard]] bool same_channel(const Sender& other) const { return shared_ == other.shared_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    void drop() {
        if (!shared_) return;
        auto shared = std::move(shared_);
        rt::detail::WakeBatch woken;  // woken once the lock is released
        std::lock_guard lock(shared->mutex);
        if (--shared->senders == 0) {
            shared->closed = true;
            shared->waiters.take_all(woken);
        }
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// A channel whose ring holds `capacity` rounded up to a power of two; 0 is a fatal error.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) base::fatal("broadcast channel capacity cannot be zero");
    if (capacity > (std::size_t{1} << (sizeof(std::size_t) * 8 - 2))) base::fatal("broadcast channel capacity too large");
    auto shared = std::make_shared<detail::Shared<T>>(std::bit_ceil(capacity));
    shared->senders = 1;
    shared->receivers = 1;
    return {Sender<T>(shared), Receiver<T>(shared, 0)};
}

}  // namespace quenda::rt::broadcast
