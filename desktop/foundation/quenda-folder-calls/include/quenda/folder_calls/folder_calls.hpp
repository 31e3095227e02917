#pragma once

// Calls about a user's folder (its metadata, its listing, a folder made in it), each bounded: a
// drive that stops answering holds the request about it for the bound and then fails it, naming
// the folder, and holds nothing else. The bound is a timer of the runtime's clock, never the
// stuck thread's own wait, so a call that never returns still ends its request on time.
//
// A call runs on a thread of this component's own (an idle one reused, else a new one), never on
// a runtime's worker or blocking pool: a call the drive never answers keeps its thread for good,
// and neither a runtime's release nor the process's end waits for it (the thread is detached and
// owns what it uses).
//
// One thread per folder that does not answer. A call is about a folder and whatever lies below
// it, as spelled (compared component by component, without resolving links):
// - while an earlier call about the same folder or one containing it is under way and within its
//   bound, a new call starts no thread: it waits for that call's end (within its own bound);
// - once that earlier call has run past its bound without returning, the folder is unanswered: a
//   call about it or below it fails at once with "The drive did not answer: <that folder>";
// - a call about a folder that merely contains an unanswered one is made: the container is often
//   another drive (a mount point lies in a folder of another drive), and a healthy folder is
//   never named as not answering;
// - past kUnansweredFolderLimit unanswered folders, a call about any other folder fails at once
//   with "Too many drives do not answer", which names no folder;
// - a call that returns late gives its thread back, and its folder is tried again at the next
//   request.

#include <quenda/base/error.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/join.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/time.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quenda::folder_calls {

inline constexpr std::chrono::seconds kAnswerBound{5};
// Folders whose call ran past its bound and has not returned: each keeps a thread for as long as
// its drive holds the call. Past this many, no new call starts.
inline constexpr std::size_t kUnansweredFolderLimit = 16;

// "The drive did not answer: <folder>", of the kind is_unanswered() tells.
[[nodiscard]] base::Error did_not_answer(const std::filesystem::path& folder);
// "Too many drives do not answer", of the kind is_refused_for_unanswered() tells.
[[nodiscard]] base::Error too_many_unanswered();

// Whether the error (or the one it wraps) is a drive's that did not answer within the bound.
[[nodiscard]] bool is_unanswered(const base::Error& error);
// Whether the error (or the one it wraps) is a call refused because too many drives do not answer.
[[nodiscard]] bool is_refused_for_unanswered(const base::Error& error);

// The requests' waits for a folder's answer under way now: a test that moves the runtime's clock
// waits for none, so that it times out only the folders it means to.
[[nodiscard]] std::size_t answers_awaited();

// The folders unanswered now (tests).
[[nodiscard]] std::size_t unanswered_folders();
// Those folders, each once: what a quit held by them names.
[[nodiscard]] std::vector<std::filesystem::path> unanswered_folder_list();

namespace detail {

struct Entry;

// A call's (or a bounded work's) mark on its folder, from its start until it ends: released when
// the call returns, whether it returned in time, late, or threw.
class Place {
public:
    Place() = default;
    explicit Place(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept {
        if (this != &other) {
            release();
            entry_ = std::move(other.entry_);
        }
        return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

    void release() noexcept;
    [[nodiscard]] const std::shared_ptr<Entry>& entry() const { return entry_; }

private:
    std::shared_ptr<Entry> entry_;
};

// The mark's folder has run past its bound (nothing once the call has returned).
void mark_unanswered(const std::shared_ptr<Entry>& entry) noexcept;

// A call's turn at its folder: ready with a place once no earlier call about the folder (or one
// containing it) is under way, or with the refusal when that folder does not answer or too many
// do not.
class Turn : public rt::FutureBase<Turn> {
public:
    explicit Turn(std::filesystem::path folder) : folder_(std::move(folder)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool poll(const rt::Waker& waker);
    base::Result<Place> take() { return std::move(*outcome_); }
    // The bound ran out while the turn waited: the answer names the folder whose call has held it
    // that long, which is then unanswered.
    [[nodiscard]] base::Error gave_up();

private:
    std::filesystem::path folder_;
    std::weak_ptr<Entry> behind_;
    std::optional<base::Result<Place>> outcome_;
};

// A bounded work's place: refused at once when its folder does not answer; it waits for no
// other call.
[[nodiscard]] base::Result<Place> admit_work(const std::filesystem::path& folder);

// Runs `job` on a thread of the folder calls' own; the job has not run when this fails.
[[nodiscard]] base::Status run_on_own_thread(std::move_only_function<void()> job);

// Counts the waits for a folder's answer from before the bound is armed until they have ended.
void enter_answer_wait();
void leave_answer_wait();
struct AnswerWait {
    AnswerWait() { enter_answer_wait(); }
    ~AnswerWait() { leave_answer_wait(); }
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;
};

// "background task failed", with the exception's text logged.
[[nodiscard]] base::Error call_threw(const std::filesystem::path& folder, std::exception_ptr thrown);

// Where the call's thread leaves its answer for the awaiting task; an answer the task no longer
// takes (its bound ran out, or it was dropped) goes back to the thread.
template <class T>
struct AnswerState {
    std::mutex mutex;
    std::optional<base::Result<T>> value;
    bool abandoned = false;
    rt::Waker waker;
};

// The thread's side: hands the answer over, or back when nobody takes it any more.
template <class T>
std::optional<base::Result<T>> deliver(AnswerState<T>& state, base::Result<T> value) {
    rt::Waker waker;
    {
        const std::lock_guard lock(state.mutex);
        if (state.abandoned) return value;
        state.value.emplace(std::move(value));
        waker = std::move(state.waker);
    }
    waker.wake();
    return std::nullopt;
}

// The task's side.
template <class T>
class Answer : public rt::FutureBase<Answer<T>> {
public:
    explicit Answer(std::shared_ptr<AnswerState<T>> state) : state_(std::move(state)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() { (void)abandon(); }

    bool poll(const rt::Waker& waker) {
        const std::lock_guard lock(state_->mutex);
        if (state_->value) return true;
        rt::register_waker(state_->waker, waker);
        return false;
    }
    base::Result<T> take() {
        const std::lock_guard lock(state_->mutex);
        base::Result<T> value = std::move(*state_->value);
        state_->value.reset();
        return value;
    }
    // From now on the answer goes back to the thread; one handed over already is taken.
    std::optional<base::Result<T>> abandon() {
        const std::lock_guard lock(state_->mutex);
        state_->abandoned = true;
        state_->waker.reset();
        std::optional<base::Result<T>> value = std::move(state_->value);
        state_->value.reset();
        return value;
    }

private:
    std::shared_ptr<AnswerState<T>> state_;
};

// The call on its thread: its answer handed over (or to `unclaimed` when nobody takes it), then
// its place given back.
template <class T>
struct Job {
    std::filesystem::path folder;
    std::function<base::Result<T>()> work;
    std::function<void(base::Result<T>)> unclaimed;
    std::shared_ptr<AnswerState<T>> answer;
    Place place;

    void operator()() {
        std::optional<base::Result<T>> result;
        try {
            result.emplace(work());
        } catch (...) {
            result.emplace(std::unexpected(call_threw(folder, std::current_exception())));
        }
        work = nullptr;
        std::optional<base::Result<T>> left = deliver(*answer, std::move(*result));
        if (left && unclaimed) {
            try {
                unclaimed(std::move(*left));
            } catch (...) {
                (void)call_threw(folder, std::current_exception());
            }
        }
        unclaimed = nullptr;
        place.release();
    }
};

// Runs the bounded work and gives its place back when it ends (or is dropped with its runtime).
template <class T>
rt::Task<base::Result<T>> watched(rt::Task<base::Result<T>> work, Place place) {
    auto running = std::move(work);
    base::Result<T> result = co_await std::move(running);
    place.release();
    co_return result;
}

}  // namespace detail

// Runs the blocking `work` about `folder` on a thread of its own, bounded as the top of this file
// says. `unclaimed`, when given, gets the answer of a call that returned after its request gave
// up on it (on the call's thread, before its folder is tried again): a folder the call made can
// be taken away again.
template <class T>
rt::Task<base::Result<T>> call(std::filesystem::path folder, std::function<base::Result<T>()> work,
                               std::function<void(base::Result<T>)> unclaimed = nullptr) {
    const detail::AnswerWait waiting;
    auto bound = rt::sleep(kAnswerBound);
    detail::Turn turn(folder);
    auto admission = rt::select(turn, bound);
    // A turn behind a call under way waits for that call's thread: a test runtime that moves its
    // manual clock by itself waits for it too, rather than run out this call's bound meanwhile.
    rt::OutsideWork queued = rt::OutsideWork::begin();
    auto admitted = co_await admission;
    queued.end();
    if (admitted.index() == 1) co_return std::unexpected(turn.gave_up());
    base::Result<detail::Place> place = std::move(std::get<0>(admitted));
    if (!place) co_return std::unexpected(std::move(place.error()));

    const std::shared_ptr<detail::Entry> entry = place->entry();
    auto state = std::make_shared<detail::AnswerState<T>>();
    detail::Answer<T> answer(state);
    detail::Job<T> job{folder, std::move(work), std::move(unclaimed), state, std::move(*place)};
    if (base::Status started = detail::run_on_own_thread(std::move(job)); !started)
        co_return std::unexpected(std::move(started.error()));

    // A test runtime that moves its manual clock by itself waits for the thread as for its own.
    rt::OutsideWork outside = rt::OutsideWork::begin();
    auto either = rt::select(answer, bound);
    auto ended = co_await either;
    outside.end();
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    // Handed over at the very moment the bound ran out: taken.
    if (std::optional<base::Result<T>> late = answer.abandon()) co_return std::move(*late);
    detail::mark_unanswered(entry);
    co_return std::unexpected(did_not_answer(folder));
}

// Runs `work` (which makes calls about `folder` of its own, or waits on a thread that does: a
// database's) on a task of its own and waits for it at most the bound: past it, the answer is
// did_not_answer(folder), the folder is unanswered until the work ends, and the work is left to
// end when it can. Refused at once, as a call is, when the folder does not answer; it waits for
// no other call about the folder.
template <class T>
rt::Task<base::Result<T>> within_bound(std::filesystem::path folder, rt::Task<base::Result<T>> work) {
    const detail::AnswerWait waiting;
    base::Result<detail::Place> place = detail::admit_work(folder);
    if (!place) co_return std::unexpected(std::move(place.error()));
    const std::shared_ptr<detail::Entry> entry = place->entry();
    auto running = rt::spawn(detail::watched<T>(std::move(work), std::move(*place)));
    auto bound = rt::sleep(kAnswerBound);
    auto either = rt::select(running, bound);
    auto ended = co_await either;
    if (ended.index() == 1) {
        detail::mark_unanswered(entry);
        co_return std::unexpected(did_not_answer(folder));
    }
    rt::JoinResult<base::Result<T>> joined = std::move(std::get<0>(ended));
    if (!joined) co_return base::fail("background task failed");
    co_return std::move(*joined);
}

}  // namespace quenda::folder_calls
