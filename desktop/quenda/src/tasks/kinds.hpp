#pragma once

// The thirteen task kinds: their value types, request settings, labels, digests, runners
// and the checked conversions back from the type-erased values.

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/model/tasks_describe.hpp>
#include <quenda/task/context.hpp>
#include <quenda/task/families.hpp>
#include <quenda/task/labels.hpp>
#include <quenda/task/request.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenda::tasks {

struct TaskKind {
    std::string_view name;
    std::string_view args_type;  // registered names of the three values
    std::string_view result_type;
    std::string_view update_type;
    task::TaskProfile profile = task::TaskProfile::CPUBound;
    bool poisonous = false;
    std::optional<std::uint64_t> max_concurrency;
    // Only results of pure computations are answered from the result cache: anything that
    // looks at the machine (permissions, disk space) or writes files must run every time.
    bool cacheable = false;
    // The request digest of arguments of this kind; fails for arguments of another type.
    base::Result<std::string> (*request_hash)(const task::TaskArgs& args) = nullptr;
    // The label map of arguments of this kind (empty for arguments of another type).
    task::Labels (*labels)(const task::TaskArgs& args) = nullptr;
    task::TaskRunner runner = nullptr;
    // These as task::TaskKindInfo's.
    bool worker_ended_when_cancel_stalls = false;
    rt::Task<base::Result<bool>> (*after_ended_worker)(task::TaskArgs args) = nullptr;
    std::filesystem::path (*leftovers_folder)(const task::TaskArgs& args) = nullptr;
    std::optional<std::filesystem::path> (*held_by)(const task::TaskArgs& args, const task::TaskUpdate& last) = nullptr;
    std::optional<std::filesystem::path> (*reads)(const task::TaskArgs& args) = nullptr;
};

// Whether `name` is one that a video export to `output` gives its file while it is written:
// ".", the output's stem, ".", 8 lower-case hexadecimal digits, the output's extension. The
// developers' timeline dump names its file so too.
bool is_video_export_part(std::string_view name, const std::filesystem::path& output);
// A new name of that naming beside `output`, its digits drawn at random.
std::filesystem::path new_video_export_part(const std::filesystem::path& output);
// Removes, beside `output`, the files of that naming that no export holds (their run cut short
// by its worker's end); true when none is left held. Blocks on file input and output.
bool remove_abandoned_video_export_parts(const std::filesystem::path& output);
// The same in steps, each a call about the output's folder (folder_calls::sweep_unfinished_in_steps).
rt::Task<base::Result<bool>> remove_abandoned_video_export_parts_in_steps(std::filesystem::path output);

// The folder a timeline's or recordings' export of the project named `project_name` into
// `output_dir` is named after: `output_dir` and the project's name as a folder's. Its hidden
// folders (util::directory::is_building_folder_of) lie beside it.
std::filesystem::path export_folder_named(const std::filesystem::path& output_dir, std::string_view project_name);
// Removes, beside `named` (an export_folder_named), the hidden folders of its exports that no run
// holds, in steps, each a call about that folder (util::directory::remove_abandoned_folders_in_steps):
// true when none is left held.
rt::Task<base::Result<bool>> remove_abandoned_export_folders_in_steps(std::filesystem::path named);

// In table order; registers the task value types on first use.
std::span<const TaskKind> task_kinds();
const TaskKind* find_task_kind(std::string_view name);

// Registers the 40 task value types (13 arguments, 13 results, 14 updates); idempotent and
// safe from any thread. Every process that reads task values calls it before reading.
void register_task_types();

// The kinds a task-worker process may run: one entry per kind, with its runner, in the
// registry's own order (export_video first, import_media last), not the kinds table's.
struct TaskWorkerRegistryEntry {
    std::string_view kind;
    task::TaskRunner runner = nullptr;
    bool task_worker = true;  // may run in a task-worker process (every kind)
    bool dev_only = false;    // set for "dev_export_render_timeline" only; nothing acts on it
};
std::span<const TaskWorkerRegistryEntry> task_worker_registry();
// Installs the body of a kind whose work lives in a library of its own, which only the
// programs that run it link (the transcription needs the speech libraries); from then on the
// kind's runner runs it. Without one a run ends with "task body not built yet: " and the
// kind. Call it before any run starts.
void install_task_body(std::string_view kind, task::TaskRunner body);
const TaskWorkerRegistryEntry* find_task_worker(std::string_view kind);

// Checked conversions of a received update to the kind's own update, for the five kinds
// whose progress the main process follows; on another type: "update is not of type " +
// the task type path + "::Update".
template <class Update>
base::Result<Update> downcast_update(const task::TaskUpdate& update);

// A run's result as the kind's own result type; on another type: "Executor returned a
// result of unexpected type for task " + kind.
template <class Result>
base::Result<Result> downcast_task_result(std::string_view kind, const task::TaskResult& result) {
    if (const Result* r = result.template get_if<Result>()) return *r;
    return std::unexpected(base::Error("Executor returned a result of unexpected type for task " + std::string(kind)));
}

extern template base::Result<store::ImportMediaTaskUpdate> downcast_update(const task::TaskUpdate&);
extern template base::Result<store::TranscribeMediaTaskUpdate> downcast_update(const task::TaskUpdate&);
extern template base::Result<store::ExportVideoTaskUpdate> downcast_update(const task::TaskUpdate&);
extern template base::Result<store::ExportTimelineTaskUpdate> downcast_update(const task::TaskUpdate&);
extern template base::Result<store::ExportRecordingsTaskUpdate> downcast_update(const task::TaskUpdate&);

}  // namespace quenda::tasks
