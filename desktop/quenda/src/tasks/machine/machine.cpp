/*
 * Answers three kinds of task by asking the machine itself: the space on drives, the state of the
 * capture permissions, and the opening of a privacy settings page. Each is a coroutine that leaves
 * its task context unused, so it sends no updates through it. They share no state and need no
 * order among them; only the disk reading awaits anything or returns a TaskError.
 */
#include "tasks/machine/machine.hpp"

#include <quenda/capture/permission.hpp>
#include <quenda/disk_stats/disk_stats.hpp>
#include <quenda/folder_calls/folder_calls.hpp>

#include <functional>
#include <utility>

namespace quenda::tasks::machine {

rt::Task<std::expected<store::DiskStatsTaskResult, task::TaskError>> read_disk_stats(store::ReadDiskStatsTaskArgs args,
                                                                                   task::SharedTaskContext) {
    store::DiskStatsTaskResult result;
    // The arguments are held by value, so `path` stays valid across the await; the lambda has its
    // own copy.
    for (auto& path : args.paths) {
        // On a thread of its own within the bound: a drive that stops answering fails the
        // reading, naming the folder, and holds neither the worker's runtime nor its end.
        std::function<base::Result<disk_stats::DiskSpace>()> reading = [path] { return disk_stats::get_disk_space(path); };
        auto asking = folder_calls::call<disk_stats::DiskSpace>(path, std::move(reading));
        auto space = co_await std::move(asking);
        // The first failure drops the entries gathered so far: with three paths and the second
        // failing, the third is never asked.
        if (!space) co_return std::unexpected(task::TaskError::other(task::error_to_string(std::move(space.error()))));
        // `path` is moved from only here, after its last use.
        result.entries.push_back(store::DiskStatsTaskEntry{std::move(path), space->total_bytes, space->free_bytes});
    }
    co_return result;
}

rt::Task<std::expected<store::CheckPermissionsTaskResult, task::TaskError>> check_permissions(store::CheckPermissionsTaskArgs,
                                                                                            task::SharedTaskContext) {
    store::CheckPermissionsTaskResult result;
    result.camera = capture::check_camera_permission();
    result.microphone = capture::check_microphone_permission();
    result.screen = capture::check_screen_capture_permission();
    // Accessibility is reported as granted without a check, in line with request_permissions,
    // where it opens nothing and yields true.
    result.accessibility = true;
    co_return result;
}

rt::Task<std::expected<store::RequestPermissionsTaskResult, task::TaskError>> request_permissions(
    store::RequestPermissionsTaskArgs args, task::SharedTaskContext) {
    // Holds what the opening call returned; false still ends the task with a result, not an error.
    bool granted = true;
    switch (args) {
        case store::RequestPermissionsTaskArgs::Screen: granted = capture::open_screen_capture_privacy_settings(); break;
        case store::RequestPermissionsTaskArgs::Camera: granted = capture::open_camera_privacy_settings(); break;
        case store::RequestPermissionsTaskArgs::Microphone: granted = capture::open_microphone_privacy_settings(); break;
        case store::RequestPermissionsTaskArgs::Accessibility: break;
    }
    co_return store::RequestPermissionsTaskResult{granted};
}

}  // namespace quenda::tasks::machine
