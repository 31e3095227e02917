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
// A call is about a folder and whatever lies below it, as spelled (lies_in of mounts.hpp):
// - calls about one folder run one at a time, in the order they were asked: a call waits for its
//   turn, without a thread of its own, behind every earlier call (under way, or itself waiting)
//   about the same folder or one containing it. The wait is bounded by the calls ahead, each
//   within its bound, and in all by kTurnBound: a drive that answers every call slowly answers
//   each of many calls asked at once, late, and a request whose turn has not come by kTurnBound
//   fails naming its folder and marks nothing;
// - kAnswerBound counts from the start of the call's own work. A call that has run past it
//   without returning fails, and its folder is unanswered: the calls waiting behind it and every
//   later call about that folder or below it fail at once with "The drive did not answer:
//   <that folder>";
// - a call about a folder that merely contains an unanswered one is made: the container is often
//   another drive (a mount point lies in a folder of another drive), and a healthy folder is
//   never named as not answering;
// - unanswered folders are counted by the drive they lie on (drive_of in mounts.hpp: a mount's
//   device, or a network share's source, so that bind mounts of one drive are one drive): one
//   share with many held folders spends one place. With kUnansweredFolderLimit drives
//   unanswered, a call about a folder on any other drive fails at once with "Too many drives do
//   not answer", which names no folder;
// - one drive holds at most kUnansweredFoldersPerDrive folders unanswered: past that, a call or
//   bounded work about a further folder of it fails at once with "The drive did not answer:
//   <its mount>". At most kCallsPerDrive calls about one drive's folders hold a thread at once;
//   a further call waits for one of them to end (within kTurnBound), so a drive that stops
//   answering keeps at most that many threads, however many folders are asked about;
// - a call that returns late gives its thread back, and its folder is tried again at the next
//   request.

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quenda::folder_calls {

inline constexpr std::chrono::seconds kAnswerBound{5};
// The longest a call waits for the calls asked before it about its folder.
inline constexpr std::chrono::seconds kTurnBound{30};
// Drives whose folders' calls ran past their bound and have not returned: each such call keeps a
// thread for as long as its drive holds it. Past this many drives, no call about another starts.
inline constexpr std::size_t kUnansweredFolderLimit = 16;
// Folders of one drive whose calls ran past their bound and have not returned: past this many,
// calls about its other folders are refused.
inline constexpr std::size_t kUnansweredFoldersPerDrive = 16;
// Calls about one drive's folders under way at once, each on a thread of its own.
inline constexpr std::size_t kCallsPerDrive = 16;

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

// A wait for a folder's answer made beside the calls here (a turn that a save under way holds),
// counted by answers_awaited() while it lives.
class AwaitedAnswer {
public:
    AwaitedAnswer();
    ~AwaitedAnswer();
    AwaitedAnswer(const AwaitedAnswer&) = delete;
    AwaitedAnswer& operator=(const AwaitedAnswer&) = delete;
};

// The folders unanswered now (tests).
[[nodiscard]] std::size_t unanswered_folders();
// The drives those folders lie on, each once (tests).
[[nodiscard]] std::size_t unanswered_drives();
// Those folders, each once: what a quit held by them names.
[[nodiscard]] std::vector<std::filesystem::path> unanswered_folder_list();

// The folder a call about `path` (a folder, or a file in one) would be refused for now, without
// waiting for its turn: the unanswered folder it lies in, or its drive's mount when that drive
// holds kUnansweredFoldersPerDrive folders unanswered; nothing when a call about it would be
// made. Only the mounts' table is read, no call reaches the drive: work about a held drive can
// be set aside before it takes a place that work about a working drive waits for.
[[nodiscard]] std::optional<std::filesystem::path> unanswered_at(const std::filesystem::path& path);

// The calls and bounded works under way now, and the idle threads that wait for a call (tests).
[[nodiscard]] std::size_t calls_under_way();
[[nodiscard]] std::size_t idle_threads();

namespace detail {

// The name the project actor's turn knows it by.
using AnswerWait = AwaitedAnswer;

// A blocking call whose result `run` keeps aside; `unclaimed`, when set, hands it on (on the
// call's thread) once nobody waits for it any more.
struct BlockingCall {
    std::move_only_function<void()> run;
    std::move_only_function<void()> unclaimed;
};

// What call() and within_bound() do, their results kept aside: the status says whether there is
// one.
[[nodiscard]] rt::Task<base::Status> call(std::filesystem::path folder, BlockingCall blocking);
[[nodiscard]] rt::Task<base::Status> within_bound(std::filesystem::path folder, rt::Task<base::Status> work);

template <class T>
using Kept = std::shared_ptr<std::optional<base::Result<T>>>;

template <class T>
rt::Task<base::Status> kept_in(rt::Task<base::Result<T>> work, Kept<T> kept) {
    auto running = std::move(work);
    kept->emplace(co_await std::move(running));
    co_return base::Status{};
}

}  // namespace detail

// Runs the blocking `work` about `folder` on a thread of its own, bounded as the top of this file
// says. `unclaimed`, when given, gets the answer of a call that returned after its request gave
// up on it (on the call's thread, before its folder is tried again): a folder the call made can
// be taken away again.
template <class T>
rt::Task<base::Result<T>> call(std::filesystem::path folder, std::function<base::Result<T>()> work,
                               std::function<void(base::Result<T>)> unclaimed = nullptr) {
    auto kept = std::make_shared<std::optional<base::Result<T>>>();
    detail::BlockingCall blocking;
    blocking.run = [work = std::move(work), kept]() mutable {
        // Its captures go on the call's thread, with the call.
        std::function<base::Result<T>()> once = std::move(work);
        kept->emplace(once());
    };
    if (unclaimed) {
        blocking.unclaimed = [unclaimed = std::move(unclaimed), kept]() mutable {
            std::function<void(base::Result<T>)> once = std::move(unclaimed);
            once(*kept ? std::move(**kept) : base::Result<T>(std::unexpected(base::Error("background task failed"))));
        };
    }
    auto calling = detail::call(std::move(folder), std::move(blocking));
    base::Status answered = co_await std::move(calling);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return std::move(**kept);
}

// Runs `work` (which makes calls about `folder` of its own, or waits on a thread that does: a
// database's) on a task of its own and waits for it at most the bound: past it, the answer is
// did_not_answer(folder), the folder is unanswered until the work ends, and the work is left to
// end when it can. Refused at once, as a call is, when the folder does not answer; it waits for
// no other call about the folder.
template <class T>
rt::Task<base::Result<T>> within_bound(std::filesystem::path folder, rt::Task<base::Result<T>> work) {
    auto kept = std::make_shared<std::optional<base::Result<T>>>();
    auto bounded = detail::within_bound(std::move(folder), detail::kept_in<T>(std::move(work), kept));
    base::Status ended = co_await std::move(bounded);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return std::move(**kept);
}

}  // namespace quenda::folder_calls
