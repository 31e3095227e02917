/*
 * Gives task errors their display and debug texts and registers the void update type with the JSON
 * layer.
 */
#include <quenda/json/json.hpp>
#include <quenda/task/families.hpp>
#include <quenda/task/task_error.hpp>

namespace quenda::task {

std::string TaskError::to_string() const {
    // The cases follow the order of the variant's alternatives; an empty message still gives
    // "other " with its trailing space.
    switch (value.index()) {
        case 0: return "cancelled";
        case 1: return "busy";
        case 2: return "crashed";
        default: return "other " + std::get<std::string>(value);
    }
}

std::string TaskError::debug() const { return json::debug_text(*this); }

std::string error_to_string(base::Error error) { return error.message(); }

void register_framework_types() { json::register_type<TaskUpdateFamily, VoidTaskUpdate>("VoidTaskUpdate"); }

}  // namespace quenda::task
