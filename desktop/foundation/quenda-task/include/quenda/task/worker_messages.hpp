#pragma once

// What the main process and a task-worker process say to each other, as JSON values:
// requests and cancellations one way, progress and outcomes the other.

#include <quenda/json/describe.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/families.hpp>
#include <quenda/task/request.hpp>
#include <quenda/task/task_error.hpp>

#include <expected>
#include <string>
#include <variant>

namespace quenda::task {

// The arguments of the task-worker service: none, written {}.
struct TaskWorkerArgs {
    friend bool operator==(const TaskWorkerArgs&, const TaskWorkerArgs&) = default;
};

// Main process to worker: {"TaskRequest": request} or {"CancelTask": id}.
struct TaskWorkerMainMessage {
    using Variant = std::variant<TaskRequest, TaskRequestId>;
    Variant value{};
    friend bool operator==(const TaskWorkerMainMessage&, const TaskWorkerMainMessage&) = default;
};

namespace detail {
// The written form of a run's outcome: {"Ok": result} or {"Err": error}.
struct OutcomeForm {
    std::variant<TaskResult, TaskError> value{};
};
OutcomeForm outcome_form(const TaskOutcome& outcome);
std::expected<TaskOutcome, std::string> from_outcome_form(OutcomeForm&& form);
}  // namespace detail

// The two variants of TaskWorkerServiceMessage, outside it so their member initialisers
// are usable where std::variant needs them.
namespace service_message {
struct TaskResult {
    TaskRequestId request_id = 0;
    TaskOutcome result;
    friend bool operator==(const TaskResult&, const TaskResult&) = default;
};
struct TaskUpdate {
    TaskRequestId request_id = 0;
    task::TaskUpdate update;
    friend bool operator==(const TaskUpdate&, const TaskUpdate&) = default;
};
}  // namespace service_message

// Worker to main process.
struct TaskWorkerServiceMessage {
    using TaskResult = service_message::TaskResult;
    using TaskUpdate = service_message::TaskUpdate;
    using Variant = std::variant<TaskResult, TaskUpdate>;
    Variant value{};
    friend bool operator==(const TaskWorkerServiceMessage&, const TaskWorkerServiceMessage&) = default;
};

}  // namespace quenda::task

template <>
struct quenda::json::Describe<quenda::task::TaskWorkerArgs> {
    static constexpr auto desc = record<quenda::task::TaskWorkerArgs>("TaskWorkerArgs");
};

template <>
struct quenda::json::Describe<quenda::task::TaskWorkerMainMessage> {
    static constexpr auto desc = enumeration<&quenda::task::TaskWorkerMainMessage::value>(
        "TaskWorkerMainMessage", external(), newtype_variant("TaskRequest"), newtype_variant("CancelTask"));
};

template <>
struct quenda::json::Describe<quenda::task::detail::OutcomeForm> {
    static constexpr auto desc = enumeration<&quenda::task::detail::OutcomeForm::value>(
        "Result", external(), newtype_variant("Ok"), newtype_variant("Err"));
};

template <>
struct quenda::json::Describe<quenda::task::TaskOutcome> {
    static constexpr auto desc =
        custom<quenda::task::TaskOutcome, quenda::task::detail::OutcomeForm, &quenda::task::detail::outcome_form,
               &quenda::task::detail::from_outcome_form>("Result");
};

template <>
struct quenda::json::Describe<quenda::task::service_message::TaskResult> {
    using T = quenda::task::service_message::TaskResult;
    static constexpr auto desc = variant_record<T>("TaskWorkerServiceMessage", "TaskResult",
                                                   field<&T::request_id>("request_id"), field<&T::result>("result"))
                                     .only_objects();
};

template <>
struct quenda::json::Describe<quenda::task::service_message::TaskUpdate> {
    using T = quenda::task::service_message::TaskUpdate;
    static constexpr auto desc = variant_record<T>("TaskWorkerServiceMessage", "TaskUpdate",
                                                   field<&T::request_id>("request_id"), field<&T::update>("update"))
                                     .only_objects();
};

template <>
struct quenda::json::Describe<quenda::task::TaskWorkerServiceMessage> {
    static constexpr auto desc = enumeration<&quenda::task::TaskWorkerServiceMessage::value>(
        "TaskWorkerServiceMessage", external(), struct_variant("TaskResult"), struct_variant("TaskUpdate"));
};
