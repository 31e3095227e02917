#pragma once

// The three families of task values. Arguments, results and updates cross processes and
// the disk as {"type": "<registered name>", ...the value's own members} (never the array
// form, which task values do not have); each concrete
// type is registered once under its name (quenda::json::register_type) before any read.

#include <quenda/json/describe.hpp>
#include <quenda/json/poly.hpp>

#include <memory>
#include <string_view>

namespace quenda::task {

struct TaskArgsFamily {
    static constexpr std::string_view name = "TaskArgs";
    static constexpr std::string_view tag = "type";
    static constexpr bool objects_only = true;
};
struct TaskResultFamily {
    static constexpr std::string_view name = "TaskResult";
    static constexpr std::string_view tag = "type";
    static constexpr bool objects_only = true;
};
struct TaskUpdateFamily {
    static constexpr std::string_view name = "TaskUpdate";
    static constexpr std::string_view tag = "type";
    static constexpr bool objects_only = true;
};

// Values are immutable once made, so copies share them.
using TaskArgs = json::Poly<TaskArgsFamily>;
using TaskResult = json::Poly<TaskResultFamily>;
using TaskUpdate = json::Poly<TaskUpdateFamily>;

// The update of kinds that report no progress; read only from the unit form.
struct VoidTaskUpdate {
    friend bool operator==(const VoidTaskUpdate&, const VoidTaskUpdate&) = default;
};

// Registers the framework's own values (VoidTaskUpdate); idempotent.
void register_framework_types();

}  // namespace quenda::task

template <>
struct quenda::json::Describe<quenda::task::VoidTaskUpdate> {
    static constexpr auto desc = unit_record<quenda::task::VoidTaskUpdate>("VoidTaskUpdate");
};
