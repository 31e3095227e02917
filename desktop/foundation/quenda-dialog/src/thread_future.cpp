/*
 * Starts detached threads, ending in base::fatal when the system refuses one, and runs jobs so
 * that an exception becomes a false result.
 */
#include <quenda/dialog/thread_future.hpp>

#include <string>
#include <system_error>
#include <thread>

#include <quenda/base/fatal.hpp>

namespace quenda::dialog::detail {

void spawn_detached(std::move_only_function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
        base::fatal(std::string("failed to spawn thread: ") + error.what());
    }
}

bool run_guarded(const std::function<void()>& job) {
    const base::ThreadFatalScope scope;
    try {
        job();
        return true;
    } catch (...) {
        // The exception is dropped here; callers learn only that the job failed.
        return false;
    }
}

}  // namespace quenda::dialog::detail
