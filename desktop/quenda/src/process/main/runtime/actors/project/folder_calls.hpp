#pragma once

// Calls about a project's folder (its resolution, its metadata, the read of its bundle) run
// beside the project actor's loop, each bounded: a drive that stops answering holds the request
// about it for the bound and then fails it, naming the folder, and holds nothing else. The bound
// is a timer of the runtime's clock, never the stuck thread's own wait, so a call that never
// returns still ends its request on time.

#include <quenda/base/error.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/rt/time.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace quenda::process::main::runtime::actors::project {

inline constexpr std::chrono::seconds kFolderAnswerBound{5};
// Blocking-pool threads that calls about folders may hold at once. A call that never returns
// keeps its thread for good: past this many, a new call fails at once instead, and the pool
// keeps its other threads for the rest of the program.
inline constexpr std::size_t kFolderCallThreads = 16;

// "The drive did not answer: <folder>": the one text of a call that ran out of its bound.
[[nodiscard]] base::Error folder_did_not_answer(const std::filesystem::path& folder);

// The requests' waits for a folder's answer under way now: a test that moves the runtime's clock
// waits for none, so that it times out only the folders it means to.
[[nodiscard]] std::size_t folder_answers_awaited();

namespace detail {

// Counts the blocking calls about folders still running; `try_enter` refuses past the limit.
[[nodiscard]] bool try_enter_folder_call();
void leave_folder_call();

// One place of the count, given back when the job that holds it goes, whether its call returned,
// threw, or never ran (a runtime that stops drops its queued jobs): a place lost for good would
// leave every later call refused.
class FolderCallPlace {
public:
    FolderCallPlace() = default;
    FolderCallPlace(FolderCallPlace&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    FolderCallPlace& operator=(FolderCallPlace&&) = delete;
    FolderCallPlace(const FolderCallPlace&) = delete;
    FolderCallPlace& operator=(const FolderCallPlace&) = delete;
    ~FolderCallPlace() {
        if (held_) leave_folder_call();
    }
    [[nodiscard]] static std::optional<FolderCallPlace> take() {
        if (!try_enter_folder_call()) return std::nullopt;
        FolderCallPlace place;
        place.held_ = true;
        return place;
    }

private:
    bool held_ = false;
};

// The joined value; a job or task that ended abnormally is "background task failed".
template <class T>
base::Result<T> joined_value(rt::JoinResult<base::Result<T>> joined) {
    if (!joined) return base::fail("background task failed");
    return std::move(*joined);
}

// Counts the waits for a folder's answer from before the bound is armed until they have ended.
void enter_answer_wait();
void leave_answer_wait();
struct AnswerWait {
    AnswerWait() { enter_answer_wait(); }
    ~AnswerWait() { leave_answer_wait(); }
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;
};

// Waits for `running` at most the bound.
template <class T>
rt::Task<base::Result<T>> bounded_join(std::filesystem::path folder, rt::JoinHandle<base::Result<T>> running) {
    const AnswerWait waiting;
    auto bound = rt::sleep(kFolderAnswerBound);
    auto either = rt::select(running, bound);
    auto ended = co_await either;
    if (ended.index() == 1) co_return std::unexpected(folder_did_not_answer(folder));
    co_return joined_value<T>(std::move(std::get<0>(ended)));
}

}  // namespace detail

// Runs `work` on a task of its own and waits for it at most the bound: past it, the answer is
// folder_did_not_answer(folder) and the work is left to end when it can.
template <class T>
rt::Task<base::Result<T>> within_bound(std::filesystem::path folder, rt::Task<base::Result<T>> work) {
    auto waiting = detail::bounded_join<T>(std::move(folder), rt::spawn(std::move(work)));
    co_return co_await std::move(waiting);
}

// Runs the blocking `call` on the blocking pool, bounded as within_bound.
template <class T>
rt::Task<base::Result<T>> folder_call(std::filesystem::path folder, std::function<base::Result<T>()> call) {
    std::optional<detail::FolderCallPlace> place = detail::FolderCallPlace::take();
    if (!place) co_return std::unexpected(folder_did_not_answer(folder));
    auto running = rt::spawn_blocking([call = std::move(call), place = std::move(*place)]() -> base::Result<T> {
        return call();
    });
    auto waiting = detail::bounded_join<T>(std::move(folder), std::move(running));
    co_return co_await std::move(waiting);
}

}  // namespace quenda::process::main::runtime::actors::project
