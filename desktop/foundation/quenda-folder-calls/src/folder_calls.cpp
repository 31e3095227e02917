#include <quenda/folder_calls/folder_calls.hpp>

#include <quenda/log/log.hpp>
#include <quenda/log/loggable_link.hpp>
#include <quenda/rt/join.hpp>
#include <quenda/rt/thread.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::folder_calls {
namespace {

constexpr std::string_view kFolderCallsTarget = "quenda::folder_calls";
constexpr base::ErrorKind kDidNotAnswer{"did not answer"};
constexpr base::ErrorKind kTooManyUnanswered{"too many drives do not answer"};
// An idle thread waits this long for another call before it ends.
constexpr std::chrono::seconds kIdleThreadKeepAlive{10};

}  // namespace

namespace detail {

// One call (or bounded work) under way about `folder`.
struct Entry {
    enum class Kind { Call, Work };
    Kind kind = Kind::Call;
    std::filesystem::path folder;
    bool unanswered = false;  // under the registry's lock, as the rest
    bool ended = false;
    std::vector<rt::Waker> waiting;  // the turns waiting behind this call
};

}  // namespace detail

namespace {

using detail::Entry;

// The marks of the calls under way. Never destroyed: a thread held by a drive may still give its
// place back while the process ends.
struct Registry {
    std::mutex mutex;
    std::list<std::shared_ptr<Entry>> entries;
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

// Whether `path` is `folder` or lies below it, as spelled.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::filesystem::path inner = path.lexically_normal();
    const std::filesystem::path outer = folder.lexically_normal();
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out) {
        // A trailing separator leaves an empty last part: the folder itself.
        if (out->empty() && std::next(out) == outer.end()) break;
        if (in == inner.end() || *in != *out) return false;
        ++in;
    }
    return true;
}

// The folders unanswered now, each once. Under the lock.
std::vector<std::filesystem::path> unanswered_list_locked(const Registry& r) {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : r.entries) {
        if (!entry->unanswered) continue;
        const bool known = std::any_of(folders.begin(), folders.end(), [&](const std::filesystem::path& f) {
            return f.lexically_normal() == entry->folder.lexically_normal();
        });
        if (!known) folders.push_back(entry->folder);
    }
    return folders;
}

std::size_t unanswered_locked(const Registry& r) { return unanswered_list_locked(r).size(); }

// The unanswered call about `folder` or a folder containing it, if any. Under the lock.
const Entry* unanswered_over_locked(const Registry& r, const std::filesystem::path& folder) {
    for (const auto& entry : r.entries)
        if (entry->unanswered && lies_in(folder, entry->folder)) return entry.get();
    return nullptr;
}

void wake_all(std::vector<rt::Waker> wakers) {
    for (const rt::Waker& waker : wakers) waker.wake();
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

}  // namespace

base::Error did_not_answer(const std::filesystem::path& folder) {
    return base::Error("The drive did not answer: " + log::loggable_link(folder.native())).with_kind(kDidNotAnswer);
}

base::Error too_many_unanswered() { return base::Error("Too many drives do not answer").with_kind(kTooManyUnanswered); }

bool is_unanswered(const base::Error& error) { return error.is(kDidNotAnswer); }

bool is_refused_for_unanswered(const base::Error& error) { return error.is(kTooManyUnanswered); }

std::size_t answers_awaited() { return answer_waits().load(); }

std::size_t unanswered_folders() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    return unanswered_locked(r);
}

std::vector<std::filesystem::path> unanswered_folder_list() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    return unanswered_list_locked(r);
}

namespace detail {

void Place::release() noexcept {
    if (!entry_) return;
    const std::shared_ptr<Entry> entry = std::move(entry_);
    std::vector<rt::Waker> waiting;
    {
        Registry& r = registry();
        const std::lock_guard lock(r.mutex);
        entry->ended = true;
        waiting.swap(entry->waiting);
        r.entries.remove(entry);
    }
    wake_all(std::move(waiting));
}

void mark_unanswered(const std::shared_ptr<Entry>& entry) noexcept {
    if (!entry) return;
    std::vector<rt::Waker> waiting;
    {
        Registry& r = registry();
        const std::lock_guard lock(r.mutex);
        if (entry->ended || entry->unanswered) return;
        entry->unanswered = true;
        waiting.swap(entry->waiting);
    }
    // The turns waiting behind it are refused now rather than at their own bound.
    wake_all(std::move(waiting));
}

bool Turn::poll(const rt::Waker& waker) {
    if (outcome_) return true;
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    behind_.reset();
    if (const Entry* held = unanswered_over_locked(r, folder_)) {
        outcome_.emplace(std::unexpected(did_not_answer(held->folder)));
        return true;
    }
    for (const auto& entry : r.entries) {
        if (entry->kind != Entry::Kind::Call || !lies_in(folder_, entry->folder)) continue;
        behind_ = entry;
        const bool known = std::any_of(entry->waiting.begin(), entry->waiting.end(),
                                       [&waker](const rt::Waker& w) { return w.will_wake(waker); });
        if (!known) entry->waiting.push_back(waker);
        return false;
    }
    if (unanswered_locked(r) >= kUnansweredFolderLimit) {
        outcome_.emplace(std::unexpected(too_many_unanswered()));
        return true;
    }
    auto entry = std::make_shared<Entry>();
    entry->kind = Entry::Kind::Call;
    entry->folder = folder_;
    r.entries.push_back(entry);
    outcome_.emplace(Place(std::move(entry)));
    return true;
}

base::Error Turn::gave_up() {
    if (std::shared_ptr<Entry> held = behind_.lock()) {
        std::filesystem::path folder = held->folder;
        // It has been under way since before this turn's bound began.
        mark_unanswered(held);
        {
            Registry& r = registry();
            const std::lock_guard lock(r.mutex);
            if (held->ended) return did_not_answer(folder_);
        }
        return did_not_answer(folder);
    }
    return did_not_answer(folder_);
}

base::Result<Place> admit_work(const std::filesystem::path& folder) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (const Entry* held = unanswered_over_locked(r, folder)) return std::unexpected(did_not_answer(held->folder));
    auto entry = std::make_shared<Entry>();
    entry->kind = Entry::Kind::Work;
    entry->folder = folder;
    r.entries.push_back(entry);
    return Place(std::move(entry));
}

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

void enter_answer_wait() { ++answer_waits(); }

void leave_answer_wait() { --answer_waits(); }

base::Error call_threw(const std::filesystem::path& folder, std::exception_ptr thrown) {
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

}  // namespace detail
}  // namespace quenda::folder_calls
