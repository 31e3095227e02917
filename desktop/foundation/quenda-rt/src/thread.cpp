/*
 * Starts pthreads that run a move-only callable, and settles each one by a join or a detach.
 * start_thread packs the name, priority and callable into a heap StartContext that thread_main
 * takes over on the new thread, while the caller keeps a shared ThreadRecord. join_thread and
 * release_thread work on that record under its mutex, so whichever comes first decides the
 * thread's end and later calls do nothing.
 */
#include <quenda/rt/thread.hpp>

#include <quenda/base/fatal.hpp>
#include <quenda/log/log.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "context.hpp"

namespace quenda::rt {

namespace {

constexpr const char* kThreadTarget = "quenda::rt::thread";

// The system keeps at most 15 bytes of a thread name; cut at a character boundary.
std::string system_thread_name(const std::string& name) {
    constexpr std::size_t kMax = 15;
    if (name.size() <= kMax) return name;
    // name[end] is the first byte cut off; if it is a UTF-8 continuation byte, the cut would split
    // a character, so end moves back. With 14 ASCII letters and a two-byte character, name[15] is
    // a continuation byte, end becomes 14 and the whole character goes.
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

// Nice values for the requested levels. Raising a thread above normal needs a privilege
// most processes lack; that failure is reported and the thread keeps its priority.
int nice_value(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::Highest: return -10;
        case ThreadPriority::TimeCritical: return -20;
    }
    return 0;
}

}  // namespace

std::string current_thread_name() {
    // The context holds the full name, while the system's copy may have been shortened, so the
    // system is asked only when the context has none.
    const auto& ctx = detail::thread_context();
    if (!ctx.name.empty()) return ctx.name;
    char buffer[64] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

base::Status set_current_thread_priority(ThreadPriority priority) {
    const int nice = nice_value(priority);
    // On Linux a thread id selects just that thread.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) != 0) {
        return base::fail("setpriority(" + std::to_string(nice) + ") failed", base::last_os_error());
    }
    return {};
}

namespace detail {

// joined and detached are guarded by mutex and at most one becomes true; after that the pthread id
// must not be used again.
struct ThreadRecord {
    pthread_t thread{};
    std::mutex mutex;
    bool joined = false;
    bool detached = false;
};

namespace {

struct StartContext {
    std::string name;
    std::optional<ThreadPriority> priority;
    std::move_only_function<void()> run;
};

void* thread_main(void* arg) {
    std::unique_ptr<StartContext> start(static_cast<StartContext*>(arg));
    pthread_setname_np(pthread_self(), system_thread_name(start->name).c_str());
    thread_context().name = start->name;
    if (start->priority) {
        auto applied = set_current_thread_priority(*start->priority);
        // A refused priority is only logged; the callable still runs.
        if (!applied) QLOG_ERROR(kThreadTarget, "Failed to set thread priority: {}", applied.error().detailed());
    }
    {
        base::ThreadFatalScope fatal_scope;
        start->run();  // catches everything and publishes the outcome
    }
    start.reset();
    return nullptr;
}

}  // namespace

base::Result<std::shared_ptr<ThreadRecord>> start_thread(ThreadOptions options, std::move_only_function<void()> run) {
    auto record = std::make_shared<ThreadRecord>();
    auto start = std::make_unique<StartContext>(StartContext{std::move(options.name), options.priority, std::move(run)});
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return base::fail("Failed to spawn thread", base::os_error(rc));
    std::size_t stack = options.stack_size.value_or(kDefaultThreadStackSize);
    const long page = sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages, since some systems reject other sizes: with 4096-byte pages, 10000
    // becomes 3 pages, 12288.
    if (page > 0) stack = (stack + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) * static_cast<std::size_t>(page);
    int rc = pthread_attr_setstacksize(&attr, stack);
    // start keeps ownership across the call, so a failed create still frees the context.
    if (rc == 0) rc = pthread_create(&record->thread, &attr, &thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return base::fail("Failed to spawn thread", base::os_error(rc));
    start.release();  // now owned by the thread
    return record;
}

void join_thread(ThreadRecord& record) {
    // Held during the pthread_join, so a second caller waits here and then finds joined set.
    std::lock_guard lock(record.mutex);
    if (record.joined || record.detached) return;
    if (pthread_equal(record.thread, pthread_self())) base::fatal("a thread cannot join itself");
    pthread_join(record.thread, nullptr);
    record.joined = true;
}

void release_thread(ThreadRecord& record) {
    std::lock_guard lock(record.mutex);
    if (record.joined || record.detached) return;
    pthread_detach(record.thread);
    record.detached = true;
}

void log_thread_fatal(const std::string& message) {
    QLOG_ERROR(kThreadTarget, "{}", message);
    base::notify_fatal_observer(message, base::FatalEnd::Thread);
}

}  // namespace detail

}  // namespace quenda::rt
