#pragma once

// The exports whose hidden file or folder may still lie beside their output. A run cut short whose
// worker a drive held past the program's end (a quit or a kill while the drive held it, or a
// drive that answered only after the quit) leaves its hidden file or folder with nobody left to
// sweep it: the record names it for the next start. Two files in the data folder, each written
// whole each time: one of the exports that write a file (a video, the developers' timeline dump),
// one of those that build a folder (a timeline's, the recordings'). An entry goes in before the
// export's worker can start and goes once the export has finished, or once a start's sweep of its
// folder has found nothing of it held there.

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quenda::process::main::runtime::actors::export_ {

// What a record's entries name, and so what the start's sweep looks for beside each.
enum class Leftover : std::uint8_t {
    // The output file: the hidden files named after it (tasks::is_video_export_part).
    HiddenFiles,
    // The folder an export is named after (tasks::export_folder_named): the hidden folders its runs
    // build in beside it.
    BuildingFolders,
};

class UnfinishedExports {
public:
    // The record kept in `file`: each entry's path followed by a NUL, which no path holds. An
    // output exported twice at once is there twice, once for each run.
    UnfinishedExports(std::filesystem::path file, Leftover leftover) : file_(std::move(file)), leftover_(leftover) {}

    [[nodiscard]] Leftover leftover() const { return leftover_; }

    // These block on the record's file (the blocking pool's work), one at a time; the first reads
    // what an earlier run of the program left, so that a change keeps it.
    base::Status add(const std::filesystem::path& output);
    // Drops one entry of `output`; with none, writes nothing.
    base::Status drop(const std::filesystem::path& output);
    base::Result<std::vector<std::filesystem::path>> entries();

private:
    base::Status load();
    base::Status write() const;

    std::filesystem::path file_;
    Leftover leftover_;
    std::mutex mutex_;
    std::optional<std::vector<std::filesystem::path>> entries_;
};

using SharedUnfinishedExports = std::shared_ptr<UnfinishedExports>;

// The records of the data folder `data`: the file exports' (the first record, whose format an
// earlier version of the program wrote too), the folder exports'.
[[nodiscard]] SharedUnfinishedExports unfinished_exports_in(const std::filesystem::path& data);
[[nodiscard]] SharedUnfinishedExports unfinished_folder_exports_in(const std::filesystem::path& data);

// Both records, as the export actor keeps them: one pointer its copies share.
struct UnfinishedRecords {
    SharedUnfinishedExports files;
    SharedUnfinishedExports folders;
};
[[nodiscard]] std::shared_ptr<const UnfinishedRecords> unfinished_records_in(const std::filesystem::path& data);

// Adds `output` (the entry of an export: its output file, or the folder it is named after), or
// drops one entry of it, on the blocking pool; a failure is logged (an export then goes on
// unrecorded, or its entry stays for the next start).
[[nodiscard]] rt::Task<void> record_unfinished_export(SharedUnfinishedExports record, std::filesystem::path output);
[[nodiscard]] rt::Task<void> forget_unfinished_export(SharedUnfinishedExports record, std::filesystem::path output);
// The start's sweep: for each entry the record holds, side by side, the hidden files or folders
// beside it that no run holds are removed in a folder call about its folder, and the entry dropped
// once none is left there. A folder that does not answer, or where something still holds one,
// keeps its entry for the next start: a drive that does not answer costs its own entries one
// bound and the others nothing.
[[nodiscard]] rt::Task<void> sweep_unfinished_exports(SharedUnfinishedExports record);

}  // namespace quenda::process::main::runtime::actors::export_
