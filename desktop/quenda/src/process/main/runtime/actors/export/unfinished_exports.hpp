#pragma once

// The video exports whose hidden file may still lie beside their output. A run cut short whose
// worker a drive held past the program's end (a quit or a kill while the drive held it, or a
// drive that answered only after the quit) leaves its hidden file with nobody left to sweep it:
// the record names it for the next start. One file in the data folder, written whole each time;
// an entry goes in before the export's worker can start and goes once the export has finished,
// or once a start's sweep of its folder has found nothing of it held there.

#include <quenda/base/error.hpp>
#include <quenda/rt/task.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quenda::process::main::runtime::actors::export_ {

class UnfinishedExports {
public:
    // The record kept in `file`: each output's path followed by a NUL, which no path holds. An
    // output exported twice at once is there twice, once for each run.
    explicit UnfinishedExports(std::filesystem::path file) : file_(std::move(file)) {}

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
    std::mutex mutex_;
    std::optional<std::vector<std::filesystem::path>> entries_;
};

using SharedUnfinishedExports = std::shared_ptr<UnfinishedExports>;

// The record of the data folder `data`.
[[nodiscard]] SharedUnfinishedExports unfinished_exports_in(const std::filesystem::path& data);

// Adds `output`, or drops one entry of it, on the blocking pool; a failure is logged (an export
// then goes on unrecorded, or its entry stays for the next start).
[[nodiscard]] rt::Task<void> record_unfinished_export(SharedUnfinishedExports record, std::filesystem::path output);
[[nodiscard]] rt::Task<void> forget_unfinished_export(SharedUnfinishedExports record, std::filesystem::path output);
// The start's sweep: for each entry the record holds, side by side, the hidden files beside its
// output that no run holds are removed in a folder call about its folder, and the entry dropped
// once none is left there. A folder that does not answer, or where something still holds one,
// keeps its entry for the next start: a drive that does not answer costs its own entries one
// bound and the others nothing.
[[nodiscard]] rt::Task<void> sweep_unfinished_exports(SharedUnfinishedExports record);

}  // namespace quenda::process::main::runtime::actors::export_
