#pragma once

// The disk stats actor: keeps the state's disk figures current. Four seconds after start, then
// every minute and whenever asked, it runs "read_disk_stats" for the root file system and the
// projects folder and queues "disk_stats.update" with the figures in gigabytes and how much
// space the user is advised to free. Its first failure ends it (logged and reported).

#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

#include <quenda/base/error.hpp>
#include <quenda/rt/mpsc.hpp>
#include <quenda/rt/task.hpp>
#include <quenda/store/manager.hpp>
#include <quenda/store/model/tasks.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quenda::process::main::runtime::actors::disk_stats {

inline constexpr std::string_view kLogTarget = "quenda::process::main::runtime::actors::disk_stats";
inline constexpr std::size_t kRequestCapacity = 8;
inline constexpr std::chrono::seconds kFirstReadingDelay{4};
inline constexpr std::chrono::seconds kReadingPeriod{60};
// Free space below these (in decimal gigabytes) comes with advice to free the difference.
inline constexpr double kMainVolumeThresholdGigabytes = 30;
inline constexpr double kProjectsFolderThresholdGigabytes = 20;
// The volume of the system: the root file system.
inline const std::filesystem::path kMainVolume{"/"};

// Asks for a reading now.
struct ReadNow {};

struct DiskStatsActorHandle {
    rt::mpsc::Sender<ReadNow> requests;

    // Queues a reading; fails once the actor has ended.
    [[nodiscard]] rt::Task<base::Status> refresh() const;
};

// The state's figures for the two volumes.
[[nodiscard]] store::DiskStats disk_stats_of(const store::DiskStatsTaskEntry& main, const store::DiskStatsTaskEntry& projects);

// Starts the actor on the current runtime; returns at once. Once `quitting` is cancelled its end
// by a closed queue is not said.
DiskStatsActorHandle init_disk_stats_actor(task::TaskActorHandle tasks, store::StoreManager store_manager,
                                           CommandSender commands, rt::CancellationToken quitting = {});

}  // namespace quenda::process::main::runtime::actors::disk_stats
