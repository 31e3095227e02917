#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/mounts.hpp>

#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/rt/future.hpp>
#include <quenda/rt/join.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/select.hpp>
#include <quenda/rt/thread.hpp>
#include <quenda/rt/time.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::folder_calls {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderCallsTarget = "quenda::folder_calls";
constexpr base::ErrorKind kDidNotAnswer{"did not answer"};
constexpr base::ErrorKind kTooManyUnanswered{"too many drives do not answer"};
// An idle thread waits this long for another call before it ends.
constexpr std::chrono::seconds kIdleThreadKeepAlive{10};

// One call (or bounded work) under way about `folder`.
struct Entry {
    enum class Kind { Call, Work };
    Kind kind = Kind::Call;
    fs::path folder;
    // Under the registry's lock, as the rest.
    bool unanswered = false;
    bool ended = false;
    // The drive the folder lies on, as the mounts' table showed it when the call was admitted.
    Drive drive;
};

// A call waiting for its turn at its folder, or for a place among its drive's calls.
struct Ticket {
    fs::path folder;
    std::string drive;
    rt::Waker waker;
};

// The calls under way and those waiting for their turn, in the order asked. Never destroyed: a
// thread held by a drive may still give its place back while the process ends.
struct Registry {
    std::mutex mutex;
    std::list<std::shared_ptr<Entry>> entries;
    std::list<std::shared_ptr<Ticket>> waiting;
};

void keep_across_forks();

Registry& registry() {
    static Registry* const state = new Registry();
    keep_across_forks();
    return *state;
}

std::atomic<std::size_t>& answer_waits() {
    static std::atomic<std::size_t> waits = 0;
    return waits;
}

bool same_folder(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// Each of `paths` once.
void add_once(std::vector<fs::path>& paths, const fs::path& path) {
    if (std::none_of(paths.begin(), paths.end(), [&](const fs::path& p) { return same_folder(p, path); })) paths.push_back(path);
}

// The folders unanswered now, each once. Under the lock.
std::vector<fs::path> unanswered_list_locked(const Registry& r) {
    std::vector<fs::path> folders;
    for (const auto& entry : r.entries)
        if (entry->unanswered) add_once(folders, entry->folder);
    return folders;
}

// The drives of the unanswered folders, each once. Under the lock.
std::vector<std::string> unanswered_drives_locked(const Registry& r) {
    std::vector<std::string> drives;
    for (const auto& entry : r.entries)
        if (entry->unanswered && std::find(drives.begin(), drives.end(), entry->drive.id) == drives.end()) drives.push_back(entry->drive.id);
    return drives;
}

// The unanswered folders of `drive`, each once. Under the lock.
std::size_t unanswered_on_drive_locked(const Registry& r, const std::string& drive) {
    std::vector<fs::path> folders;
    for (const auto& entry : r.entries)
        if (entry->unanswered && entry->drive.id == drive) add_once(folders, entry->folder);
    return folders.size();
}

// The calls under way about folders of `drive`, each holding a thread. Under the lock.
std::size_t calls_on_drive_locked(const Registry& r, const std::string& drive) {
    return static_cast<std::size_t>(std::count_if(r.entries.begin(), r.entries.end(), [&](const auto& entry) {
        return entry->kind == Entry::Kind::Call && entry->drive.id == drive;
    }));
}

// The unanswered call about `folder` or a folder containing it, if any. Under the lock.
const Entry* unanswered_over_locked(const Registry& r, const fs::path& folder) {
    for (const auto& entry : r.entries)
        if (entry->unanswered && lies_in(folder, entry->folder)) return entry.get();
    return nullptr;
}

// Whether a call asked before `ticket` about its folder, or one containing it, still waits. Under
// the lock.
bool behind_waiting_locked(const Registry& r, const std::shared_ptr<Ticket>& ticket) {
    for (const auto& earlier : r.waiting) {
        if (earlier == ticket) return false;
        if (lies_in(ticket->folder, earlier->folder)) return true;
    }
    return false;
}

// The wakers of the waiting calls about `folder` or below it: what they wait for there has
// changed. A call behind another that waits still is left to that one's turn, so a long queue
// about one folder wakes one call at a time. Under the lock.
std::vector<rt::Waker> wakers_below_locked(const Registry& r, const fs::path& folder) {
    std::vector<rt::Waker> wakers;
    for (const auto& ticket : r.waiting)
        if (ticket->waker && lies_in(ticket->folder, folder) && !behind_waiting_locked(r, ticket)) wakers.push_back(ticket->waker);
    return wakers;
}

// The wakers of every waiting call about `folder` or below it: they are refused now. Under the lock.
std::vector<rt::Waker> every_waker_below_locked(const Registry& r, const fs::path& folder) {
    std::vector<rt::Waker> wakers;
    for (const auto& ticket : r.waiting)
        if (ticket->waker && lies_in(ticket->folder, folder)) wakers.push_back(ticket->waker);
    return wakers;
}

// The wakers of the waiting calls about another folder of `drive`: a place among its calls was
// given back, or the drive holds one more folder unanswered. Under the lock.
void add_drive_wakers_locked(const Registry& r, const std::string& drive, const fs::path& folder, std::vector<rt::Waker>& wakers) {
    for (const auto& ticket : r.waiting)
        if (ticket->waker && ticket->drive == drive && !lies_in(ticket->folder, folder)) wakers.push_back(ticket->waker);
}

void wake_all(const std::vector<rt::Waker>& wakers) {
    for (const rt::Waker& waker : wakers) waker.wake();
}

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

    void release() noexcept {
        if (!entry_) return;
        const std::shared_ptr<Entry> entry = std::move(entry_);
        std::vector<rt::Waker> wakers;
        {
            Registry& r = registry();
            const std::lock_guard lock(r.mutex);
            entry->ended = true;
            r.entries.remove(entry);
            wakers = wakers_below_locked(r, entry->folder);
            add_drive_wakers_locked(r, entry->drive.id, entry->folder, wakers);
        }
        wake_all(wakers);
    }
    [[nodiscard]] const std::shared_ptr<Entry>& entry() const { return entry_; }

private:
    std::shared_ptr<Entry> entry_;
};

// The call has itself run past its bound: its folder is unanswered (nothing once it has
// returned), and the calls waiting behind it are refused now rather than at their own bound.
void mark_unanswered(const std::shared_ptr<Entry>& entry) noexcept {
    if (!entry) return;
    std::vector<rt::Waker> wakers;
    {
        Registry& r = registry();
        const std::lock_guard lock(r.mutex);
        if (entry->ended || entry->unanswered) return;
        entry->unanswered = true;
        wakers = every_waker_below_locked(r, entry->folder);
        add_drive_wakers_locked(r, entry->drive.id, entry->folder, wakers);
    }
    wake_all(wakers);
}

// Whether `drive` holds kUnansweredFoldersPerDrive folders unanswered already. Under the lock.
bool drive_full_locked(const Registry& r, const Drive& drive) {
    return unanswered_on_drive_locked(r, drive.id) >= kUnansweredFoldersPerDrive;
}

// A call's turn at its folder: ready with a place once no call asked before it about the folder
// (or one containing it) is under way or waiting and its drive has a thread to spare, or with the
// refusal when that folder, or too many of its drive's, or too many drives do not answer. A turn
// dropped before it came leaves the queue.
class Turn : public rt::FutureBase<Turn> {
public:
    explicit Turn(fs::path folder) : folder_(std::move(folder)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { leave(); }

    bool poll(const rt::Waker& waker) {
        if (outcome_) return true;
        // Looked up before the lock: the mounts' table is the kernel's, no call to the drive.
        if (!drive_) drive_ = drive_of(folder_);
        std::vector<rt::Waker> wakers;
        {
            Registry& r = registry();
            const std::lock_guard lock(r.mutex);
            if (!ticket_) ticket_ = r.waiting.emplace_back(std::make_shared<Ticket>(Ticket{folder_, drive_->id, {}}));
            if (const Entry* held = unanswered_over_locked(r, folder_)) {
                outcome_.emplace(std::unexpected(did_not_answer(held->folder)));
            } else if (drive_full_locked(r, *drive_)) {
                outcome_.emplace(std::unexpected(did_not_answer(drive_->mount)));
            } else if (refused_for_limit_locked(r)) {
                outcome_.emplace(std::unexpected(too_many_unanswered()));
            } else if (behind_locked(r) || calls_on_drive_locked(r, drive_->id) >= kCallsPerDrive) {
                rt::register_waker(ticket_->waker, waker);
                return false;
            } else {
                auto entry = std::make_shared<Entry>();
                entry->kind = Entry::Kind::Call;
                entry->folder = folder_;
                entry->drive = *drive_;
                r.entries.push_back(entry);
                outcome_.emplace(Place(std::move(entry)));
            }
            wakers = leave_locked(r);
        }
        wake_all(wakers);
        return true;
    }
    base::Result<Place> take() { return std::move(*outcome_); }

private:
    // Whether a call about the folder or one containing it is under way, or was asked before this
    // one and waits still.
    bool behind_locked(const Registry& r) const {
        for (const auto& entry : r.entries)
            if (entry->kind == Entry::Kind::Call && lies_in(folder_, entry->folder)) return true;
        return behind_waiting_locked(r, ticket_);
    }
    // Whether the unanswered drives have reached the limit and this folder lies on none of them.
    bool refused_for_limit_locked(const Registry& r) const {
        const std::vector<std::string> drives = unanswered_drives_locked(r);
        if (drives.size() < kUnansweredFolderLimit) return false;
        return std::find(drives.begin(), drives.end(), drive_->id) == drives.end();
    }
    // Out of the queue: the calls behind it look again.
    std::vector<rt::Waker> leave_locked(Registry& r) {
        if (!ticket_) return {};
        r.waiting.remove(ticket_);
        const std::shared_ptr<Ticket> left = std::move(ticket_);
        return wakers_below_locked(r, left->folder);
    }
    void leave() noexcept {
        if (!ticket_) return;
        std::vector<rt::Waker> wakers;
        {
            Registry& r = registry();
            const std::lock_guard lock(r.mutex);
            wakers = leave_locked(r);
        }
        wake_all(wakers);
    }

    fs::path folder_;
    std::optional<Drive> drive_;
    std::shared_ptr<Ticket> ticket_;
    std::optional<base::Result<Place>> outcome_;
};

// A bounded work's place: refused at once when its folder, or too many of its drive's, do not
// answer; it waits for no other call.
base::Result<Place> admit_work(const fs::path& folder) {
    Drive drive = drive_of(folder);
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (const Entry* held = unanswered_over_locked(r, folder)) return std::unexpected(did_not_answer(held->folder));
    if (drive_full_locked(r, drive)) return std::unexpected(did_not_answer(drive.mount));
    auto entry = std::make_shared<Entry>();
    entry->kind = Entry::Kind::Work;
    entry->folder = folder;
    entry->drive = std::move(drive);
    r.entries.push_back(entry);
    return Place(std::move(entry));
}

// The folder calls' threads: an idle one takes the next call, else a new one starts; one that
// waits kIdleThreadKeepAlive without a call ends. Never destroyed, for the reason of registry().
struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;
    std::size_t idle = 0;
};

Pool& pool() {
    static Pool* const state = new Pool();
    keep_across_forks();
    return *state;
}

// A process forked while calls run (a test's unprivileged child, say) has none of the pool's
// threads and none of the calls under way: it starts with an empty pool and registry, whose
// locks no thread of the parent keeps in it. What was under way is left as it was, never run
// nor destroyed there. Each lock is taken alone elsewhere, so the order here is free.
void lock_for_fork() {
    registry().mutex.lock();
    pool().mutex.lock();
}

void unlock_in_parent() {
    pool().mutex.unlock();
    registry().mutex.unlock();
}

void reset_in_child() {
    Pool& p = pool();
    Registry& r = registry();
    (void)new std::deque<std::move_only_function<void()>>(std::move(p.jobs));
    p.jobs.clear();
    p.idle = 0;
    // The parent's idle threads waited on it: made anew, so that a wake reaches this process's.
    new (&p.wake) std::condition_variable();
    (void)new std::list<std::shared_ptr<Entry>>(std::move(r.entries));
    r.entries.clear();
    (void)new std::list<std::shared_ptr<Ticket>>(std::move(r.waiting));
    r.waiting.clear();
    p.mutex.unlock();
    r.mutex.unlock();
}

void keep_across_forks() {
    static const int registered = ::pthread_atfork(lock_for_fork, unlock_in_parent, reset_in_child);
    (void)registered;
}

void serve_calls(Pool& p) {
    std::unique_lock lock(p.mutex);
    for (;;) {
        ++p.idle;
        const bool woken = p.wake.wait_for(lock, kIdleThreadKeepAlive, [&p] { return !p.jobs.empty(); });
        --p.idle;
        if (!woken) return;
        std::move_only_function<void()> job = std::move(p.jobs.front());
        p.jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

// Runs `job` on a thread of the folder calls' own, an idle one if there is one not yet promised
// to another call; the job has not run when this fails.
base::Status run_on_own_thread(std::move_only_function<void()> job) {
    Pool& p = pool();
    {
        const std::lock_guard lock(p.mutex);
        if (p.idle > p.jobs.size()) {
            p.jobs.push_back(std::move(job));
            p.wake.notify_one();
            return {};
        }
    }
    // Detached at once: nothing joins it, and it owns its job.
    auto started = rt::spawn_thread(rt::ThreadOptions{.name = "folder-call"}, [job = std::move(job)]() mutable {
        job();
        job = nullptr;
        serve_calls(pool());
    });
    if (!started) return base::fail("Failed to start a thread for a call about a folder", std::move(started.error()));
    return {};
}

// "background task failed", with the exception's text logged.
base::Error call_threw(const fs::path& folder, std::exception_ptr thrown) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    QLOG_ERROR(kFolderCallsTarget, "A call about {} failed: {}", log::loggable_link(folder.native()), what);
    return base::Error("background task failed");
}

// Where the call's thread leaves its end for the awaiting task; an end the task no longer takes
// (its bound ran out, or it was dropped) stays with the thread.
struct AnswerState {
    std::mutex mutex;
    std::optional<base::Status> value;
    bool abandoned = false;
    rt::Waker waker;
};

// The thread's side: hands the end over; false when nobody takes it any more.
bool deliver(AnswerState& state, base::Status value) {
    rt::Waker waker;
    {
        const std::lock_guard lock(state.mutex);
        if (state.abandoned) return false;
        state.value.emplace(std::move(value));
        waker = std::move(state.waker);
    }
    waker.wake();
    return true;
}

// The task's side.
class Answer : public rt::FutureBase<Answer> {
public:
    explicit Answer(std::shared_ptr<AnswerState> state) : state_(std::move(state)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() { (void)abandon(); }

    bool poll(const rt::Waker& waker) {
        const std::lock_guard lock(state_->mutex);
        if (state_->value) return true;
        rt::register_waker(state_->waker, waker);
        return false;
    }
    base::Status take() {
        const std::lock_guard lock(state_->mutex);
        base::Status value = std::move(*state_->value);
        state_->value.reset();
        return value;
    }
    // From now on the end stays with the thread; one handed over already is taken.
    std::optional<base::Status> abandon() {
        const std::lock_guard lock(state_->mutex);
        state_->abandoned = true;
        state_->waker.reset();
        std::optional<base::Status> value = std::move(state_->value);
        state_->value.reset();
        return value;
    }

private:
    std::shared_ptr<AnswerState> state_;
};

// The call on its thread: its end handed over (or its result to `unclaimed` when nobody takes
// it), then its place given back.
struct Job {
    fs::path folder;
    detail::BlockingCall call;
    std::shared_ptr<AnswerState> answer;
    Place place;

    void operator()() {
        base::Status ran;
        try {
            call.run();
        } catch (...) {
            ran = std::unexpected(call_threw(folder, std::current_exception()));
        }
        call.run = nullptr;
        if (!deliver(*answer, std::move(ran)) && call.unclaimed) {
            try {
                call.unclaimed();
            } catch (...) {
                (void)call_threw(folder, std::current_exception());
            }
        }
        call.unclaimed = nullptr;
        place.release();
    }
};

// Runs the bounded work and gives its place back when it ends (or is dropped with its runtime).
rt::Task<base::Status> watched(rt::Task<base::Status> work, Place place) {
    auto running = std::move(work);
    base::Status result = co_await std::move(running);
    place.release();
    co_return result;
}

}  // namespace

base::Error did_not_answer(const fs::path& folder) {
    return base::Error("The drive did not answer: " + log::loggable_link(folder.native())).with_kind(kDidNotAnswer);
}

base::Error too_many_unanswered() { return base::Error("Too many drives do not answer").with_kind(kTooManyUnanswered); }

bool is_unanswered(const base::Error& error) { return error.is(kDidNotAnswer); }

bool is_refused_for_unanswered(const base::Error& error) { return error.is(kTooManyUnanswered); }

std::size_t answers_awaited() { return answer_waits().load(); }

// Counted from before a bound is armed until the wait has ended.
AwaitedAnswer::AwaitedAnswer() { ++answer_waits(); }
AwaitedAnswer::~AwaitedAnswer() { --answer_waits(); }

std::size_t unanswered_folders() { return unanswered_folder_list().size(); }

std::size_t unanswered_drives() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    return unanswered_drives_locked(r).size();
}

std::vector<fs::path> unanswered_folder_list() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    return unanswered_list_locked(r);
}

std::optional<fs::path> unanswered_at(const fs::path& path) {
    Registry& r = registry();
    {
        const std::lock_guard lock(r.mutex);
        if (const Entry* held = unanswered_over_locked(r, path)) return held->folder;
        if (unanswered_list_locked(r).empty()) return std::nullopt;
    }
    // Looked up outside the lock, as a turn's: the mounts' table is the kernel's.
    const Drive drive = drive_of(path);
    const std::lock_guard lock(r.mutex);
    if (const Entry* held = unanswered_over_locked(r, path)) return held->folder;
    if (drive_full_locked(r, drive)) return drive.mount;
    return std::nullopt;
}

std::size_t calls_under_way() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    return r.entries.size();
}

std::size_t idle_threads() {
    Pool& p = pool();
    const std::lock_guard lock(p.mutex);
    return p.idle;
}

namespace detail {

rt::Task<base::Status> call(fs::path folder, BlockingCall blocking) {
    const AwaitedAnswer waiting;
    Turn turn(folder);
    auto turn_bound = rt::sleep(kTurnBound);
    auto admission = rt::select(turn, turn_bound);
    // A turn behind a call under way waits for that call's thread: a test runtime that moves its
    // manual clock by itself waits for it too, rather than run out this call's wait meanwhile.
    rt::OutsideWork queued = rt::OutsideWork::begin();
    auto admitted = co_await admission;
    queued.end();
    // Its turn never came: the call ahead is slow, not known to hang, so nothing is marked.
    if (admitted.index() == 1) co_return std::unexpected(did_not_answer(folder));
    base::Result<Place> place = std::move(std::get<0>(admitted));
    if (!place) co_return std::unexpected(std::move(place.error()));

    const std::shared_ptr<Entry> entry = place->entry();
    auto state = std::make_shared<AnswerState>();
    Answer answer(state);
    // The bound counts from the start of this call's own work.
    auto bound = rt::sleep(kAnswerBound);
    Job job{folder, std::move(blocking), state, std::move(*place)};
    if (base::Status started = run_on_own_thread(std::move(job)); !started) co_return started;

    // A test runtime that moves its manual clock by itself waits for the thread as for its own.
    rt::OutsideWork outside = rt::OutsideWork::begin();
    auto either = rt::select(answer, bound);
    auto ended = co_await either;
    outside.end();
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    // Handed over at the very moment the bound ran out: taken.
    if (std::optional<base::Status> late = answer.abandon()) co_return std::move(*late);
    mark_unanswered(entry);
    co_return std::unexpected(did_not_answer(folder));
}

rt::Task<base::Status> within_bound(fs::path folder, rt::Task<base::Status> work) {
    const AwaitedAnswer waiting;
    base::Result<Place> place = admit_work(folder);
    if (!place) co_return std::unexpected(std::move(place.error()));
    const std::shared_ptr<Entry> entry = place->entry();
    // The bound counts from before the work starts: on another worker it may reach its drive
    // at once.
    auto bound = rt::sleep(kAnswerBound);
    auto running = rt::spawn(watched(std::move(work), std::move(*place)));
    auto either = rt::select(running, bound);
    auto ended = co_await either;
    if (ended.index() == 1) {
        mark_unanswered(entry);
        co_return std::unexpected(did_not_answer(folder));
    }
    rt::JoinResult<base::Status> joined = std::move(std::get<0>(ended));
    if (!joined) co_return base::fail("background task failed");
    co_return std::move(*joined);
}

}  // namespace detail
}  // namespace quenda::folder_calls
