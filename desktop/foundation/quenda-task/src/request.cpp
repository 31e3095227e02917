/*
 * Formats task requests as text for people to read and hands out request ids one at a time.
 */
#include <quenda/task/request.hpp>

#include <fmt/format.h>

namespace quenda::task {

std::string_view priority_name(TaskPriority priority) {
    // Indexed by the enumerator's value, so the order must match TaskPriority.
    static constexpr std::string_view kNames[] = {"Critical", "High", "Normal", "Low", "Background"};
    return kNames[static_cast<std::size_t>(priority)];
}

std::string_view profile_name(TaskProfile profile) {
    return profile == TaskProfile::IOBound ? "IOBound" : "CPUBound";
}

std::string TaskRequest::describe() const {
    return fmt::format("[kind={}, id={}, priority={}, profile={}, hash={}]", kind, id, priority_name(priority),
                       profile_name(profile), hash);
}

rt::Task<TaskRequestId> TaskRequestIds::next() {
    auto locking = last_.lock();
    auto guard = co_await locking;
    *guard += 1;
    // Incremented before it is returned, under the lock, so concurrent callers get different ids.
    co_return *guard;
}

}  // namespace quenda::task
