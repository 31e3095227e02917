#include "process/main/runtime/actors/export/unfinished_exports.hpp"

#include "process/main/runtime/actors/export/export_actor.hpp"
#include "tasks/kinds.hpp"

#include <quenda/base/quoted.hpp>
#include <quenda/folder_calls/folder_calls.hpp>
#include <quenda/log/log.hpp>
#include <quenda/platform/replace_file.hpp>
#include <quenda/rt/runtime.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quenda::process::main::runtime::actors::export_ {
namespace {

namespace fs = std::filesystem;

// The first is the name an earlier version of the program gave its record of video exports alone.
constexpr std::string_view kUnfinishedExportsFile = "unfinished-video-exports";
constexpr std::string_view kUnfinishedFolderExportsFile = "unfinished-folder-exports";

// Adds `output` to the record, or drops one entry of it, on the blocking pool.
rt::Task<void> change_record(SharedUnfinishedExports record, fs::path output, bool adding) {
    auto changing = rt::spawn_blocking([record, output, adding] {
        return adding ? record->add(output) : record->drop(output);
    });
    const auto changed = co_await changing;
    if (changed && *changed) co_return;
    QLOG_WARN(kLogTarget, "Failed to {} the record of unfinished exports: {}", adding ? "add to" : "drop from",
              !changed ? changed.error().message() : changed->error().message());
}

// Whether the export's folder may hold what it left: only a folder that is not there holds
// nothing, while one that answers with an error (a share whose connection dropped) may show the
// file again once it is back.
base::Result<bool> may_hold_leftovers(const fs::path& folder) {
    const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened >= 0) {
        ::close(opened);
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(base::last_os_error().context("Failed to open " + base::quoted_path(folder)));
}

// The sweep of one entry, in calls about its folder: the look, then the listing in parts and
// each removal (a hidden folder's tree a part at a time).
rt::Task<base::Result<bool>> sweep_in_steps(Leftover leftover, fs::path output) {
    const fs::path folder = output.parent_path();
    auto looking = folder_calls::call<bool>(folder, [folder] { return may_hold_leftovers(folder); });
    auto there = co_await std::move(looking);
    if (!there) co_return std::unexpected(std::move(there.error()));
    if (!*there) co_return true;
    if (leftover == Leftover::BuildingFolders) {
        auto removing = tasks::remove_abandoned_export_folders_in_steps(std::move(output));
        co_return co_await std::move(removing);
    }
    auto removing = tasks::remove_abandoned_video_export_parts_in_steps(std::move(output));
    co_return co_await std::move(removing);
}

// One entry of the start's sweep.
rt::Task<void> sweep_unfinished_export(SharedUnfinishedExports record, fs::path output) {
    auto sweeping = sweep_in_steps(record->leftover(), output);
    const base::Result<bool> swept = co_await std::move(sweeping);
    if (!swept) {
        QLOG_WARN(kLogTarget, "What the export {} left unfinished is looked for again at the next start: {}",
                  base::quoted_path(output), swept.error().message());
        co_return;
    }
    // Still held (a worker of the last run not gone yet, or a run of this one): kept.
    if (!*swept) co_return;
    auto forgetting = forget_unfinished_export(std::move(record), std::move(output));
    co_await std::move(forgetting);
}

}  // namespace

base::Status UnfinishedExports::load() {
    if (entries_) return {};
    std::error_code ec;
    if (!fs::exists(file_, ec)) {
        if (ec) return base::fail("Failed to look at " + base::quoted_path(file_) + ": " + ec.message());
        entries_.emplace();
        return {};
    }
    std::ifstream in(file_, std::ios::binary);
    if (!in) return std::unexpected(base::last_os_error().context("Failed to open " + base::quoted_path(file_)));
    std::vector<fs::path> found;
    // Only whole paths: anything else names no output of this program.
    for (std::string entry; std::getline(in, entry, '\0');)
        if (fs::path path(entry); path.is_absolute()) found.push_back(std::move(path));
    if (in.bad()) return std::unexpected(base::last_os_error().context("Failed to read " + base::quoted_path(file_)));
    entries_ = std::move(found);
    return {};
}

base::Status UnfinishedExports::write() const {
    std::string contents;
    for (const fs::path& entry : *entries_) {
        contents += entry.native();
        contents += '\0';
    }
    if (auto written = platform::replace_file(file_, contents); !written)
        return std::unexpected(std::move(written.error()).context("Failed to write " + base::quoted_path(file_)));
    return {};
}

base::Status UnfinishedExports::add(const fs::path& output) {
    const std::lock_guard lock(mutex_);
    if (auto loaded = load(); !loaded) return loaded;
    entries_->push_back(output);
    if (auto written = write(); !written) {
        entries_->pop_back();
        return written;
    }
    return {};
}

base::Status UnfinishedExports::drop(const fs::path& output) {
    const std::lock_guard lock(mutex_);
    if (auto loaded = load(); !loaded) return loaded;
    const auto found = std::ranges::find(*entries_, output);
    if (found == entries_->end()) return {};
    entries_->erase(found);
    if (auto written = write(); !written) {
        entries_->push_back(output);
        return written;
    }
    return {};
}

base::Result<std::vector<fs::path>> UnfinishedExports::entries() {
    const std::lock_guard lock(mutex_);
    if (auto loaded = load(); !loaded) return std::unexpected(std::move(loaded.error()));
    return *entries_;
}

SharedUnfinishedExports unfinished_exports_in(const fs::path& data) {
    return std::make_shared<UnfinishedExports>(data / std::string(kUnfinishedExportsFile), Leftover::HiddenFiles);
}

SharedUnfinishedExports unfinished_folder_exports_in(const fs::path& data) {
    return std::make_shared<UnfinishedExports>(data / std::string(kUnfinishedFolderExportsFile),
                                               Leftover::BuildingFolders);
}

std::shared_ptr<const UnfinishedRecords> unfinished_records_in(const fs::path& data) {
    return std::make_shared<const UnfinishedRecords>(
        UnfinishedRecords{unfinished_exports_in(data), unfinished_folder_exports_in(data)});
}

rt::Task<void> record_unfinished_export(SharedUnfinishedExports record, fs::path output) {
    return change_record(std::move(record), std::move(output), true);
}

rt::Task<void> forget_unfinished_export(SharedUnfinishedExports record, fs::path output) {
    return change_record(std::move(record), std::move(output), false);
}

rt::Task<void> sweep_unfinished_exports(SharedUnfinishedExports record) {
    auto reading = rt::spawn_blocking([record] { return record->entries(); });
    auto read = co_await reading;
    if (!read || !*read) {
        QLOG_WARN(kLogTarget, "Unfinished exports were not looked for: {}",
                  !read ? read.error().message() : read->error().message());
        co_return;
    }
    std::vector<rt::JoinHandle<void>> sweeps;
    for (fs::path& output : **read) sweeps.push_back(rt::spawn(sweep_unfinished_export(record, std::move(output))));
    for (rt::JoinHandle<void>& sweep : sweeps) {
        auto ended = co_await std::move(sweep);
        (void)ended;
    }
}

}  // namespace quenda::process::main::runtime::actors::export_
