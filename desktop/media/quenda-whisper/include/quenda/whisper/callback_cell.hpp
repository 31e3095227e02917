#pragma once

#include <quenda/base/error.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quenda::whisper {

// One run's callback, shared between the thread that sets it up and the library threads
// that call it. A callback that fails while it is being called leaves the cell poisoned:
// later setters fail and the library gets no more answers from it.
template <class Signature>
class CallbackCell;

template <class R, class... Args>
class CallbackCell<R(Args...)> {
public:
    using Callback = std::function<R(Args...)>;
    // What a call gives back: the callback's answer, or an empty marker for void.
    using Answer = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

    // `what` names the callback in the failure text ("progress", "abort").
    explicit CallbackCell(std::string what) : what_(std::move(what)) {}
    CallbackCell(const CallbackCell&) = delete;
    CallbackCell& operator=(const CallbackCell&) = delete;

    // Waits for the lock, then replaces the stored callback (the old one is released).
    base::Status set(Callback callback) {
        std::unique_lock lock(mutex_);
        if (poisoned_) {
            lock.unlock();
            callback = nullptr;
            return base::fail("failed to lock " + what_ + " callback: PoisonError { .. }");
        }
        std::swap(callback_, callback);
        lock.unlock();
        return {};
    }

    // Calls the stored callback without waiting: nothing when the lock is held elsewhere,
    // the cell is poisoned or empty. The caller decides what a failing callback does after
    // the cell has been poisoned (it ends the process).
    template <class OnFailure>
    std::optional<Answer> try_call(OnFailure on_failure, Args... args) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || poisoned_ || !callback_) return std::nullopt;
        try {
            if constexpr (std::is_void_v<R>) {
                callback_(args...);
                return Answer{};
            } else {
                return callback_(args...);
            }
        } catch (...) {
            poisoned_ = true;
            lock.unlock();
            on_failure();
            return std::nullopt;
        }
    }

    // Marks the cell as left behind by a failed callback.
    void poison() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }

    [[nodiscard]] bool has_callback() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(callback_);
    }

private:
    std::string what_;
    std::mutex mutex_;
    bool poisoned_ = false;
    Callback callback_;
};

}  // namespace quenda::whisper
