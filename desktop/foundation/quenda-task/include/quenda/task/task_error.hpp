#pragma once

#include <quenda/base/error.hpp>
#include <quenda/json/describe.hpp>

#include <string>
#include <variant>

namespace quenda::task {

// The failure of one task run. JSON: "Cancelled", "Busy", "Crashed" or {"Other": message}.
struct TaskError {
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct Busy {
        friend bool operator==(const Busy&, const Busy&) = default;
    };
    struct Crashed {
        friend bool operator==(const Crashed&, const Crashed&) = default;
    };
    using Variant = std::variant<Cancelled, Busy, Crashed, std::string>;
    Variant value{};

    static TaskError cancelled() { return {Cancelled{}}; }
    static TaskError busy() { return {Busy{}}; }
    static TaskError crashed() { return {Crashed{}}; }
    static TaskError other(std::string message) { return {std::move(message)}; }

    [[nodiscard]] bool is_cancelled() const { return value.index() == 0; }
    [[nodiscard]] const std::string* other_message() const { return std::get_if<std::string>(&value); }

    // "cancelled", "busy", "crashed", "other " + message.
    [[nodiscard]] std::string to_string() const;
    // Cancelled, Busy, Crashed, Other("message").
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const TaskError&, const TaskError&) = default;
};

// The display text of an error: its outermost message (how any failure inside a task
// becomes the message of TaskError Other).
std::string error_to_string(base::Error error);

}  // namespace quenda::task

template <>
struct quenda::json::Describe<quenda::task::TaskError> {
    static constexpr auto desc = enumeration<&quenda::task::TaskError::value>(
        "TaskError", external(), unit("Cancelled"), unit("Busy"), unit("Crashed"), newtype_variant("Other"));
};
