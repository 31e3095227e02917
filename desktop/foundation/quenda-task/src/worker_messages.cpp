/*
 * Converts a task outcome to and from a form whose variant holds either the result or the error,
 * moving the content out on the way back.
 */
#include <quenda/task/worker_messages.hpp>

namespace quenda::task::detail {

OutcomeForm outcome_form(const TaskOutcome& outcome) {
    if (outcome) return {*outcome};
    return {outcome.error()};
}

std::expected<TaskOutcome, std::string> from_outcome_form(OutcomeForm&& form) {
    if (auto* result = std::get_if<TaskResult>(&form.value)) return TaskOutcome(std::move(*result));
    return TaskOutcome(std::unexpect, std::get<TaskError>(std::move(form.value)));
}

}  // namespace quenda::task::detail
