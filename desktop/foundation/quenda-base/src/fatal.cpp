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

}  // namespace

void set_fatal_hook(FatalHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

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
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kFatalExitStatus);
}

}  // namespace quenda::base
