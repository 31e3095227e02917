#include "tasks/kinds.hpp"

#include "tasks/compute_thumbnail/compute_thumbnail.hpp"
#include "tasks/source_thumbnail/source_thumbnail.hpp"
#include "tasks/compute_waveform/compute_waveform.hpp"
#include "tasks/dev_export_render_timeline/dev_export_render_timeline.hpp"
#include "tasks/export_recordings/export_recordings.hpp"
#include "tasks/export_timeline.hpp"
#include "tasks/import_media/import_media.hpp"
#include "tasks/machine/machine.hpp"
#include "tasks/recover_media/recover_media.hpp"
#include "util/directory.hpp"

#include <quenda/base/hidden_file.hpp>
#include <quenda/base/quoted.hpp>
#include <quenda/base/utf8.hpp>
#include <quenda/base/uuid.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/folder_calls/listing.hpp>
#include <quenda/log/log.hpp>
#include <quenda/json/json.hpp>
#include <quenda/json/poly.hpp>
#include <quenda/store/model/tasks_descriptors.hpp>
#include <quenda/task/digest.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace quenda::tasks {
namespace {

using namespace quenda::store;
using task::Labels;
using task::TaskArgs;
using task::TaskOutcome;
using task::TaskProfile;
namespace fs = std::filesystem;

// How a kind's arguments become labels.
enum class LabelRule : std::uint8_t { KindOnly, ProjectId, ProjectRecord, PathAndProjectId };

template <class Args>
struct Kind;

#define QUENDA_TASK_KIND(kind_name, ArgsT, ResultT, UpdateT, rule)   \
    template <>                                                      \
    struct Kind<ArgsT> {                                             \
        static constexpr std::string_view name = kind_name;          \
        using Result = ResultT;                                      \
        using Update = UpdateT;                                      \
        static constexpr LabelRule labels = LabelRule::rule;         \
    };

QUENDA_TASK_KIND("check_permissions", CheckPermissionsTaskArgs, CheckPermissionsTaskResult, CheckPermissionsTaskUpdate,
                 KindOnly)
QUENDA_TASK_KIND("request_permissions", RequestPermissionsTaskArgs, RequestPermissionsTaskResult,
                 RequestPermissionsTaskUpdate, KindOnly)
QUENDA_TASK_KIND("read_disk_stats", ReadDiskStatsTaskArgs, DiskStatsTaskResult, ReadDiskStatsTaskUpdate, KindOnly)
QUENDA_TASK_KIND("import_media", ImportMediaTaskArgs, ImportMediaTaskResult, ImportMediaTaskUpdate, ProjectId)
QUENDA_TASK_KIND("recover_media", RecoverMediaTaskArgs, RecoverMediaTaskResult, RecoverMediaTaskUpdate,
                 PathAndProjectId)
QUENDA_TASK_KIND("transcribe_media", TranscribeMediaTaskArgs, TranscribeMediaTaskResult, TranscribeMediaTaskUpdate,
                 ProjectId)
QUENDA_TASK_KIND("compute_thumbnail", ComputeThumbnailTaskArgs, ComputeThumbnailTaskResult, ComputeThumbnailTaskUpdate,
                 PathAndProjectId)
QUENDA_TASK_KIND("compute_waveform", ComputeWaveformTaskArgs, ComputeWaveformTaskResult, ComputeWaveformTaskUpdate,
                 PathAndProjectId)
QUENDA_TASK_KIND("source_thumbnail", SourceThumbnailTaskArgs, SourceThumbnailTaskResult, SourceThumbnailTaskUpdate,
                 KindOnly)
QUENDA_TASK_KIND("export_video", ExportVideoTaskArgs, ExportVideoTaskResult, ExportVideoTaskUpdate, ProjectRecord)
QUENDA_TASK_KIND("export_timeline", ExportTimelineTaskArgs, ExportTimelineTaskResult, ExportTimelineTaskUpdate,
                 ProjectRecord)
QUENDA_TASK_KIND("export_recordings", ExportRecordingsTaskArgs, ExportRecordingsTaskResult, ExportRecordingsTaskUpdate,
                 ProjectRecord)
QUENDA_TASK_KIND("dev_export_render_timeline", DevExportRenderTimelineTaskArgs, DevExportRenderTimelineTaskResult,
                 DevExportRenderTimelineTaskUpdate, ProjectRecord)
#undef QUENDA_TASK_KIND

template <class T>
constexpr std::string_view registered_name() {
    return json::detail::desc_view<T>.name;
}

template <class Args>
base::Result<std::string> request_hash_for(const TaskArgs& args) {
    const Args* typed = args.get_if<Args>();
    if (typed == nullptr)
        return std::unexpected(base::Error("Invalid task arguments for task '" + std::string(Kind<Args>::name) + "'"));
    return task::request_hash(Kind<Args>::name, *typed);
}

template <class Args>
Labels labels_for(const TaskArgs& args) {
    const Args* a = args.get_if<Args>();
    if (a == nullptr) return {};
    constexpr std::string_view kind = Kind<Args>::name;
    if constexpr (Kind<Args>::labels == LabelRule::KindOnly) {
        return task::labels_from_pairs({{kind, "true"}});
    } else if constexpr (Kind<Args>::labels == LabelRule::ProjectId) {
        return task::labels_from_pairs({{kind, "true"}, {"project", a->project_id}});
    } else if constexpr (Kind<Args>::labels == LabelRule::ProjectRecord) {
        return task::labels_from_pairs({{kind, "true"}, {"project", a->project.id}});
    } else {
        const std::string path = base::to_utf8_lossy(a->path.native());
        return task::labels_from_pairs({{kind, path}, {"project", a->project_id}});
    }
}

task::TaskRunner installed_body(std::string_view kind);

// The body built in here for a kind, or null for one whose body the program installs.
template <class Args>
constexpr auto built_in_body() {
    if constexpr (std::is_same_v<Args, ExportTimelineTaskArgs>) return &export_timeline::run;
    else if constexpr (std::is_same_v<Args, ExportRecordingsTaskArgs>) return &export_recordings::run;
    else if constexpr (std::is_same_v<Args, DevExportRenderTimelineTaskArgs>) return &dev_export_render_timeline::run;
    else if constexpr (std::is_same_v<Args, ImportMediaTaskArgs>) return &import_media::run;
    else if constexpr (std::is_same_v<Args, ComputeThumbnailTaskArgs>) return &compute_thumbnail::run;
    else if constexpr (std::is_same_v<Args, ComputeWaveformTaskArgs>) return &compute_waveform::run;
    else if constexpr (std::is_same_v<Args, RecoverMediaTaskArgs>) return &recover_media::run;
    else if constexpr (std::is_same_v<Args, ReadDiskStatsTaskArgs>) return &machine::read_disk_stats;
    else if constexpr (std::is_same_v<Args, CheckPermissionsTaskArgs>) return &machine::check_permissions;
    else if constexpr (std::is_same_v<Args, RequestPermissionsTaskArgs>) return &machine::request_permissions;
    else if constexpr (std::is_same_v<Args, SourceThumbnailTaskArgs>) return &source_thumbnail::run;
    else return nullptr;
}

// A kind's body, its result made type-erased. The bodies come with the kinds' own work: built
// in here, or installed by the program when the work lives in a library of its own; until
// then a run ends with the failure below.
template <class Args>
rt::Task<TaskOutcome> run_kind(task::SharedTaskRequest request, task::SharedTaskContext context) {
    const std::string kind(Kind<Args>::name);
    const Args* args = request->args.get_if<Args>();
    if (args == nullptr)
        co_return std::unexpected(task::TaskError::other("Invalid task arguments for task '" + kind + "'"));
    constexpr auto body = built_in_body<Args>();
    if constexpr (!std::is_null_pointer_v<decltype(body)>) {
        auto running = body(*args, std::move(context));
        auto done = co_await std::move(running);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return TaskOutcome(std::in_place, task::TaskResult(std::move(*done)));
    } else {
        if (const task::TaskRunner installed = installed_body(kind); installed != nullptr) {
            auto run = installed(std::move(request), std::move(context));
            co_return co_await std::move(run);
        }
        co_return std::unexpected(task::TaskError::other("task body not built yet: " + kind));
    }
}

template <class Args>
constexpr TaskKind kind_entry(std::optional<std::uint64_t> max_concurrency = std::nullopt, bool poisonous = false,
                              bool cacheable = false) {
    using K = Kind<Args>;
    return TaskKind{K::name,
                    registered_name<Args>(),
                    registered_name<typename K::Result>(),
                    registered_name<typename K::Update>(),
                    TaskProfile::CPUBound,
                    poisonous,
                    max_concurrency,
                    cacheable,
                    &request_hash_for<Args>,
                    &labels_for<Args>,
                    &run_kind<Args>};
}

// An import's copy a killed worker left is swept by the import that asked for it, and again
// once the worker has really gone: one stuck in a slow drive's read holds its copy until then,
// and whatever shares its file (a process it forked) may hold it a while longer. While this
// run's copy is still held, it is swept again later; other runs' live copies are theirs.
rt::Task<base::Result<bool>> sweep_import_folder(task::TaskArgs args) {
    const auto* import = args.get_if<ImportMediaTaskArgs>();
    if (import == nullptr) co_return true;
    const fs::path target = import->target_path;
    auto sweeping = import_media::remove_abandoned_copies_in_steps(target.parent_path());
    auto held = co_await std::move(sweeping);
    if (!held) co_return std::unexpected(std::move(held.error()));
    co_return std::ranges::none_of(*held, [&](const fs::path& copy) {
        return import_media::is_copy_of(copy.filename().string(), target);
    });
}

std::filesystem::path import_folder(const task::TaskArgs& args) {
    const auto* import = args.get_if<ImportMediaTaskArgs>();
    return import != nullptr ? import->target_path.parent_path() : std::filesystem::path();
}

// A video export's or the developers' timeline dump's hidden file a killed worker held (one stuck
// in a write to a drive that stopped answering) goes once that worker has really gone, that is
// once the drive answers again.
template <class Args>
rt::Task<base::Result<bool>> sweep_export_parts(task::TaskArgs args) {
    const auto* exported = args.get_if<Args>();
    if (exported == nullptr) co_return true;
    auto removing = remove_abandoned_video_export_parts_in_steps(exported->output_path);
    co_return co_await std::move(removing);
}

template <class Args>
std::filesystem::path export_parts_folder(const task::TaskArgs& args) {
    const auto* exported = args.get_if<Args>();
    return exported != nullptr ? exported->output_path.parent_path() : std::filesystem::path();
}

// An import tells its progress as it opens its source (0), as its measure's reads move on (10 up
// to 20, however slowly the machine decodes) and as its copy moves on (20 up to 100): told
// nothing for the bound at any of them, it waits on the source's drive. A picture's measure alone
// is not bounded: its decoder reads and decodes it in calls that tell nothing meanwhile, and a
// large picture's decode may take long on a slow machine; a call that reads the source looks at
// its drive instead (`reads`).
std::optional<std::filesystem::path> import_held_by(const task::TaskArgs& args, const task::TaskUpdate& last) {
    const auto* import = args.get_if<ImportMediaTaskArgs>();
    const auto* update = last.get_if<ImportMediaTaskUpdate>();
    if (import == nullptr || update == nullptr) return std::nullopt;
    const auto* progress = std::get_if<ImportMediaTaskUpdate::Progress>(&update->value);
    if (progress == nullptr) return std::nullopt;
    const bool measuring = progress->percentage > 0.0F && progress->percentage < 20.0F;
    if (measuring && import_media::is_picture(import->file_path)) return std::nullopt;
    return import->file_path.parent_path();
}

// A video export tells its progress every second while its loop runs, and that loop does the
// file's writes: told nothing for the bound, it is held in a write to its destination's drive.
std::optional<std::filesystem::path> video_export_held_by(const task::TaskArgs& args, const task::TaskUpdate&) {
    const auto* video = args.get_if<ExportVideoTaskArgs>();
    if (video == nullptr) return std::nullopt;
    return video->output_path.parent_path();
}

// A recovery tells its progress at most twice a second while it copies the recording's packets
// into its repaired copy beside it (a recording whose length is unknown tells none, and is not
// bounded): told nothing for the bound after that, it waits on the recording's drive.
std::optional<std::filesystem::path> recovery_held_by(const task::TaskArgs& args, const task::TaskUpdate& last) {
    const auto* recovery = args.get_if<RecoverMediaTaskArgs>();
    if (recovery == nullptr || last.get_if<RecoverMediaTaskUpdate>() == nullptr) return std::nullopt;
    return recover_media::recording_of(recovery->path).parent_path();
}

std::filesystem::path recovery_folder(const task::TaskArgs& args) {
    const auto* recovery = args.get_if<RecoverMediaTaskArgs>();
    return recovery != nullptr ? recover_media::recording_of(recovery->path).parent_path() : std::filesystem::path();
}

// The repaired copy a killed worker was writing goes once that worker has gone: one file, one
// call about the recording's folder.
rt::Task<base::Result<bool>> sweep_recovery_copy(task::TaskArgs args) {
    const auto* recovery = args.get_if<RecoverMediaTaskArgs>();
    if (recovery == nullptr) co_return true;
    auto removing = folder_calls::call<bool>(recovery_folder(args), [path = recovery->path]() -> base::Result<bool> {
        return recover_media::remove_abandoned_copy(path);
    });
    co_return co_await std::move(removing);
}

// The folder a killed worker of the timeline's or the recordings' export was building under its
// hidden name goes once that worker has gone; the other live exports of the project into that
// folder hold theirs.
template <class Args>
rt::Task<base::Result<bool>> sweep_export_folder(task::TaskArgs args) {
    const auto* exported = args.get_if<Args>();
    if (exported == nullptr) co_return true;
    auto removing = remove_abandoned_export_folders_in_steps(export_folder_named(exported->output_dir, exported->project.name));
    co_return co_await std::move(removing);
}

template <class Args>
std::filesystem::path export_folder(const task::TaskArgs& args) {
    const auto* exported = args.get_if<Args>();
    return exported != nullptr ? exported->output_dir : std::filesystem::path();
}

// The timeline's export tells its progress after each media's whole copy (below 50), which may
// rightly take long, and is not bounded there; from the last copy on (50 and up) it converts,
// writes its document and names its folder, which take no time: told nothing for the bound
// then, it waits on the destination's drive.
std::optional<std::filesystem::path> timeline_export_held_by(const task::TaskArgs& args, const task::TaskUpdate& last) {
    const auto* exported = args.get_if<ExportTimelineTaskArgs>();
    const auto* update = last.get_if<ExportTimelineTaskUpdate>();
    if (exported == nullptr || update == nullptr) return std::nullopt;
    const auto* progress = std::get_if<ExportTimelineTaskUpdate::Progress>(&update->value);
    if (progress == nullptr || progress->percentage < 0.5) return std::nullopt;
    return exported->output_dir;
}

// The hooks of a kind whose run a drive may hold (bounded on its progress, its worker ended when
// its Cancel stalls, what it left cleared once that worker has gone).
struct DriveHooks {
    rt::Task<base::Result<bool>> (*clear)(task::TaskArgs);
    std::filesystem::path (*folder)(const task::TaskArgs&);
    std::optional<std::filesystem::path> (*held_by)(const task::TaskArgs&, const task::TaskUpdate&);
};

constexpr TaskKind held_by_drives(TaskKind kind, DriveHooks hooks) {
    kind.worker_ended_when_cancel_stalls = true;
    kind.after_ended_worker = hooks.clear;
    kind.leftovers_folder = hooks.folder;
    kind.held_by = hooks.held_by;
    return kind;
}

// A kind that leaves nothing when its worker is killed (it writes no file of the user's) and that
// is not bounded on its progress: it tells none (a thumbnail's and a waveform's decode, the
// machine's checks, a disk's stats, each within a folder call's bound), or what it tells follows
// work that may rightly take long between two steps (the transcription's model load, decode and
// recognition). A stalled Cancel still ends its worker.
constexpr TaskKind ended_when_cancel_stalls(TaskKind kind) {
    kind.worker_ended_when_cancel_stalls = true;
    return kind;
}

// The user's file a run of the kind reads while it tells nothing (a thumbnail's, a waveform's
// and a transcription's media, an import's source while it measures a picture or has told
// nothing yet): a run held there by its drive is found by a call about that file (`reads` of
// task::TaskKindInfo) and gives up its worker.
template <class Args, fs::path Args::*File>
std::optional<fs::path> file_read(const task::TaskArgs& args) {
    const auto* typed = args.get_if<Args>();
    if (typed == nullptr) return std::nullopt;
    return typed->*File;
}

constexpr TaskKind reading(TaskKind kind, std::optional<fs::path> (*reads)(const task::TaskArgs&)) {
    kind.reads = reads;
    return kind;
}

constexpr std::array<TaskKind, 13> kKinds{
    ended_when_cancel_stalls(kind_entry<CheckPermissionsTaskArgs>(std::nullopt, /*poisonous=*/true)),
    ended_when_cancel_stalls(kind_entry<RequestPermissionsTaskArgs>()),
    ended_when_cancel_stalls(kind_entry<ReadDiskStatsTaskArgs>()),
    reading(held_by_drives(kind_entry<ImportMediaTaskArgs>(), {&sweep_import_folder, &import_folder, &import_held_by}),
            &file_read<ImportMediaTaskArgs, &ImportMediaTaskArgs::file_path>),
    held_by_drives(kind_entry<RecoverMediaTaskArgs>(), {&sweep_recovery_copy, &recovery_folder, &recovery_held_by}),
    reading(ended_when_cancel_stalls(kind_entry<TranscribeMediaTaskArgs>(1, false, /*cacheable=*/true)),
            &file_read<TranscribeMediaTaskArgs, &TranscribeMediaTaskArgs::media_path>),
    reading(ended_when_cancel_stalls(kind_entry<ComputeThumbnailTaskArgs>(std::nullopt, false, /*cacheable=*/true)),
            &file_read<ComputeThumbnailTaskArgs, &ComputeThumbnailTaskArgs::path>),
    reading(ended_when_cancel_stalls(kind_entry<ComputeWaveformTaskArgs>(std::nullopt, false, /*cacheable=*/true)),
            &file_read<ComputeWaveformTaskArgs, &ComputeWaveformTaskArgs::path>),
    ended_when_cancel_stalls(kind_entry<SourceThumbnailTaskArgs>()),
    held_by_drives(kind_entry<ExportVideoTaskArgs>(), {&sweep_export_parts<ExportVideoTaskArgs>,
                                                       &export_parts_folder<ExportVideoTaskArgs>, &video_export_held_by}),
    held_by_drives(kind_entry<ExportTimelineTaskArgs>(), {&sweep_export_folder<ExportTimelineTaskArgs>,
                                                          &export_folder<ExportTimelineTaskArgs>, &timeline_export_held_by}),
    // Not bounded on its progress: it tells whole percents of a copy or an encode, and a percent
    // of a long recording's encode may rightly take longer than the bound.
    held_by_drives(kind_entry<ExportRecordingsTaskArgs>(), {&sweep_export_folder<ExportRecordingsTaskArgs>,
                                                            &export_folder<ExportRecordingsTaskArgs>, nullptr}),
    // Not bounded on its progress: it tells none.
    held_by_drives(kind_entry<DevExportRenderTimelineTaskArgs>(),
                   {&sweep_export_parts<DevExportRenderTimelineTaskArgs>,
                    &export_parts_folder<DevExportRenderTimelineTaskArgs>, nullptr}),
};

template <class Args>
void register_kind() {
    using K = Kind<Args>;
    json::register_type<task::TaskArgsFamily, Args>(registered_name<Args>());
    json::register_type<task::TaskResultFamily, typename K::Result>(registered_name<typename K::Result>());
    json::register_type<task::TaskUpdateFamily, typename K::Update>(registered_name<typename K::Update>());
}

// The task-worker registry keeps an order of its own, not the kinds table's.
constexpr std::array<std::string_view, 13> kWorkerOrder{
    "export_video",
    "check_permissions",
    "request_permissions",
    "compute_waveform",
    "compute_thumbnail",
    "recover_media",
    "export_timeline",
    "export_recordings",
    "source_thumbnail",
    "transcribe_media",
    "dev_export_render_timeline",
    "read_disk_stats",
    "import_media",
};

constexpr const TaskKind& kind_named(std::string_view name) {
    for (const TaskKind& k : kKinds)
        if (k.name == name) return k;
    throw "a worker kind missing from the kinds table";  // a compile-time error: the tables disagree
}

constexpr std::array<TaskWorkerRegistryEntry, 13> kWorkers = [] {
    std::array<TaskWorkerRegistryEntry, 13> out{};
    for (std::size_t i = 0; i < kWorkerOrder.size(); ++i) {
        const TaskKind& k = kind_named(kWorkerOrder[i]);
        out[i] = {k.name, k.runner, true, k.name == "dev_export_render_timeline"};
    }
    return out;
}();

template <class Update>
constexpr std::string_view task_type_path() {
    if constexpr (std::is_same_v<Update, ImportMediaTaskUpdate>)
        return "quenda::tasks::import_media::ImportMediaTask";
    else if constexpr (std::is_same_v<Update, TranscribeMediaTaskUpdate>)
        return "quenda::tasks::transcribe_media::TranscribeMediaTask";
    else if constexpr (std::is_same_v<Update, ExportVideoTaskUpdate>)
        return "quenda::tasks::export_video::ExportVideoTask";
    else if constexpr (std::is_same_v<Update, ExportTimelineTaskUpdate>)
        return "quenda::tasks::export_timeline::ExportTimelineTask";
    else
        return "quenda::tasks::export_recordings::ExportRecordingsTask";
}

// The installed bodies, in the kinds table's order.
std::array<std::atomic<task::TaskRunner>, kKinds.size()> g_bodies{};

std::size_t kind_index(std::string_view kind) {
    std::size_t i = 0;
    while (i < kKinds.size() && kKinds[i].name != kind) ++i;
    return i;
}

task::TaskRunner installed_body(std::string_view kind) {
    const std::size_t i = kind_index(kind);
    return i < g_bodies.size() ? g_bodies[i].load() : nullptr;
}

}  // namespace

void install_task_body(std::string_view kind, task::TaskRunner body) {
    const std::size_t i = kind_index(kind);
    if (i < g_bodies.size()) g_bodies[i].store(body);
}

void register_task_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        task::register_framework_types();
        register_kind<CheckPermissionsTaskArgs>();
        register_kind<RequestPermissionsTaskArgs>();
        register_kind<ReadDiskStatsTaskArgs>();
        register_kind<ImportMediaTaskArgs>();
        register_kind<RecoverMediaTaskArgs>();
        register_kind<TranscribeMediaTaskArgs>();
        register_kind<ComputeThumbnailTaskArgs>();
        register_kind<ComputeWaveformTaskArgs>();
        register_kind<SourceThumbnailTaskArgs>();
        register_kind<ExportVideoTaskArgs>();
        register_kind<ExportTimelineTaskArgs>();
        register_kind<ExportRecordingsTaskArgs>();
        register_kind<DevExportRenderTimelineTaskArgs>();
    });
}

bool is_video_export_part(std::string_view name, const std::filesystem::path& output) {
    constexpr std::size_t kDigits = 8;
    const std::string prefix = "." + output.stem().string() + ".";
    const std::string extension = output.extension().string();
    if (name.size() != prefix.size() + kDigits + extension.size() || !name.starts_with(prefix) ||
        !name.ends_with(extension))
        return false;
    return base::is_lower_hex(name.substr(prefix.size(), kDigits));
}

std::filesystem::path new_video_export_part(const std::filesystem::path& output) {
    return output.parent_path() /
           ("." + output.stem().string() + "." + base::new_uuid_v4().substr(0, 8) + output.extension().string());
}

namespace {

bool told_video_export_parts(const base::SweptFiles& swept) {
    for (const std::filesystem::path& removed : swept.removed)
        QLOG_INFO("quenda::tasks::export_video", "Removed an unfinished video export: {}", base::quoted_path(removed));
    return swept.held.empty();
}

bool told_export_folders(const base::SweptFiles& swept) {
    for (const std::filesystem::path& removed : swept.removed)
        QLOG_INFO("quenda::tasks::export", "Removed an unfinished export folder: {}", base::quoted_path(removed));
    return swept.held.empty();
}

}  // namespace

bool remove_abandoned_video_export_parts(const std::filesystem::path& output) {
    return told_video_export_parts(base::remove_unfinished_files(
        output.parent_path(), [&](std::string_view name) { return is_video_export_part(name, output); }));
}

rt::Task<base::Result<bool>> remove_abandoned_video_export_parts_in_steps(std::filesystem::path output) {
    const fs::path folder = output.parent_path();
    auto sweeping = folder_calls::sweep_unfinished_in_steps(
        folder, [output](std::string_view name) { return is_video_export_part(name, output); });
    auto swept = co_await std::move(sweeping);
    if (!swept) co_return std::unexpected(std::move(swept.error()));
    co_return told_video_export_parts(*swept);
}

std::filesystem::path export_folder_named(const std::filesystem::path& output_dir, std::string_view project_name) {
    return output_dir / util::directory::sanitize_directory_name(project_name);
}

rt::Task<base::Result<bool>> remove_abandoned_export_folders_in_steps(std::filesystem::path named) {
    const fs::path folder = named.parent_path();
    auto removing = util::directory::remove_abandoned_folders_in_steps(
        folder, [base_name = named.filename().string()](std::string_view name) {
            return util::directory::is_building_folder_of(name, base_name);
        });
    auto swept = co_await std::move(removing);
    if (!swept) co_return std::unexpected(std::move(swept.error()));
    co_return told_export_folders(*swept);
}

std::span<const TaskKind> task_kinds() {
    register_task_types();
    return kKinds;
}

const TaskKind* find_task_kind(std::string_view name) {
    for (const TaskKind& k : task_kinds())
        if (k.name == name) return &k;
    return nullptr;
}

std::span<const TaskWorkerRegistryEntry> task_worker_registry() {
    register_task_types();
    return kWorkers;
}

const TaskWorkerRegistryEntry* find_task_worker(std::string_view kind) {
    for (const TaskWorkerRegistryEntry& w : task_worker_registry())
        if (w.kind == kind) return &w;
    return nullptr;
}

template <class Update>
base::Result<Update> downcast_update(const task::TaskUpdate& update) {
    if (const Update* u = update.get_if<Update>()) return *u;
    return std::unexpected(base::Error("update is not of type " + std::string(task_type_path<Update>()) + "::Update"));
}

template base::Result<ImportMediaTaskUpdate> downcast_update(const task::TaskUpdate&);
template base::Result<TranscribeMediaTaskUpdate> downcast_update(const task::TaskUpdate&);
template base::Result<ExportVideoTaskUpdate> downcast_update(const task::TaskUpdate&);
template base::Result<ExportTimelineTaskUpdate> downcast_update(const task::TaskUpdate&);
template base::Result<ExportRecordingsTaskUpdate> downcast_update(const task::TaskUpdate&);

}  // namespace quenda::tasks
