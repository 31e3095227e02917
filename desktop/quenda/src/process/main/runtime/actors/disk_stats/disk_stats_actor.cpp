/*
 * Reads the total and free bytes of two volumes through the task actor, converts them to gigabytes
 * with an amount to free, and sends the result to the command queue. One spawned task waits out
 * the first delay, takes a reading, then gives the same reading routine to a loop driven by a
 * timer and the request queue. Errors travel up as a status to the outermost coroutine, which
 * decides whether to log and report them. The handle holds only the sending end of the request
 * queue, so requests made before the loop starts wait there.
 */
#include "process/main/runtime/actors/disk_stats/disk_stats_actor.hpp"

#include "process/main/runtime/actors/path/projects_directory.hpp"
#include "process/main/runtime/actors/queue.hpp"
#include "process/main/runtime/actors/ticks.hpp"

#include <quenda/error_reporting/error_reporting.hpp>
#include <quenda/json/json.hpp>
#include <quenda/log/log.hpp>
#include <quenda/rt/runtime.hpp>
#include <quenda/rt/time.hpp>
#include <quenda/store/model/descriptors.hpp>
#include <quenda/store/model/tasks_descriptors.hpp>

#include <fmt/format.h>

#include <utility>

namespace quenda::process::main::runtime::actors::disk_stats {
namespace {

namespace K = store::variants::CommandKind;

// Decimal, in the same unit as the thresholds: 50,000,000,000 bytes is 50.0 here, while division
// by 2^30 would give about 46.6.
constexpr double kBytesPerGigabyte = 1'000'000'000.0;

// The comparison is strict, so advice is always above zero: with a threshold of 30, 12.5 free
// gives 17.5, and exactly 30 gives none.
std::optional<double> advice(double free, double threshold) {
    if (free < threshold) return threshold - free;
    return std::nullopt;
}

// The arguments are borrowed across several suspensions, so the caller must keep them alive until
// the task is done. The first step that fails ends the reading, and no command is sent.
rt::Task<base::Status> take_reading(const task::TaskActorHandle& tasks, const store::StoreManager& store_manager,
                                    const CommandSender& commands) {
    auto resolving = path::resolve_projects_directory(store_manager);
    auto projects = co_await std::move(resolving);
    if (!projects) co_return std::unexpected(std::move(projects.error()));

    store::ReadDiskStatsTaskArgs args;
    // The order matters: further down, the first entry is taken as the main volume and the second
    // as the projects folder.
    args.paths = {kMainVolume, std::move(*projects)};
    auto creating = tasks.create_request(std::move(args), quenda::task::TaskPriority::Background);
    auto request = co_await std::move(creating);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto executing = task::execute_typed<store::DiskStatsTaskResult>(tasks, std::move(*request));
    auto result = co_await std::move(executing);
    if (!result) co_return base::fail(result.error().message());

    const auto& entries = result->entries;
    // The count is checked before the entries are indexed. The log shows the entries themselves,
    // while the returned error carries only their number.
    if (entries.size() != 2) {
        QLOG_ERROR(kLogTarget, "Expected 2 disk stats entries, got {}", json::debug_text(entries));
        co_return base::fail(fmt::format("Expected 2 disk stats entries, got {}", entries.size()));
    }
    store::DiskStats stats = disk_stats_of(entries[0], entries[1]);
    QLOG_INFO(kLogTarget, "Disk stats updated - Main volume: {:.2f} GB, Free: {:.2f} GB, Projects folder: {:.2f} GB, Free: {:.2f} GB",
              stats.main_volume_total_space_gigabytes, stats.main_volume_free_space_gigabytes,
              stats.projects_folder_total_space_gigabytes, stats.projects_folder_free_space_gigabytes);
    auto sending = commands.send(store::GenericCommand{.kind = K::DiskStatsUpdate{std::move(stats)}});
    auto sent = co_await std::move(sending);
    // A command queue that has closed shows up here. During a quit this is the error the outermost
    // coroutine passes over in silence.
    if (!sent) co_return base::fail("Failed to queue disk stats", sent.error().to_error());
    co_return base::Status();
}

// Owns the handles and the receiver in its frame, because the readings it starts only borrow them.
rt::Task<base::Status> serve(task::TaskActorHandle tasks, store::StoreManager store_manager, CommandSender commands,
                             rt::mpsc::Receiver<ReadNow> requests) {
    auto sleeping = rt::sleep(kFirstReadingDelay);
    co_await std::move(sleeping);
    auto first = take_reading(tasks, store_manager, commands);
    // If the first reading fails, the loop never starts and the receiver goes away with this
    // frame, so later refreshes fail.
    if (auto read = co_await std::move(first); !read) co_return read;

    rt::Interval ticks(kReadingPeriod, rt::MissedTickBehavior::Burst, rt::current_clock());
    // The flag is ignored, so every call takes the same full reading. Capturing by reference works
    // because the loop is awaited before this frame ends.
    auto looping = on_each_tick_or_request(ticks, requests, [&](bool) {
        return take_reading(tasks, store_manager, commands);
    });
    co_return co_await std::move(looping);
}

// Returns nothing to its spawner, so a failure not logged here would go unseen. Once quitting is
// cancelled, every error is passed over, not just a closed queue.
rt::Task<void> run(task::TaskActorHandle tasks, store::StoreManager store_manager, CommandSender commands,
                   rt::mpsc::Receiver<ReadNow> requests, rt::CancellationToken quitting) {
    auto serving = serve(std::move(tasks), std::move(store_manager), std::move(commands), std::move(requests));
    auto served = co_await std::move(serving);
    // Once the quit has begun, the queue closed under the actor is the quit's doing.
    if (served || quitting.is_cancelled()) co_return;
    QLOG_ERROR(kLogTarget, "Failed to initialize disk stats actor: {}", served.error().joined());
    error_reporting::capture_error_with_message(served.error(), "Failed to initialize disk stats actor");
}

}  // namespace

// Success means the request was queued, not that a reading was taken; the figures arrive later as
// a command.
rt::Task<base::Status> DiskStatsActorHandle::refresh() const { return queue_request(requests, ReadNow{}); }

// Both parameters have the same type, so swapping them compiles but applies the wrong thresholds.
// With 25,000,000,000 bytes free on each, the main volume is advised to free 5 (30 - 25), and the
// projects folder gets no advice because 25 is not below 20.
store::DiskStats disk_stats_of(const store::DiskStatsTaskEntry& main, const store::DiskStatsTaskEntry& projects) {
    store::DiskStats stats;
    stats.main_volume_total_space_gigabytes = static_cast<double>(main.total_bytes) / kBytesPerGigabyte;
    stats.main_volume_free_space_gigabytes = static_cast<double>(main.free_bytes) / kBytesPerGigabyte;
    stats.main_volume_recommended_amount_to_free_gigabytes =
        advice(stats.main_volume_free_space_gigabytes, kMainVolumeThresholdGigabytes);
    stats.projects_folder_total_space_gigabytes = static_cast<double>(projects.total_bytes) / kBytesPerGigabyte;
    stats.projects_folder_free_space_gigabytes = static_cast<double>(projects.free_bytes) / kBytesPerGigabyte;
    stats.projects_folder_recommended_amount_to_free_gigabytes =
        advice(stats.projects_folder_free_space_gigabytes, kProjectsFolderThresholdGigabytes);
    return stats;
}

DiskStatsActorHandle init_disk_stats_actor(task::TaskActorHandle tasks, store::StoreManager store_manager,
                                           CommandSender commands, rt::CancellationToken quitting) {
    auto [sender, receiver] = rt::mpsc::channel<ReadNow>(kRequestCapacity);
    // Everything is moved into the task, which goes on after this function has returned; the
    // caller keeps only the sender.
    rt::spawn(run(std::move(tasks), std::move(store_manager), std::move(commands), std::move(receiver), std::move(quitting)));
    return DiskStatsActorHandle{std::move(sender)};
}

}  // namespace quenda::process::main::runtime::actors::disk_stats
