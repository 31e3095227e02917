#pragma once

#include <quenda/json/describe.hpp>
#include <quenda/rt/sync.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/task/families.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quenda::task {

using TaskRequestId = std::uint64_t;

// Most urgent first: a smaller value is more urgent.
enum class TaskPriority : std::uint8_t { Critical, High, Normal, Low, Background };
enum class TaskProfile : std::uint8_t { IOBound, CPUBound };

std::string_view priority_name(TaskPriority priority);
std::string_view profile_name(TaskProfile profile);

// One piece of background work. Immutable once built and shared by everyone who holds it.
struct TaskRequest {
    TaskRequestId id = 0;
    std::string kind;
    TaskArgs args;
    std::string hash;  // the request digest (digest.hpp)
    TaskPriority priority = TaskPriority::Normal;
    TaskProfile profile = TaskProfile::CPUBound;
    bool poisonous = false;
    std::optional<std::uint64_t> max_concurrency;

    // "[kind=K, id=N, priority=P, profile=Q, hash=H]", for log lines.
    [[nodiscard]] std::string describe() const;

    friend bool operator==(const TaskRequest&, const TaskRequest&) = default;
};

using SharedTaskRequest = std::shared_ptr<const TaskRequest>;

// The identifier counter of a task manager: 1, 2, 3, ... never reused.
class TaskRequestIds {
public:
    rt::Task<TaskRequestId> next();

private:
    rt::Mutex<TaskRequestId> last_{0};
};

}  // namespace quenda::task

template <>
struct quenda::json::Describe<quenda::task::TaskPriority> {
    static constexpr auto desc = enumeration<quenda::task::TaskPriority>(
        "TaskPriority", bare_string(), unit("Critical"), unit("High"), unit("Normal"), unit("Low"), unit("Background"));
};

template <>
struct quenda::json::Describe<quenda::task::TaskProfile> {
    static constexpr auto desc =
        enumeration<quenda::task::TaskProfile>("TaskProfile", bare_string(), unit("IOBound"), unit("CPUBound"));
};

template <>
struct quenda::json::Describe<quenda::task::TaskRequest> {
    using T = quenda::task::TaskRequest;
    static constexpr auto desc = record<T>("TaskRequest", field<&T::id>("id"), field<&T::kind>("kind"),
                                           field<&T::args>("args"), field<&T::hash>("hash"),
                                           field<&T::priority>("priority"), field<&T::profile>("profile"),
                                           field<&T::poisonous>("poisonous"),
                                           field<&T::max_concurrency>("max_concurrency"));
};
