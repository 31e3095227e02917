#pragma once

// The "export_timeline" task body: a new folder named after the project under the chosen
// folder, a copy of every media file the scene timelines use in its "medias" folder, and the
// XMEML document "project.xml" that points at those copies.

#include <quenda/json/describe.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/tasks_state.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/task_error.hpp>

#include <expected>
#include <filesystem>
#include <string_view>

namespace quenda::tasks::export_timeline {

inline constexpr std::string_view kLogTarget = "quenda::tasks::export_timeline";

enum class ExportFormat : std::uint8_t { Fcp7 };

// What the document writer is given beside the timeline.
struct ExportOptions {
    std::filesystem::path exported_project_path;
    ExportFormat format = ExportFormat::Fcp7;
};

// Progress: (i + 1) / n x 0.5 after the i-th of n copies, then 0.8 once the timeline is
// converted; the result follows the document. The folder is built under a hidden temporary
// name beside its own and renamed to its own once the document is written; a cancellation
// (seen between copies) or a failure removes it, so no partial export carries the name.
rt::Task<std::expected<store::ExportTimelineTaskResult, task::TaskError>> run(store::ExportTimelineTaskArgs args,
                                                                              task::SharedTaskContext context);

}  // namespace quenda::tasks::export_timeline

template <>
struct quenda::json::Describe<quenda::tasks::export_timeline::ExportFormat> {
    static constexpr auto desc =
        enumeration<quenda::tasks::export_timeline::ExportFormat>("ExportFormat", external(), unit("Fcp7"));
};
template <>
struct quenda::json::Describe<quenda::tasks::export_timeline::ExportOptions> {
    using T = quenda::tasks::export_timeline::ExportOptions;
    static constexpr auto desc = record<T>("ExportOptions", field<&T::exported_project_path>("exported_project_path"),
                                           field<&T::format>("format"));
};
