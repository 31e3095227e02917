/*
 * Ends the process on a fatal error, or throws FatalError when the calling thread is inside a
 * ThreadFatalScope. Before the exit the hook runs, or a plain write to stderr when none is set,
 * and then the observer. Hook and observer are shared by all threads under one mutex, while the
 * two flags belong to each thread.
 */
#include <quenda/base/fatal.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quenda::base {
namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
FatalHook& hook_slot() {
    static FatalHook hook;
    return hook;
}
thread_local bool t_in_thread_frame = false;
thread_local bool t_observing = false;

FatalObserver& observer_slot() {
    static FatalObserver observer;
    return observer;
}

}  // namespace

void set_fatal_hook(FatalHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

void set_fatal_observer(FatalObserver observer) {
    std::lock_guard lock(hook_mutex());
    observer_slot() = std::move(observer);
}

void notify_fatal_observer(std::string_view message, FatalEnd end) {
    // A fatal error raised while the observer reports one is not reported again.
    if (t_observing) return;
    // Copied out so that the lock is free during the call: the mutex is not recursive, and an
    // observer that set a new one would otherwise deadlock.
    FatalObserver observer;
    {
        std::lock_guard lock(hook_mutex());
        observer = observer_slot();
    }
    if (!observer) return;
    t_observing = true;
    observer(message, end);
    t_observing = false;
}

// The former value is kept so that leaving a nested scope does not end the outer one.
ThreadFatalScope::ThreadFatalScope() : previous_(t_in_thread_frame) { t_in_thread_frame = true; }
ThreadFatalScope::~ThreadFatalScope() { t_in_thread_frame = previous_; }

void fatal(std::string_view message, const std::source_location& where) {
    if (t_in_thread_frame) throw FatalError(std::string(message));
    FatalHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    if (hook) {
        hook(message, where);
    } else {
        std::fwrite(message.data(), 1, message.size(), stderr);
        std::fputc('\n', stderr);
    }
    notify_fatal_observer(message, FatalEnd::Process);
    // _Exit need not flush stdio, so buffered output could be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kFatalExitStatus);
}

}  // namespace quenda::base
