#pragma once

// The future of one native dialog. Every dialog runs on a thread of its own, started for
// that dialog and detached at once; the caller gets a ThreadFuture at once and awaits it on
// the runtime without blocking.
//
// The future and the dialog thread share one state with two parts, each behind its own
// lock: the result slot (empty until the thread has stored the answer) and the waker slot
// (the latest waker of the polling task). The thread holds the result lock for the whole
// dialog, so a poll that finds it busy only registers its waker and never waits for the
// user. Lock order: result lock before waker lock; the thread releases the result lock
// before it takes the waker lock.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <quenda/rt/future.hpp>

namespace quenda::dialog {

namespace detail {

template <class T>
struct DialogState {
    std::mutex result_lock;
    std::optional<T> result;
    std::mutex waker_lock;
    rt::Waker waker;
};

// Starts a detached thread with the default stack size running `body`; a thread that
// cannot be created is fatal to the caller ("failed to spawn thread" and the system's error).
void spawn_detached(std::move_only_function<void()> body);

// Runs `job` with fatal errors turned into exceptions, so that a programming error on the
// dialog thread still gives the caller an answer. False when the job did not complete.
bool run_guarded(const std::function<void()>& job);

}  // namespace detail

// T is the operation's answer; a default-constructed T is its empty answer (no path, or
// Cancel for a message), given when the job fails.
template <class T>
class ThreadFuture : public rt::FutureBase<ThreadFuture<T>> {
public:
    using Job = std::move_only_function<T()>;

    // Creates the shared state, starts the dialog thread with the job and returns at once.
    static ThreadFuture start(Job job) {
        auto state = std::make_shared<detail::DialogState<T>>();
        detail::spawn_detached([state, job = std::move(job)]() mutable {
            run_dialog_thread(std::move(state), std::move(job));
        });
        return ThreadFuture(std::move(state));
    }

    // Pending (the waker registered, replacing an earlier one) or ready with the answer.
    bool poll(const rt::Waker& waker) {
        return poll_with(waker, [] {});
    }

    // poll with `after_busy` run between a failed attempt at the result lock and the
    // registration of the waker: the seam where a test forces the dialog thread to finish
    // in between.
    template <class Probe>
    bool poll_with(const rt::Waker& waker, Probe&& after_busy) {
        if (answer_) return true;
        auto& state = *state_;
        std::unique_lock result(state.result_lock, std::try_to_lock);
        if (!result.owns_lock()) {
            after_busy();
            register_waker(waker);
            // The thread may have stored its answer and emptied the waker slot between the
            // attempt and the registration; nobody would wake this task then. Look once
            // more, without waiting: a busy lock means the thread has yet to take the waker.
            std::unique_lock again(state.result_lock, std::try_to_lock);
            if (!again.owns_lock()) return false;
            return take_result();
        }
        if (take_result()) return true;
        register_waker(waker);
        return false;
    }

    T take() { return std::move(*answer_); }

    // Whether the dialog thread has let go of the shared state (it has answered and woken).
    [[nodiscard]] bool thread_finished() const { return state_.use_count() == 1; }

private:
    explicit ThreadFuture(std::shared_ptr<detail::DialogState<T>> state) : state_(std::move(state)) {}

    // Under the result lock.
    bool take_result() {
        if (!state_->result) return false;
        answer_ = std::move(state_->result);
        state_->result.reset();
        return true;
    }

    void register_waker(const rt::Waker& waker) {
        std::lock_guard lock(state_->waker_lock);
        state_->waker = waker;
    }

    static void run_dialog_thread(std::shared_ptr<detail::DialogState<T>> state, Job job) {
        {
            std::lock_guard result(state->result_lock);
            std::optional<T> answer;
            if (!detail::run_guarded([&] { answer.emplace(job()); })) answer.emplace();
            state->result = std::move(answer);
        }
        {
            std::lock_guard lock(state->waker_lock);
            const rt::Waker waker = std::exchange(state->waker, rt::Waker());
            waker.wake();
        }
        state.reset();
    }

    std::shared_ptr<detail::DialogState<T>> state_;
    std::optional<T> answer_;
};

}  // namespace quenda::dialog
